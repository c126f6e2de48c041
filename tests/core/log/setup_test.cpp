#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/daemon/loop_events.hpp"
#include "core/daemon/status/health.hpp"
#include "core/log/capture.hpp"
#include "core/log/capture_layer.hpp"
#include "core/log/setup.hpp"
#include "tests/support/scoped_env.hpp"

// Logging is installed once per process, so each case sets it up in a forked
// child with its own environment and standard output, and looks at what the
// child left behind.

namespace {

namespace fs = std::filesystem;
using namespace strell_core::log;
using strell_test_support::read_text;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct Env {
    const char* name;
    const char* value;  // nullptr: unset
};

class LogSetup : public testing::Test {
protected:

    // Where the child's console output is looked at.
    enum class Seen { StdoutFile, StderrFile, StdoutTerminal };

    // Runs `body` in a child process with these environment changes and one
    // of its standard streams in the file `out` (from a terminal of its own
    // for StdoutTerminal); returns the child's exit code.
    int run_child(const fs::path& out, std::vector<Env> env, const std::function<int()>& body,
                  Seen seen = Seen::StdoutFile) {
        std::fflush(stdout);
        int master = -1, terminal = -1;
        if (seen == Seen::StdoutTerminal) {
            if (::openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) return 91;
            termios raw{};
            ::tcgetattr(terminal, &raw);
            ::cfmakeraw(&raw);  // line feeds arrive as written
            ::tcsetattr(terminal, TCSANOW, &raw);
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int target = seen == Seen::StderrFile ? STDERR_FILENO : STDOUT_FILENO;
            const int fd = terminal >= 0 ? terminal : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::dup2(fd, target) < 0) ::_exit(90);
            ::close(fd);
            if (master >= 0) ::close(master);
            ::unsetenv("TARNWICK_LOG");
            ::unsetenv("NO_COLOR");
            ::unsetenv("TERM");
            for (const auto& e : env) {
                if (e.value)
                    ::setenv(e.name, e.value, 1);
                else
                    ::unsetenv(e.name);
            }
            const int rc = body();
            flush_logs();
            std::fflush(stdout);
            ::_exit(rc);
        }
        if (master >= 0) {
            ::close(terminal);
            std::ofstream file(out, std::ios::binary | std::ios::trunc);
            char buf[4096];
            // Ends with EIO once the child's end is closed.
            for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) file.write(buf, n);
            ::close(master);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    strell_test_support::TempDir tmp_{"strell-log"};
    fs::path dir_ = tmp_.path();
};

const std::regex kTimeStamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");

TEST_F(LogSetup, RunRoleFiltersAndWritesBothOutputs) {
    const auto root = dir_ / "missing" / "root";
    const auto out = dir_ / "stdout";
    const int rc = run_child(out, {{"TARNWICK_LOG", "strell_core::fsutil=debug"}, {"NO_COLOR", "1"}}, [&] {
        Capture all;  // sees everything, yet changes nothing about the outputs
        if (!setup_logging(LogRole::Run, root)) return 1;
        if (setup_logging(LogRole::Run, root)) return 2;
        LOG_TRACE("strell_core::fsutil", "fsutil trace");
        LOG_DEBUG("strell_core::fsutil::atomic", "fsutil detail", {"path", "/x y"});
        LOG_DEBUG("strell_core::serve", "serve detail");
        LOG_INFO("strell_core::serve", "serve started", {"port", 8080});
        return all.events().size() == 4 ? 0 : 3;
    });
    ASSERT_EQ(rc, 0);

    const std::vector<std::string> expected = {
        "DEBUG strell_core::fsutil::atomic: fsutil detail path=\"/x y\"",
        " INFO strell_core::serve: serve started port=8080",
    };
    EXPECT_EQ(lines_of(read_text(out)), expected);

    const auto log_path = root / "logs" / "agent.log";
    const auto file_lines = lines_of(read_text(log_path));
    ASSERT_EQ(file_lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(std::regex_search(file_lines[i], kTimeStamp)) << file_lines[i];
        EXPECT_EQ(file_lines[i].substr(28), expected[i]);
    }

    struct stat st{};
    ASSERT_EQ(::stat(log_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the data root it creates is private";
}

// The capture layer sits in the stack the set-up installs: what is logged
// reaches the recent problems and the notice channel, masked.
TEST_F(LogSetup, LoggedWarningBecomesProblemAndNotice) {
    namespace status = strell_core::daemon::status;
    const int rc = run_child(dir_ / "stderr", {}, [&] {
        setup_logging(LogRole::Command, dir_);
        set_problem_sink(&status::note_logged_problem);
        auto rx = strell_core::daemon::install_log_channel();
        if (!rx) return 1;
        LOG_WARN("strell_core::serve::forward", "cloud request failed", {"api_key", "sk-1"},
                 {"error", "token=abc"});
        LOG_DEBUG("strell_core::serve::forward", "filtered out");
        const std::string text = "cloud request failed api_key=*** error=\"token=***\"";
        const auto problems = status::recent_problems();
        if (problems.size() != 1 || problems[0].message != text) return 2;
        const auto notice = rx->try_recv();
        if (!notice || *notice != LogNotice{text, "warning", "system"}) return 3;
        return rx->size() == 0 ? 0 : 4;
    }, Seen::StderrFile);
    EXPECT_EQ(rc, 0);
}

TEST_F(LogSetup, ColoursOnATerminalOnlyAndRejectedFilterFallsBackSilently) {
    const auto root = dir_ / "root";
    const std::string coloured =
        "\x1b[32m INFO\x1b[0m \x1b[2mstrell_core::fsutil:\x1b[0m shown \x1b[3mwhat\x1b[0m\x1b[2m=\x1b[0m\"text\"\n";
    const std::string plain = " INFO strell_core::fsutil: shown what=\"text\"\n";
    struct Case {
        const char* what;
        Seen seen;
        std::vector<Env> env;
        std::string expected;
    };
    const Case cases[] = {
        {"terminal", Seen::StdoutTerminal, {{"NO_COLOR", ""}, {"TERM", "xterm"}}, coloured},
        {"dumb terminal", Seen::StdoutTerminal, {{"TERM", "dumb"}}, plain},
        {"file", Seen::StdoutFile, {}, plain},
    };
    for (const auto& c : cases) {
        auto env = c.env;
        env.push_back({"TARNWICK_LOG", "strell_core=loud"});
        const auto out = dir_ / "stdout";
        const int rc = run_child(out, env, [&] {
            setup_logging(LogRole::Desktop, root);
            LOG_DEBUG("strell_core::fsutil", "hidden");
            LOG_INFO("strell_core::fsutil", "shown", {"what", "text"});
            return 0;
        }, c.seen);
        ASSERT_EQ(rc, 0) << c.what;
        EXPECT_EQ(read_text(out), c.expected) << c.what;
    }
    // Every run appended; no line has colours.
    const auto file_lines = lines_of(read_text(root / "logs" / "agent.log"));
    ASSERT_EQ(file_lines.size(), std::size(cases));
    for (const auto& line : file_lines) EXPECT_EQ(line.substr(27), "  INFO strell_core::fsutil: shown what=\"text\"");
}

TEST_F(LogSetup, UnopenableLogFileFallsBackToTheConsole) {
    struct Fault {
        const char* what;
        std::function<void(const fs::path& logs)> make;
        const char* error;
    };
    const Fault faults[] = {
        {"agent.log is a folder", [](const fs::path& logs) { fs::create_directories(logs / "agent.log"); },
         "Is a directory"},
        {"logs is a file", [](const fs::path& logs) { std::ofstream(logs) << "x"; }, "Not a directory"},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.what);
        const auto root = dir_ / fault.what;
        fs::create_directories(root);
        fault.make(root / "logs");
        const auto out = dir_ / "stdout";
        const int rc = run_child(out, {{"NO_COLOR", "1"}}, [&] {
            if (!setup_logging(LogRole::Run, root)) return 1;
            LOG_INFO("strell_core::fsutil", "still on the console");
            return 0;
        });
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(read_text(out),
                  std::string(" WARN tarnwick: agent.log can't be opened; logging to the console only error=\"") +
                      fault.error + "\"\n INFO strell_core::fsutil: still on the console\n");
    }
}

// A command prints its own messages: its records go to the log it finds in
// the root, and to standard error only when TARNWICK_LOG asks; it never makes
// the root, nor puts a record on standard output.
TEST_F(LogSetup, CommandRoleKeepsItsRecordsOffTheConsoleUnlessAsked) {
    const struct {
        const char* what;
        bool logs_folder;
        const char* filter;
        std::string err;
        std::string file;
    } cases[] = {
        {"no root", false, nullptr, "", ""},
        {"no root, asked", false, "warn", " WARN tarnwick: note\n", ""},
        {"a root with its logs", true, nullptr, "", "  WARN tarnwick: note"},
        {"a root with its logs, asked", true, "info", " WARN tarnwick: note\n", "  WARN tarnwick: note"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto root = dir_ / c.what / "root";
        if (c.logs_folder) fs::create_directories(root / "logs");
        const auto err = dir_ / "stderr";
        const auto out = dir_ / "stdout";
        const int rc = run_child(err, {{"NO_COLOR", "1"}, {"TARNWICK_LOG", c.filter}}, [&] {
            // Standard output goes to a file of its own, to show nothing lands there.
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) return 1;
            ::close(fd);
            setup_logging(LogRole::Command, root);
            LOG_WARN("tarnwick", "note");
            return 0;
        }, Seen::StderrFile);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(read_text(err), c.err);
        EXPECT_EQ(read_text(out), "");
        if (!c.logs_folder) {
            EXPECT_FALSE(fs::exists(root));
            continue;
        }
        const auto lines = lines_of(read_text(root / "logs" / "agent.log"));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].substr(27), c.file);
    }
}

