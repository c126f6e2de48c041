// The pages' small render helper: elements built from a tag, properties and
// children, a patch that brings what a page shows in line with a newly built
// view in place, and values that tell their watchers when they change. No
// markup strings and no style attributes: the content policy allows neither.
//
// A page builds its whole view afresh at every redraw and hands it to
// `patch`, which keeps every element that is still there and touches only
// what differs: focus, an open picker, a disclosure, the scroll position and
// a text selection survive, and a redraw that changes nothing writes nothing.

// h('button', { class: 'primary', onclick: run, disabled: busy }, 'Save')
//   class: a class name (or a list); text: the text content; on<event>: a
//   listener; style: an object of style properties ("--name" ones too);
//   attrs: attributes by name; aria-*, data-* and role: attributes; key: the
//   element's identity among its siblings across redraws (an id counts as
//   one); a false or null property is left out; any other property is set
//   on the element itself (value, checked, id, tabIndex).
export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  const made = { props: {}, attrs: {}, style: {} };
  el._made = made;
  for (const [name, value] of Object.entries(props ?? {})) {
    if (name === 'key') {
      if (value !== null && value !== undefined && value !== false) el._key = String(value);
      continue;
    }
    if (name.startsWith('on') && typeof value === 'function') {
      listen(el, name.slice(2), value);
      continue;
    }
    if (name === 'attrs') {
      for (const [k, v] of Object.entries(value ?? {})) setAttr(el, made, k, v);
      continue;
    }
    if (name.startsWith('aria-') || name.startsWith('data-') || name === 'role') {
      setAttr(el, made, name, value);
      continue;
    }
    if (name === 'class') {
      const text = Array.isArray(value) ? value.filter(Boolean).join(' ') : value || '';
      if (text) el.className = text;
      continue;
    }
    if (name === 'style') {
      for (const [k, v] of Object.entries(value ?? {})) {
        made.style[k] = String(v);
        el.style.setProperty(cssName(k), String(v));
      }
      continue;
    }
    if (name === 'text') {
      if (value !== null && value !== undefined && value !== false) el.textContent = value;
      continue;
    }
    // Kept even when false: a later redraw that leaves it out puts it back.
    made.props[name] = value ?? false;
    if (value === false || value === null || value === undefined) continue;
    el[name] = value;
  }
  append(el, children);
  return el;
}

function setAttr(el, made, name, value) {
  if (value === false || value === null || value === undefined) return;
  const text = value === true ? 'true' : String(value);
  made.attrs[name] = text;
  el.setAttribute(name, text);
}

