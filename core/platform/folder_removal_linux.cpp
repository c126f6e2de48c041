#include "core/platform/folder_removal.hpp"

#include <optional>
#include <string>

#include "core/platform/process.hpp"
#include "core/platform/process_procfs_linux.hpp"

namespace strell_core::platform {

namespace fs = std::filesystem;

namespace {

// "0.250" for 250 ms: the form sleep(1) takes.
std::string sleep_argument(std::chrono::milliseconds ms) {
    const auto count = ms.count() < 0 ? 0 : ms.count();
    std::string fraction = std::to_string(count % 1000);
    fraction.insert(0, 3 - fraction.size(), '0');
    return std::to_string(count / 1000) + "." + fraction;
}

// The helper: the wait ends when the process is gone, has ended (a zombie
// nobody has collected yet), or its id now names a process that started at
// another time. Globbing is off, as the stat fields are split unquoted.
std::string removal_script(std::uint32_t pid, const std::optional<std::uint64_t>& start_ticks,
                           const FolderRemovalSettings& s) {
    const auto poll = s.wait_poll.count() > 0 ? s.wait_poll : std::chrono::milliseconds(1);
    const auto polls = (s.wait_limit.count() + poll.count() - 1) / poll.count();
    const std::string dir = std::string("\"$") + kRemoveDirEnv + "\"";
    const std::string mark = std::string("\"$") + kRemoveMarkEnv + "\"";
    const std::string dir_there = "{ [ -e " + dir + " ] || [ -L " + dir + " ]; }";
    std::string script = "set -f\n";
    script += "p=" + std::to_string(pid) + " t=" + (start_ticks ? std::to_string(*start_ticks) : "") + " n=0\n";
    script += "while [ \"$n\" -lt " + std::to_string(polls) + " ]; do\n";
    script += "  { read -r s < \"/proc/$p/stat\"; } 2>/dev/null || break\n";
    script += "  s=${s##*) }\n";
    script += "  set -- $s\n";
    script += "  case \"$1\" in Z|X|x) break ;; esac\n";
    script += "  [ -n \"$t\" ] && [ \"${20}\" != \"$t\" ] && break\n";
    script += "  sleep " + sleep_argument(poll) + "\n";
    script += "  n=$((n + 1))\n";
    script += "done\n";
    script += "i=0\n";
    script += "while [ \"$i\" -lt " + std::to_string(s.attempts) + " ] && " + dir_there + " && [ -e " + mark +
              " ]; do\n";
    script += "  rm -rf -- " + dir + "\n";
    script += "  sleep " + sleep_argument(s.pause) + "\n";
    script += "  i=$((i + 1))\n";
    script += "done\n";
    script += dir_there + " || rm -f -- " + mark + "\n";
    return script;
}

fs::path absolute_or_as_is(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    return ec ? p : abs.lexically_normal();
}

}  // namespace

Expected<std::uint32_t, std::error_code> start_folder_removal(const fs::path& folder, const fs::path& mark,
                                                              std::uint32_t pid, const FolderRemovalSettings& settings) {
    std::optional<std::uint64_t> start_ticks;
    if (auto stat = procfs::read_stat(static_cast<pid_t>(pid))) start_ticks = stat->start_ticks;

    Command cmd(settings.shell, {"-c", removal_script(pid, start_ticks, settings)});
    cmd.env[kRemoveDirEnv] = absolute_or_as_is(folder).string();
    cmd.env[kRemoveMarkEnv] = absolute_or_as_is(mark).string();
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    cmd.cwd = ec ? fs::path("/") : temp;
    cmd.stdin_stream = Stdio::null();
    cmd.stdout_stream = Stdio::null();
    cmd.stderr_stream = Stdio::null();
    // It must outlive this process, its terminal and its group.
    cmd.group = ProcessGroup::Detached;
    auto child = spawn(cmd);
    if (!child) return unexpected(child.error());
    // Nothing here waits for it: once this process has ended it belongs to
    // the system.
    return child->pid();
}

}  // namespace strell_core::platform