// The supervisor and the agent it supervises append to one agent.log, each
// from several threads: every line must arrive whole.
TEST_F(LogSetup, ConcurrentAppendersKeepLinesWhole) {
    constexpr int kProcesses = 2;
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    const auto root = dir_ / "root";
    fs::create_directories(root / "logs");
    std::ofstream(root / "logs" / "agent.log") << "an earlier line\n";
    const std::string pad(700, 'x');

    // Forked one after the other, run at the same time: the first child is
    // still writing when the second starts.
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcesses; ++p) {
        std::fflush(stdout);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null_fd = ::open("/dev/null", O_WRONLY);
            ::dup2(null_fd, STDOUT_FILENO);
            ::setenv("NO_COLOR", "1", 1);
            setup_logging(LogRole::Run, root);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    for (int i = 0; i < kLines; ++i)
                        LOG_INFO("strell_core::fsutil", "line", {"p", p}, {"t", t}, {"i", i}, {"pad", pad});
                });
            for (auto& th : threads) th.join();
            flush_logs();
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    for (const pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const auto lines = lines_of(read_text(root / "logs" / "agent.log"));
    ASSERT_EQ(lines.size(), 1u + kProcesses * kThreads * kLines);
    EXPECT_EQ(lines[0], "an earlier line");
    const std::regex whole(R"(^\S+  INFO strell_core::fsutil: line p=(\d) t=(\d) i=(\d+) pad="x{700}"$)");
    std::set<std::string> seen;
    for (std::size_t k = 1; k < lines.size(); ++k) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[k], m, whole)) << "line " << k << ": " << lines[k].substr(0, 120);
        seen.insert(m[1].str() + "/" + m[2].str() + "/" + m[3].str());
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProcesses * kThreads * kLines));
}

