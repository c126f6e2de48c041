#!/usr/bin/env bash
# The desktop's memory as a person leaves it: the installed copy started from
# the menu on a private display (Xvfb and a session bus), with its preferences
# open, then once they are closed and the app rests in the tray. Each figure
# is the memory of the whole process tree (the supervisor, the desktop with
# its agent, and the web views' processes), beside the agent run without the
# desktop on the same data root: resident (each process's shared library pages
# counted in every process that maps them) and proportional (a shared page
# split among the processes that map it, so the tree's sum counts it once at
# most; pages that programs outside the tree map too count in part). Also
# the time from a start to the window showing, the first time and again after
# the rest, and then to its page drawing. Reports; never fails on the figures.
#
#   bench/desktop_memory_bench.sh          # builds build/bench (Release) first
#   TARNWICK=path/to/tarnwick bench/desktop_memory_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build_bench_targets tarnwick
program=${TARNWICK:-$build/tarnwick}

# The private display and bus.
display=:$((100 + RANDOM % 800))
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do xwininfo -display "$display" -root >/dev/null 2>&1 && break; sleep 0.05; done
dbus-daemon --session --nofork --print-address=3 3>"$scratch/bus" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [[ -s "$scratch/bus" ]] && break; sleep 0.05; done

# An installed copy on a device that is set up, Control where nobody listens.
root=$scratch/root
mkdir -p "$root" "$scratch/home" && mkdir -m 700 "$scratch/run"
cp "$program" "$root/tarnwick"
cat >"$root/session.json" <<JSON
{"schema_version":3,"identity":{"device_id":"bench","api_key":"key-bench","api_url":"http://127.0.0.1:9"},"transport":{"kind":"zenoh","endpoints":["tcp/127.0.0.1:9"],"username":"u","password":"p"},"routes":{},"created_unix":1}
JSON
port=$(free_port)
run_env=(env HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" XDG_CONFIG_HOME="$scratch/home/.config"
  XDG_DATA_HOME="$scratch/home/.local/share" XDG_CACHE_HOME="$scratch/home/.cache" GSETTINGS_BACKEND=memory
  NO_AT_BRIDGE=1 TARNWICK_SERVE_PORT="$port" TARNWICK_VERSION_CHECK_URL=http://127.0.0.1:9/latest-version
  TARNWICK_LOG=warn NO_COLOR=1 DBUS_SESSION_BUS_ADDRESS="$(head -1 "$scratch/bus")")

# The resident and the proportional memory of a process and all its
# descendants, in KiB, how many of them are web processes, and how many map
# a GL driver (Mesa's with its LLVM).
tree_kib() {
  python3 - "$1" <<'PY'
import os, sys
kids = {}
for p in filter(str.isdigit, os.listdir('/proc')):
    try:
        stat = open(f'/proc/{p}/stat').read()
        kids.setdefault(int(stat[stat.rindex(')') + 2:].split()[1]), []).append(int(p))
    except OSError:
        pass
total, pss, todo, web, gl = 0, 0, [int(sys.argv[1])], 0, 0
while todo:
    p = todo.pop()
    todo += kids.get(p, [])
    try:
        status = open(f'/proc/{p}/status').read().splitlines()
        name = next(l.split()[1] for l in status if l.startswith('Name:'))
        kib = next(int(l.split()[1]) for l in status if l.startswith('VmRSS:'))
        rollup = open(f'/proc/{p}/smaps_rollup').read().splitlines()
        share = next(int(l.split()[1]) for l in rollup if l.startswith('Pss:'))
        maps = open(f'/proc/{p}/maps').read()
    except (OSError, StopIteration):
        continue
    total += kib
    pss += share
    web += name.startswith('WebKit')
    driver = '/dri/' in maps or 'libLLVM' in maps
    gl += driver
    # Each process of the tree on standard error, for a look at what stays.
    print(f'  {p} {name}: {kib / 1024:.1f} MiB resident, {share / 1024:.1f} MiB proportional'
          + (', GL driver mapped' if driver else ''), file=sys.stderr)
print(total, web, pss, gl)
PY
}

# A top-level window titled "Tarnwick Strell" shows on the display.
window_shown() {
  xwininfo -display "$display" -root -children 2>/dev/null | grep -o '^ *0x[0-9a-f]* "Tarnwick Strell"' | awk '{print $1}' |
    while read -r id; do xwininfo -display "$display" -id "$id" | grep -q 'IsViewable' && echo yes && break; done | grep -q yes
}

