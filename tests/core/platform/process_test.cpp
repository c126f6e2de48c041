/*
 * Starts real child processes through spawn and checks what they inherit, where their streams go
 * and how their end is reported; the last tests feed text to utf8_lossy and to the procfs stat
 * parser. Tests that look at a command's output mostly go through run_capture, which pipes it,
 * reads it to the end and only then collects the exit status. The others hold the child themselves
 * and signal it by pid or wait for it. The signal test changes the state of the test process
 * itself and puts it back before it checks what the children printed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/platform/process.hpp"
#include "core/platform/process_procfs_linux.hpp"
#include "tests/core/platform/proc_fixture.hpp"

namespace strell_core::platform {
namespace {

using namespace testing;

// Everything a pipe delivers until its end.
std::string drain(UniqueFd fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        // A count of 0 means that every write end is closed. It ends the loop just as a real error
        // does; only an interrupted read is tried again.
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR) continue;
        else return out;
    }
}

// Runs the command with standard output on a pipe; its output and status.
std::pair<std::string, ExitStatus> run_capture(Command cmd) {
    cmd.stdout_stream = Stdio::pipe();
    auto child = spawn(cmd);
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return {};
    // Read to the end before waiting: a child with more output than the pipe holds would block in
    // its write and never exit, so wait would never return.
    auto out = drain(child->take_stdout());
    auto st = child->wait();
    EXPECT_TRUE(st);
    return {out, st ? *st : ExitStatus{}};
}

// Sets a variable of the test process for one scope. The destructor removes it and does not bring
// back an earlier value. Only the pointer to the name is kept, so the name must outlive the
// object, as a string literal does.
class ScopedSetenv {
public:
    ScopedSetenv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    ~ScopedSetenv() { ::unsetenv(name_); }

private:
    const char* name_;
};

TEST(Spawn, ChangesInheritedEnvironmentArgumentsAndFolder) {
    TempDir dir;
    fs::create_directory(dir / "work");
    ScopedSetenv keep("STRELL_TEST_KEEP", "kept");
    ScopedSetenv gone("STRELL_TEST_GONE", "should vanish");
    // Five fields parted by bars. ${STRELL_TEST_GONE-unset} gives "unset" only when the variable
    // doesn't exist, so one that is merely empty would not pass for a removed one.
    auto script = write_script(dir / "show.sh",
                               "printf '%s|%s|%s|%s|%s\\n' \"$STRELL_TEST_KEEP\" \"${STRELL_TEST_GONE-unset}\" "
                               "\"$STRELL_TEST_NEW\" \"$(pwd)\" \"$*\"\n");
    Command cmd(script, {"one", "two words"});
    cmd.env["STRELL_TEST_NEW"] = "new";
    // nullopt takes the variable out of the child's environment, though the test process still has
    // it.
    cmd.env["STRELL_TEST_GONE"] = std::nullopt;
    cmd.cwd = dir / "work";
    auto [out, st] = run_capture(cmd);
    EXPECT_EQ(out, "kept|unset|new|" + (dir / "work").string() + "|one two words\n");
    EXPECT_EQ(st, (ExitStatus{0, 0}));
}

TEST(Spawn, ClearedEnvironmentHoldsOnlyTheSetVariablesAndFindsBareNamesInTheDefaultPath) {
    Command cmd("env");
    cmd.clear_env = true;
    cmd.env["ONLY"] = "this";
    auto [out, st] = run_capture(cmd);
    // env prints its whole environment, so the exact match proves that nothing else came through,
    // not even a PATH.
    EXPECT_EQ(out, "ONLY=this\n");
    EXPECT_TRUE(st.success());
}

TEST(Spawn, BareNameFollowsTheChildsPath) {
    TempDir dir;
    write_script(dir / "strell-only-here", "echo found\n");
    // The script's folder is only in the PATH set for the child, so a search along the test
    // process's own PATH would not find it.
    Command cmd("strell-only-here");
    cmd.env["PATH"] = dir.path().string() + ":/usr/bin:/bin";
    EXPECT_EQ(run_capture(cmd).first, "found\n");
}

TEST(Spawn, MissingProgramIsAnError) {
    // The first name holds a slash and is taken as a path, the second has to be searched for. Both
    // must fail in spawn itself with the same error, not as an exit code of some child.
    for (const char* program : {"/nonexistent/strell-nothing", "strell-no-such-program-anywhere"}) {
        auto child = spawn(Command(program));
        ASSERT_FALSE(child) << program;
        EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory) << program;
    }
}

TEST(Spawn, StandardStreams) {
    TempDir dir;
    // Standard input from the null device by default: cat ends at once.
    EXPECT_EQ(run_capture(Command("cat")).first, "");

    // Output appended to an existing file; error to a new, private one.
    const auto log = dir / "out.log";
    write_text(log, "before\n");
    Command cmd("/bin/sh", {"-c", "echo out; echo err >&2"});
    cmd.stdout_stream = Stdio::append_to(log);
    cmd.stderr_stream = Stdio::append_to(dir / "err.log");
    auto child = spawn(cmd);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait());
    EXPECT_EQ(read_text(log), "before\nout\n");
    EXPECT_EQ(read_text(dir / "err.log"), "err\n");
    EXPECT_EQ(fs::status(dir / "err.log").permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // A stdin pipe feeds the child.
    Command cat("cat");
    cat.stdin_stream = Stdio::pipe();
    cat.stdout_stream = Stdio::pipe();
    auto c = spawn(cat);
    ASSERT_TRUE(c);
    {
        // The block ends the life of the write end once the text is in: cat reads until end of
        // file, so with that end still open the drain below would not return.
        UniqueFd in = c->take_stdin();
        ASSERT_EQ(::write(in.get(), "fed\n", 4), 4);
    }
    EXPECT_EQ(drain(c->take_stdout()), "fed\n");
    EXPECT_TRUE(c->wait()->success());
}

TEST(Spawn, AnAppendFileThatCantBeOpenedIsAnError) {
    TempDir dir;
    fs::create_directory(dir / "a-folder");
    Command cmd("true");
    // A folder can't be opened for writing, and spawn has to report that even though the program
    // itself could run.
    cmd.stdout_stream = Stdio::append_to(dir / "a-folder");
    EXPECT_FALSE(spawn(cmd));
}

TEST(Spawn, ChildStartsWithDefaultSignalsAndOnlyItsStandardDescriptors) {
    // Ignored signals and the signal mask survive exec, and so does a descriptor without
    // close-on-exec. One of each is set up here, so a child that merely inherited them would show
    // all three.
    struct sigaction ign {}, old_int {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ign, &old_int);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    // F_DUPFD picks the lowest free number from 50 up, well above the few that ls opens itself, so
    // it stands out in the listing.
    const int leaked = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 50);  // not close-on-exec

    auto [status, st1] = run_capture(Command("/bin/sh", {"-c", "grep -E '^Sig(Ign|Blk)' /proc/self/status"}));
    auto [fds, st2] = run_capture(Command("ls", {"/proc/self/fd"}));

    ::close(leaked);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGINT, &old_int, nullptr);

    // Only the standard signals: the C library keeps two of its own
    // real-time signals ignored across the start.
    auto mask_of = [&](const std::string& name) {
        // The + 2 skips the colon and the tab, then 16 hex digits are read. A missing line gives
        // all ones, so the checks below fail instead of passing on no data.
        const auto at = status.find(name + ":\t");
        return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + name.size() + 2, 16), nullptr, 16);
    };
    // Bit n - 1 stands for signal n, so the mask 0x7fffffff covers signals 1 to 31. A SIGINT left
    // ignored, signal 2, would show as 0x2.
    EXPECT_EQ(mask_of("SigBlk") & 0x7fffffffull, 0u) << status;
    EXPECT_EQ(mask_of("SigIgn") & 0x7fffffffull, 0u) << status;
    EXPECT_EQ(fds.find(std::to_string(leaked)), std::string::npos) << fds;
}

TEST(Spawn, ProcessGroups) {
    struct Case {
        ProcessGroup group;
        bool leads;
    };
    // Own and Detached both make the child lead its group; only Detached also makes it lead a
    // session, which getsid tells apart below.
    for (const Case& c : {Case{ProcessGroup::Own, true}, Case{ProcessGroup::Inherit, false},
                          Case{ProcessGroup::Detached, true}}) {
        Command cmd("sleep", {"5"});
        cmd.group = c.group;
        auto child = spawn(cmd);
        ASSERT_TRUE(child);
        const auto pid = static_cast<pid_t>(child->pid());
        auto st = procfs::read_stat(pid);
        ASSERT_TRUE(st);
        EXPECT_EQ(child->leads_group(), c.leads);
        EXPECT_EQ(st->pgrp, c.leads ? pid : ::getpgrp());
        EXPECT_EQ(::getsid(pid) == pid, c.group == ProcessGroup::Detached);
        ::kill(pid, SIGKILL);
        ASSERT_TRUE(child->wait());
    }
}

TEST(Child, WaitsReportExitCodeOrSignal) {
    auto sleeper = spawn(Command("sleep", {"5"}));
    ASSERT_TRUE(sleeper);
    // Two layers: the outer result says whether the question could be asked, the inner one is
    // empty while the child still runs.
    auto running = sleeper->try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running);
    ::kill(static_cast<pid_t>(sleeper->pid()), SIGKILL);
    // The exit descriptor turns readable when the child ends.
    pollfd p{sleeper->exit_fd(), POLLIN, 0};
    ASSERT_GE(sleeper->exit_fd(), 0);
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    auto killed = sleeper->try_wait();
    ASSERT_TRUE(killed && *killed);
    EXPECT_EQ(**killed, (ExitStatus{std::nullopt, SIGKILL}));
    // 128 plus the signal's number, as a shell reports it: 128 + 9 = 137.
    EXPECT_EQ((*killed)->code_or_signal(), 137u);
    EXPECT_FALSE((*killed)->success());
    // Once collected, the status stays at hand.
    EXPECT_EQ(sleeper->wait().value(), (ExitStatus{std::nullopt, SIGKILL}));

    auto seven = spawn(Command("/bin/sh", {"-c", "exit 7"}));
    ASSERT_TRUE(seven);
    EXPECT_EQ(seven->wait().value(), (ExitStatus{7, 0}));
    EXPECT_EQ(seven->status()->code_or_signal(), 7u);
}

TEST(Utf8Lossy, ReplacesEachBrokenSequenceOnce) {
    struct Case {
        std::string in, out;
    };
    const std::string r = "\xEF\xBF\xBD";
    // A replacement stands for the longest valid start of a character. E2 82 could still have
    // become one, so both bytes share a single replacement; after E0 the byte 80 is already not
    // allowed, so E0 80 AF gives three.
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\x80\x80", r + r},
        // A cut-off sequence is one replacement, and the next byte is kept.
        {"\xE2\x82" "x", r + "x"},
        {"\xF0\x9F\x98", r},
        // Overlong forms, surrogates and code points past U+10FFFF.
        {"\xC0\xAF", r + r},
        {"\xE0\x80\xAF", r + r + r},
        {"\xED\xA0\x80", r + r + r},
        {"\xF4\x90\x80\x80", r + r + r + r},
        {std::string("nul\0in", 6), std::string("nul\0in", 6)},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Procfs, StatLineWithAwkwardNames) {
    const std::string rest = " S 1 42 42 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 123456 1000 10";
    // The name may hold blanks and parentheses, so it has to run to the last closing one. Stopping
    // at the first would give "my (odd" and shift the fields after it.
    auto st = procfs::parse_stat("4321 (my (odd) name) x)" + rest);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->comm, "my (odd) name) x");
    EXPECT_EQ(st->state, 'S');
    EXPECT_EQ(st->ppid, 1);
    EXPECT_EQ(st->pgrp, 42);
    EXPECT_EQ(st->start_ticks, 123456u);
    EXPECT_FALSE(st->ended());
    // Too few fields and a line without parentheses are both refused, not filled up with zeros.
    EXPECT_FALSE(procfs::parse_stat("4321 (cut off) S 1 42"));
    EXPECT_FALSE(procfs::parse_stat("no parentheses S 1 2 3"));

    auto self = procfs::read_stat(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->ppid, ::getppid());
}

}  // namespace
}  // namespace strell_core::platform