// The console and agent.log take lines in batches; whatever ends the
// process, every line logged before is there.
TEST_F(LogSetup, EveryLineLoggedIsWrittenWhenTheProcessStopsOrCrashes) {
    constexpr int kThreads = 3;
    constexpr int kLines = 400;
    struct Case {
        const char* what;
        void (*end)();
        bool by_signal;
    };
    const Case cases[] = {
        {"exit", [] { std::exit(0); }, false},
        {"abort", [] { std::abort(); }, true},
        {"a signal sent", [] { ::raise(SIGSEGV); }, true},
        {"a fault", [] { *static_cast<volatile int*>(nullptr) = 1; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto root = dir_ / c.what;
        const auto out = dir_ / (std::string(c.what) + ".out");
        const int rc = run_child(out, {{"NO_COLOR", "1"}}, [&] {
            setup_logging(LogRole::Run, root);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([t] {
                    for (int i = 0; i < kLines; ++i) LOG_INFO("strell_core::fsutil", "line", {"t", t}, {"i", i});
                });
            for (auto& th : threads) th.join();
            c.end();
            return 9;
        });
        EXPECT_EQ(rc != 0, c.by_signal) << rc;
        // Every line, and each thread's in the order it logged them: the
        // threads' lines wait apart and are merged when written.
        const auto check = [](const std::vector<std::string>& lines) {
            const std::regex line(R"(fsutil: line t=(\d) i=(\d+)$)");
            std::vector<int> next(kThreads, 0);
            int seen = 0;
            for (const std::string& l : lines) {
                std::smatch m;
                if (!std::regex_search(l, m, line)) continue;
                ++seen;
                const int t = std::stoi(m[1].str());
                EXPECT_EQ(std::stoi(m[2].str()), next[t]++) << l;
            }
            EXPECT_EQ(seen, kThreads * kLines);
        };
        check(lines_of(read_text(root / "logs" / "agent.log")));
        check(lines_of(read_text(out)));
    }
}

// A full disk cuts a write short inside a line. The next line still starts
// one of its own: in the same process once there is room again, and in the
// next process to open the log.
TEST_F(LogSetup, ALineAFullDiskCutShortIsEndedBeforeTheNextOne) {
    const auto root = dir_ / "root";
    const auto log = root / "logs" / "agent.log";
    fs::create_directories(root / "logs");
    std::ofstream(log) << "an earlier line\n";
    constexpr rlim_t kPart = 40;  // what a line gets out before the disk is full
    const auto log_with_room_for = [&](const char* message, std::optional<rlim_t> room) {
        return [=] {
            ::signal(SIGXFSZ, SIG_IGN);  // past the limit, a write fails instead
            setup_logging(LogRole::Run, root);
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            const rlimit was = limit;
            if (room) limit.rlim_cur = static_cast<rlim_t>(fs::file_size(log)) + *room;
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
            LOG_INFO("strell_core::fsutil", message, {"pad", std::string(200, 'x')});
            flush_logs();
            ::setrlimit(RLIMIT_FSIZE, &was);
            return 0;
        };
    };
    ASSERT_EQ(run_child(dir_ / "1.out", {{"NO_COLOR", "1"}}, [&] {
                  if (log_with_room_for("cut short", kPart)() != 0) return 2;
                  LOG_INFO("strell_core::fsutil", "with room again");
                  flush_logs();
                  return log_with_room_for("cut short as the process ends", kPart)();
              }),
              0);
    ASSERT_EQ(run_child(dir_ / "2.out", {{"NO_COLOR", "1"}}, log_with_room_for("in the next process", std::nullopt)),
              0);

    const auto lines = lines_of(read_text(log));
    ASSERT_EQ(lines.size(), 5u) << read_text(log);
    EXPECT_EQ(lines[0], "an earlier line");
    for (std::size_t cut : {1u, 3u}) {
        EXPECT_EQ(lines[cut].size(), kPart) << lines[cut];
        EXPECT_TRUE(std::regex_search(lines[cut], kTimeStamp)) << lines[cut];
    }
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(^\S+  INFO strell_core::fsutil: with room again$)"))) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(^\S+  INFO strell_core::fsutil: in the next process pad="x+"$)")))
        << lines[4];
}