# On the window titled "Tarnwick Strell": "close" asks it to close, as its
# close button does; "drawn" waits (15 s at most) until its page has drawn
# something on the page's plain ground.
x_window() {
  python3 - "$display" "$1" <<'PY'
import ctypes, ctypes.util, sys, time
x = ctypes.cdll.LoadLibrary(ctypes.util.find_library('X11'))
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XInternAtom.restype = ctypes.c_ulong
x.XGetImage.restype = ctypes.c_void_p
x.XGetPixel.restype = ctypes.c_ulong
d = ctypes.c_void_p(x.XOpenDisplay(sys.argv[1].encode()))
root = x.XDefaultRootWindow(d)
def windows():
    r, p, kids, n = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    x.XQueryTree(d, ctypes.c_ulong(root), ctypes.byref(r), ctypes.byref(p), ctypes.byref(kids), ctypes.byref(n))
    for i in range(n.value):
        name = ctypes.c_char_p()
        if x.XFetchName(d, ctypes.c_ulong(kids[i]), ctypes.byref(name)) and name.value == b'Tarnwick Strell':
            yield kids[i]
if sys.argv[2] == 'close':
    class Event(ctypes.Structure):
        _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                    ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),
                    ('format', ctypes.c_int), ('data', ctypes.c_long * 5), ('pad', ctypes.c_long * 12)]
    protocols = x.XInternAtom(d, b'WM_PROTOCOLS', 0)
    delete = x.XInternAtom(d, b'WM_DELETE_WINDOW', 0)
    for w in windows():
        e = Event(type=33, window=w, message_type=protocols, format=32)
        e.data[0], e.data[1] = delete, 0
        x.XSendEvent(d, ctypes.c_ulong(w), 0, 0, ctypes.byref(e))
    x.XFlush(d)
    sys.exit(0)
class Attributes(ctypes.Structure):
    _fields_ = [('x', ctypes.c_int), ('y', ctypes.c_int), ('width', ctypes.c_int), ('height', ctypes.c_int),
                ('rest', ctypes.c_char * 256)]
# The unmapped leader window of the same name can't be read: ignored.
ignore_errors = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda *_: 0)
x.XSetErrorHandler(ignore_errors)
# Until the page paints, the view shows one colour: drawn is a few colours.
end = time.monotonic() + 15
while time.monotonic() < end:
    for w in windows():
        a = Attributes()
        x.XGetWindowAttributes(d, ctypes.c_ulong(w), ctypes.byref(a))
        image = x.XGetImage(d, ctypes.c_ulong(w), 0, 0, a.width, a.height, ctypes.c_ulong(-1), 2) if a.width > 1 else None
        if image:
            colours = {x.XGetPixel(ctypes.c_void_p(image), px, py)
                       for px in range(0, a.width, 8) for py in range(0, a.height, 8)}
            x.XDestroyImage(ctypes.c_void_p(image))
            if len(colours) > 2:
                sys.exit(0)
    time.sleep(0.02)
sys.exit(1)
PY
}

row() {
  awk -v n="$1" -v a="$2" -v s="$3" \
    'BEGIN {printf "%s: %.1f MiB (baseline %.1f MiB, ratio %.2f)\n", n, a / 1024, s / 1024, (s > 0 ? a / s : 0)}'
}

# The baseline: the agent without the desktop, idle.
"${run_env[@]}" "$root/tarnwick" --root "$root" run >"$scratch/alone.out" 2>&1 &
alone=$!
pids+=($alone)
wait_for_ports "$port"
sleep 3
read -r baseline _ baseline_pss _ < <(tree_kib "$alone" 2>/dev/null)
kill "$alone" && wait "$alone" 2>/dev/null || true
for _ in $(seq 1 100); do (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null || break; sleep 0.05; done

# The app from the menu: its preferences open.
started=$(date +%s%N)
"${run_env[@]}" DISPLAY="$display" "$root/tarnwick" --root "$root" >"$scratch/app.out" 2>&1 &
app=$!
pids+=($app)
for _ in $(seq 1 600); do window_shown && break; sleep 0.02; done
shown_ms=$(( ($(date +%s%N) - started) / 1000000 ))
sleep 5
echo "open:" >&2
read -r open open_web open_pss _ < <(tree_kib "$app")

# Closed: the app rests in the tray.
x_window close
for _ in $(seq 1 250); do window_shown || break; sleep 0.02; done
sleep 5
echo "resting:" >&2
read -r resting resting_web resting_pss resting_gl < <(tree_kib "$app")

# Opened again from the menu: the window comes back at once, and its page,
# loaded anew by new web processes, draws a moment later.
started=$(date +%s%N)
"${run_env[@]}" DISPLAY="$display" "$root/tarnwick" --root "$root" >"$scratch/again.out" 2>&1
for _ in $(seq 1 600); do window_shown && break; sleep 0.02; done
again_ms=$(( ($(date +%s%N) - started) / 1000000 ))
if x_window drawn; then drawn_again="$(( ($(date +%s%N) - started) / 1000000 )) ms"; else drawn_again="not within 15 s"; fi

row desktop_open_rss "$open" "$baseline"
row desktop_resting_rss "$resting" "$baseline"
row desktop_open_pss "$open_pss" "$baseline_pss"
row desktop_resting_pss "$resting_pss" "$baseline_pss"
echo "desktop_open_web_processes: $open_web"
echo "desktop_resting_web_processes: $resting_web"
echo "desktop_resting_gl_driver_processes: $resting_gl"
echo "desktop_first_show: $shown_ms ms"
echo "desktop_show_after_rest: $again_ms ms"
echo "desktop_page_after_rest: $drawn_again"
