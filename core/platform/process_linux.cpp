/*
 * Starts child processes through posix_spawn and collects them with waitpid. spawn() first builds
 * the child's environment, since the program is looked up in that environment's PATH, then records
 * signal, group, folder and stream settings in a SpawnSetup, and lastly hands the new id and this
 * process's pipe ends to a Child. Descriptors are held in UniqueFd throughout, so an early return
 * closes what was opened so far. Child remembers the status once a wait has collected it, and
 * later calls answer from that copy.
 */
#include "core/platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace strell_core::platform {

// Takes ownership of the new descriptor and closes the one held before; with the default -1 it
// only closes.
void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_),
      leads_group_(o.leads_group_),
      status_(std::move(o.status_)),
      pidfd_(std::move(o.pidfd_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {
    // The moved-from object must no longer refer to the process, so that just one Child can
    // collect it.
    o.pid_ = -1;
}

// The child this object held before is neither ended nor waited for; only its descriptors are
// closed.
Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        pid_ = o.pid_;
        leads_group_ = o.leads_group_;
        status_ = std::move(o.status_);
        pidfd_ = std::move(o.pidfd_);
        stdin_ = std::move(o.stdin_);
        stdout_ = std::move(o.stdout_);
        stderr_ = std::move(o.stderr_);
        o.pid_ = -1;
    }
    return *this;
}

Child::~Child() = default;

namespace {

// Exactly one field is filled for an ended process: exit 2 gives code 2 and signal 0, a SIGTERM
// gives no code and signal 15.
ExitStatus decode_status(int st) {
    ExitStatus s;
    if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
    return s;
}

// Call it straight after the failing call, before anything else can overwrite errno.
std::error_code process_errno() { return {errno, std::system_category()}; }

}  // namespace

Expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
    // A collected id is free for reuse, so waitpid must not be called on it again; the kept status
    // answers instead.
    if (status_) return std::optional<ExitStatus>(status_);
    // A moved-from Child has id -1, which waitpid would take as any child and so collect one that
    // belongs to another owner.
    if (pid_ <= 0) return unexpected(std::make_error_code(std::errc::no_child_process));
    for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = decode_status(st);
            return std::optional<ExitStatus>(status_);
        }
        // Zero means the child exists but hasn't ended, reported as an empty status and not as an
        // error.
        if (r == 0) return std::optional<ExitStatus>();
        if (errno == EINTR) continue;
        return unexpected(process_errno());
    }
}

Expected<ExitStatus, std::error_code> Child::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return unexpected(std::make_error_code(std::errc::no_child_process));
    for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, 0);
        if (r == pid_) {
            status_ = decode_status(st);
            return *status_;
        }
        if (r < 0 && errno == EINTR) continue;
        return unexpected(process_errno());
    }
}

namespace {

// The child's environment as NAME=value strings.
std::vector<std::string> child_environment(const Command& cmd) {
    std::vector<std::string> out;
    if (!cmd.clear_env) {
        for (char** e = environ; e && *e; ++e) {
            std::string_view entry(*e);
            const auto eq = entry.find('=');
            const std::string name(entry.substr(0, eq));
            // Skips each variable the command changes, whether set or removed, so no name appears
            // twice. With A=1 and B=2 inherited, A set to 3 and B set to nothing, the result is
            // just A=3.
            if (cmd.env.count(name)) continue;
            out.emplace_back(entry);
        }
    }
    for (const auto& [name, value] : cmd.env)
        if (value) out.push_back(name + "=" + *value);
    return out;
}

// The '=' must follow the name directly, so PATHEXT=x isn't taken for PATH. A variable set to
// nothing gives an empty string, not none.
std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& e : env)
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
            return e.substr(name.size() + 1);
    return std::nullopt;
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    // The regular-file test is needed because access() with X_OK also succeeds for folders that
    // can be searched.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A bare name is looked up in the child's PATH, so a caller that hands the
