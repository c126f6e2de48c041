#include "core/log/setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "core/log/batch.hpp"
#include "core/log/capture_layer.hpp"
#include "core/log/detail.hpp"
#include "core/log/file_lock.hpp"
#include "core/log/format.hpp"

namespace strell_core::log {

namespace {

// A terminal, or a command's standard error: each line as it happens,
// through stdio, so that log lines and what the program prints on the same
// stream (the download progress line) keep their order; coloured when the
// terminal takes colours.
class StdioOutput final : public detail::Output {
public:
    StdioOutput(std::FILE* stream, bool colour) : stream_(stream), colour_(colour) {}

    void write(const detail::Record& record) override {
        std::string coloured;
        std::string_view line = record.line();
        if (colour_) {
            append_line(coloured, record.level, record.target, record.message, record.fields, {true, std::nullopt});
            line = coloured;
        }
        flockfile(stream_);
        std::fwrite(line.data(), 1, line.size(), stream_);
        std::fflush(stream_);
        funlockfile(stream_);
    }

private:
    std::FILE* stream_;
    bool colour_;
};

// The console when it is a file or a pipe, and agent.log (opened with
// O_APPEND: each batch goes out in one write(), which the kernel places whole
// at the end of the file, so the lines of this process and of the other one
// appending to the same file never interleave). One output for both: the
// line is taken once and written to each.
class BatchedOutput final : public detail::Output {
public:
    explicit BatchedOutput(detail::BatchSink& sink) : sink_(sink) {}

    // The line goes with its time, which orders it in the batch; the sink
    // leaves the time out where the file shows none.
    void write(const detail::Record& record) override { sink_.append(record.stamped); }

private:
    detail::BatchSink& sink_;
};

// Sends the lines to `fd` as well, through the process's one batched output.
void add_batched(detail::Logger& logger, int fd, bool keep_time) {
    bool made = false;
    detail::BatchSink& sink = detail::batch_sink(fd, keep_time, made);
    if (made) logger.outputs.push_back(std::make_unique<BatchedOutput>(sink));
}

// Like `mkdir -p`, with folders it creates private to the user (the first
// one may be the data root). Errors are left for the open that follows.
void create_folders(const std::filesystem::path& dir) {
    std::filesystem::path p;
    for (const auto& part : dir) {
        p /= part;
        ::mkdir(p.c_str(), 0700);
    }
}

// A process before this one may have left its last line cut short (a full
// disk, or a kill in the middle of a write): it is ended, so that this
// process's first line starts one of its own. Looked at under the exclusive
// hold: a batch another process is appending grows the file as it goes, and
// its end read midway would look like a cut line. The hold is waited for a
// fifth of a second at most, so that a process stopped in the middle of a
// batch doesn't hold this one's start back; the look then goes on without.
void end_a_cut_line(int fd) {
    constexpr int kHoldWaitMs = 200;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const bool held = detail::hold_file_within(fd, detail::FileHold::Cut, kHoldWaitMs);
    char last = '\n';
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
        (void)!::write(fd, "\n", 1);
    if (held) detail::release_file(fd);
}

struct Opened {
    int fd = -1;
    std::string error;
};

Opened open_agent_log(const std::filesystem::path& logs_dir, bool make_folders) {
    if (make_folders) create_folders(logs_dir);
    const auto path = logs_dir / "agent.log";
    // Read as well, for its last byte; a file the user may only write to is
    // still appended to.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return {-1, std::system_category().message(errno)};
    end_a_cut_line(fd);
    return {fd, {}};
}

}  // namespace

bool setup_logging(LogRole role, const std::filesystem::path& data_root) {
    static std::mutex once;
    std::lock_guard lock(once);
    if (detail::installed()) return false;

    const char* filter = std::getenv(kFilterVariable);
    auto logger = std::make_unique<detail::Logger>(Filter::from_env_value(filter));
    // A command prints its own messages; its records go to the console only
    // when asked for, and then to standard error, since its standard output
    // carries its results (JSON for scripts among them).
    const bool command = role == LogRole::Command;
    if (!command || (filter && *filter)) {
        std::FILE* console = command ? stderr : stdout;
        const bool terminal = ::isatty(::fileno(console)) == 1;
        // A command's few lines go out as they come; the agent's console,
        // when no one watches it on a terminal, takes batches like its file.
        if (terminal || command) {
            const bool colour = console_colour(std::getenv("NO_COLOR"), std::getenv("TERM"), terminal);
            logger->outputs.push_back(std::make_unique<StdioOutput>(console, colour));
        } else {
            std::fflush(console);
            add_batched(*logger, ::fileno(console), false);
        }
    }

    logger->outputs.push_back(capture_layer_output());

    // A command appends to the log only where one is kept: it makes no
    // folder, least of all the data root, and is silent when it can't.
    std::optional<std::string> file_error;
    auto opened = open_agent_log(data_root / "logs", !command);
    if (opened.fd >= 0)
        add_batched(*logger, opened.fd, true);
    else if (!command)
        file_error = std::move(opened.error);

    if (!detail::install(std::move(logger))) return false;
    if (file_error)
        LOG_WARN("tarnwick", "agent.log can't be opened; logging to the console only", {"error", *file_error});
    return true;
}

void flush_logs() { detail::flush_batches(); }

}  // namespace strell_core::log