const cssName = (k) => (k.startsWith('--') ? k : k.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`));

// One listener per event type; a redraw swaps the function it calls.
function dispatch(e) {
  e.currentTarget._on?.[e.type]?.call(e.currentTarget, e);
}
function listen(el, type, fn) {
  el._on ??= {};
  if (!el._on[type]) el.addEventListener(type, dispatch);
  el._on[type] = fn;
}

function flatten(children, out = []) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) flatten(child, out);
    else out.push(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return out;
}

function append(el, children) {
  for (const node of flatten(children)) el.append(node);
}

// Replaces what `root` holds with `view`.
export function mount(root, view) {
  root.replaceChildren(view);
  return view;
}

// ---- patching in place ----

const keyOf = (node) => node._key ?? (node.nodeType === 1 && node.id ? `#${node.id}` : null);

const sameKind = (a, b) =>
  a.nodeType === b.nodeType && a.nodeName === b.nodeName && (a.nodeName !== 'INPUT' || a.type === b.type);

// The value a property has on an element just made, for a property a redraw
// leaves out.
const defaults = new Map();
function defaultOf(el, name) {
  const id = `${el.nodeName}.${name}`;
  if (!defaults.has(id)) defaults.set(id, document.createElement(el.nodeName)[name]);
  return defaults.get(id);
}

function sameValue(now, wanted) {
  if (typeof now === 'string' && typeof wanted === 'number') return now === String(wanted);
  return now === wanted;
}

function morph(live, next) {
  if (live.nodeType !== 1) {
    if (live.nodeValue !== next.nodeValue) live.nodeValue = next.nodeValue;
    return;
  }
  const was = live._made ?? { props: {}, attrs: {}, style: {} };
  const made = next._made ?? { props: {}, attrs: {}, style: {} };
  const cls = next.getAttribute('class');
  if (live.getAttribute('class') !== cls) {
    if (cls === null) live.removeAttribute('class');
    else live.setAttribute('class', cls);
  }
  for (const [name, value] of Object.entries(made.attrs)) if (live.getAttribute(name) !== value) live.setAttribute(name, value);
  for (const name of Object.keys(was.attrs)) if (!(name in made.attrs) && live.hasAttribute(name)) live.removeAttribute(name);
  for (const [name, value] of Object.entries(made.style)) {
    const prop = cssName(name);
    if (live.style.getPropertyValue(prop) !== value) live.style.setProperty(prop, value);
  }
  for (const name of Object.keys(was.style)) if (!(name in made.style)) live.style.removeProperty(cssName(name));
  // The value last, once the limits it must lie within are set.
  const names = [...Object.keys(made.props), ...Object.keys(was.props).filter((n) => !(n in made.props))];
  names.sort((a, b) => (a === 'value') - (b === 'value'));
  for (const name of names) {
    let wanted = name in made.props ? made.props[name] : defaultOf(live, name);
    if (wanted === false && typeof live[name] !== 'boolean') wanted = defaultOf(live, name);
    if (!sameValue(live[name], wanted)) live[name] = wanted;
  }
  live._made = made;
  for (const type of Object.keys(next._on ?? {})) listen(live, type, next._on[type]);
  if (live._on) for (const type of Object.keys(live._on)) if (!next._on?.[type]) delete live._on[type];
  patchChildren(live, [...next.childNodes]);
}

function patchChildren(parent, next) {
  const old = [...parent.childNodes];
  const byKey = new Map();
  for (const node of old) {
    const key = keyOf(node);
    if (key !== null && !byKey.has(key)) byKey.set(key, node);
  }
  const used = new Set();
  const result = [];
  let cursor = 0;
  for (const node of next) {
    const key = keyOf(node);
    let match = null;
    if (key !== null) {
      const found = byKey.get(key);
      if (found && !used.has(found) && sameKind(found, node)) match = found;
    } else {
      for (let i = cursor; i < old.length; i++) {
        const candidate = old[i];
        if (used.has(candidate) || keyOf(candidate) !== null || !sameKind(candidate, node)) continue;
        match = candidate;
        cursor = i + 1;
        break;
      }
    }
    if (match) {
      used.add(match);
      morph(match, node);
      result.push(match);
    } else {
      result.push(node);
    }
  }
  for (const node of old) if (!used.has(node)) node.remove();
  // Elements kept are never moved out and back: that would take the focus.
  for (let i = 0; i < result.length; i++) {
    const at = parent.childNodes[i] ?? null;
    if (at !== result[i]) parent.insertBefore(result[i], at);
  }
}

// The data-key of an element that lost the focus by going away or being
// disabled, until an element of that key can take it back.
let lostKey = null;

const resting = () => !document.activeElement || document.activeElement === document.body;

// ---- disclosures ----

// A disclosure's summary is exposed as a button that says whether its
// section is open: left to itself, the web view gives it no role a screen
// reader can name, nor its state.
function markSummary(details) {
  const summary = details.firstElementChild;
  if (summary?.nodeName !== 'SUMMARY') return;
  if (summary.getAttribute('role') !== 'button') summary.setAttribute('role', 'button');
  const expanded = details.open ? 'true' : 'false';
  if (summary.getAttribute('aria-expanded') !== expanded) summary.setAttribute('aria-expanded', expanded);
}

function markSummaries(root) {
  if (root.nodeName === 'DETAILS') markSummary(root);
  for (const details of root.querySelectorAll('details')) markSummary(details);
}

// A toggle doesn't bubble, but passes the document on its way down.
if (typeof document !== 'undefined') {
  document.addEventListener('toggle', (e) => e.target?.nodeName === 'DETAILS' && markSummary(e.target), true);
}

// Makes `root`'s children what `children` (a view built afresh) describes,
// changing only what differs. When the focused element went away or was
// disabled (a button busy for a moment), the element with the same data-key
// takes the focus as soon as it can, unless the person moved it meanwhile.
export function patch(root, ...children) {
  const active = document.activeElement;
  const inside = !resting() && root.contains(active);
  if (inside) lostKey = null;
  const key = inside ? active.getAttribute?.('data-key') : null;
  patchChildren(root, flatten(children));
  markSummaries(root);
  if (key && (document.activeElement !== active || active.disabled)) lostKey = key;
  if (lostKey === null || !(resting() || document.activeElement?.disabled)) return;
  const heir = [...root.querySelectorAll('[data-key]')].find((el) => el.getAttribute('data-key') === lostKey);
  if (heir && !heir.disabled) {
    heir.focus();
    lostKey = null;
  }
}

// The properties of a <details> whose open state the page keeps: `open` as
// kept, and `setOpen` told of each change. A click on the element's own
// summary tells it at once: the toggle event comes only in a later task, and
// a redraw before it would close what the person has just opened.
export function keptOpen(open, setOpen) {
  return {
    open,
    onclick: (e) => {
      if (e.defaultPrevented || e.target.closest?.('summary')?.parentElement !== e.currentTarget) return;
      setOpen(!e.currentTarget.open);
    },
    ontoggle: (e) => setOpen(e.currentTarget.open),
  };
}

// ---- values ----

// A value that tells its watchers when it is replaced.
//   const count = cell(0); const stop = count.watch((v) => ...); count.set(1);
export function cell(initial) {
  let value = initial;
  const watchers = new Set();
  return {
    get value() {
      return value;
    },
    set(next) {
      value = next;
      for (const w of [...watchers]) w(value);
    },
    watch(fn) {
      watchers.add(fn);
      return () => watchers.delete(fn);
    },
  };
}

// A Set that calls `changed` after every addition or removal, for the keys a
// page keeps busy (its buttons are disabled meanwhile).
export function watchedSet(changed = () => {}) {
  const set = new Set();
  const add = set.add.bind(set);
  const remove = set.delete.bind(set);
  set.add = (key) => {
    add(key);
    changed(set);
    return set;
  };
  set.delete = (key) => {
    const had = remove(key);
    changed(set);
    return had;
  };
  return set;
}