// child a PATH of its own finds programs where the child would.
Expected<std::string, std::error_code> resolve_program(const std::filesystem::path& program,
                                                       const std::vector<std::string>& env) {
    const std::string text = program.string();
    if (text.empty()) return unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    // A name with a slash isn't checked here; if it can't be run, posix_spawn reports the error.
    if (text.find('/') != std::string::npos) return text;
    const std::string path = env_value(env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
    // The <= lets an empty last entry count: in "/bin:" the second round starts at 5, the size,
    // and yields an empty folder. Setting start to end + 1 then ends the loop.
    while (start <= path.size()) {
        auto end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        // An empty PATH entry stands for the current folder, as in shells.
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + text;
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    // Record which object was initialised, since destroying one that wasn't is undefined.
    bool attr_ok = false, actions_ok = false;
    SpawnSetup() {
        attr_ok = posix_spawnattr_init(&attr) == 0;
        actions_ok = posix_spawn_file_actions_init(&actions) == 0;
    }
    ~SpawnSetup() {
        if (attr_ok) posix_spawnattr_destroy(&attr);
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    }
};

}  // namespace

Stdio Stdio::append_to(const std::filesystem::path& path) {
    // O_APPEND puts each write at the file's current end, so several writers don't overwrite each
    // other. Close-on-exec keeps this descriptor out of children; they get the copy dup2 makes.
    auto fd = std::make_shared<UniqueFd>(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!*fd) return {Kind::File, {}};
    return {Kind::File, std::move(fd)};
}

Expected<Child, std::error_code> spawn(const Command& cmd) {
    const auto env = child_environment(cmd);
    auto program = resolve_program(cmd.program, env);
    if (!program) return unexpected(program.error());

    SpawnSetup setup;
    if (!setup.attr_ok || !setup.actions_ok) return unexpected(std::make_error_code(std::errc::not_enough_memory));

    // Ignored signals and the signal mask survive an exec, so both are reset explicitly; the sets
    // filled below take effect only through these flags.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (cmd.group == ProcessGroup::Own) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means a new group whose id is the child's own process id.
        posix_spawnattr_setpgroup(&setup.attr, 0);
    } else if (cmd.group == ProcessGroup::Detached) {
        flags |= POSIX_SPAWN_SETSID;
    }
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setflags(&setup.attr, flags);

    // File actions run in the order added, all before the exec, so a relative program path
    // containing a slash is resolved against this folder.
    if (cmd.cwd) {
        if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, cmd.cwd->c_str()); rc != 0)
            return unexpected(std::error_code(rc, std::system_category()));
    }

    // The child's ends stay open here until the spawn has copied them.
    UniqueFd child_ends[3];
    UniqueFd parent_ends[3];
    const Stdio* streams[3] = {&cmd.stdin_stream, &cmd.stdout_stream, &cmd.stderr_stream};
    for (int fd = 0; fd < 3; ++fd) {
        const Stdio& s = *streams[fd];
        int rc = 0;
        switch (s.kind) {
            // Without an action the child keeps this process's descriptor, which the closing from
            // 3 upwards leaves alone.
            case Stdio::Kind::Inherit:
                break;
            case Stdio::Kind::Null:
                rc = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
                break;
            case Stdio::Kind::Pipe: {
                int p[2];
                // Close-on-exec from the start keeps a child spawned meanwhile by another thread
                // from holding a pipe end, which would delay the end of the stream.
                if (::pipe2(p, O_CLOEXEC) != 0) return unexpected(process_errno());
                // stdin: the child reads p[0]; output: the child writes p[1].
                child_ends[fd].reset(fd == 0 ? p[0] : p[1]);
                parent_ends[fd].reset(fd == 0 ? p[1] : p[0]);
                rc = posix_spawn_file_actions_adddup2(&setup.actions, child_ends[fd].get(), fd);
                break;
            }
            case Stdio::Kind::File:
                if (!s.has_file()) return unexpected(std::make_error_code(std::errc::bad_file_descriptor));
                rc = posix_spawn_file_actions_adddup2(&setup.actions, s.file->get(), fd);
                break;
        }
        // The posix_spawn functions return the error number and don't report it through errno.
        if (rc != 0) return unexpected(std::error_code(rc, std::system_category()));
    }
    // Descriptors another thread opened without close-on-exec stay here.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    // argv[0] is the program as the caller named it, as a shell passes it.
    std::string argv0 = cmd.program.string();
    // The pointers lead into argv0, cmd.args and env, which must stay alive and unchanged until
    // posix_spawn returns.
    std::vector<char*> argv{argv0.data()};
    for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) return unexpected(std::error_code(rc, std::system_category()));

    Child child;
    child.pid_ = pid;
    // A new session also makes the child the leader of a new group, so Detached counts as well as
    // Own.
    child.leads_group_ = cmd.group != ProcessGroup::Inherit;
    // The child is not waited for yet, so its id can't have been reused.
    // (Called through syscall(): this C library's header declares it without C linkage.)
    child.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    child.stdin_ = std::move(parent_ends[0]);
    child.stdout_ = std::move(parent_ends[1]);
    child.stderr_ = std::move(parent_ends[2]);
    // Returning closes child_ends; while this process kept a write end open, a reader of the
    // child's output would never see its end.
    return child;
}

}  // namespace strell_core::platform