// Another appender stopped in the middle of its batch holds its share of
// the log's hold: the next process's start still ends the cut line it finds
// and goes on, rather than wait for that hold to be let go.
TEST_F(LogSetup, AnAppenderStoppedInItsBatchDoesntHoldTheNextStartBack) {
    const auto root = dir_ / "root";
    const auto log = root / "logs" / "agent.log";
    fs::create_directories(root / "logs");
    std::ofstream(log) << "an earlier line\ncut sh";
    const int stopped = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(stopped, 0);
    ASSERT_EQ(::flock(stopped, LOCK_SH), 0);
    const int rc = run_child(dir_ / "child.out", {{"NO_COLOR", "1"}}, [&] {
        ::close(stopped);  // the hold is the stopped appender's, not this process's
        ::alarm(5);        // a start that waits for the hold ends here, not hangs
        setup_logging(LogRole::Run, root);
        LOG_INFO("strell_core::fsutil", "after");
        flush_logs();
        return 0;
    });
    ::close(stopped);
    ASSERT_EQ(rc, 0);
    const auto lines = lines_of(read_text(log));
    ASSERT_EQ(lines.size(), 3u) << read_text(log);
    EXPECT_EQ(lines[1], "cut sh");
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(^\S+  INFO strell_core::fsutil: after$)"))) << lines[2];
}

}  // namespace
