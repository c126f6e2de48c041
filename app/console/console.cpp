#include "app/console/console.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <streambuf>
#include <system_error>

#include "core/base/text.hpp"
#include "core/log/setup.hpp"
#include "core/platform/app_identity.hpp"
#include "core/platform/env.hpp"

namespace tarnwick::console {

namespace {

// A standard stream that collects a line and writes it with one write() when
// its line feed comes, and whatever it holds at a flush. A failed write ends
// the process (end_after_failed_write): nothing after a lost line runs.
// What a line carries from outside (a model or device name from Control, an
// agent's or a server's error text) goes out with its control characters
// escaped; only the command's own line feeds and redraws (put_control)
// reach the terminal as they are.
class CheckedLineBuf final : public std::streambuf {
public:
    CheckedLineBuf(int fd, std::string_view name) : fd_(fd), name_(name) {}

    void put_control(std::string_view control) {
        // Text before it is no control of ours: it goes out escaped first.
        if (pending_.size() > controls_) write_pending();
        pending_.append(control);
        controls_ = pending_.size();
    }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        pending_.push_back(ch);
        if (ch == '\n') write_pending();
        return c;
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        pending_.append(s, static_cast<std::size_t>(n));
        if (pending_.find('\n') != std::string::npos) write_pending();
        return n;
    }

    int sync() override {
        write_pending();
        return 0;
    }

private:
    void write_pending() {
        // The escapes only ever lengthen the text: \u001b in place of one
        // byte. JSON output stays valid, since it holds such characters only
        // inside strings, where \u00XX says the same.
        std::string shown = pending_.substr(0, controls_);
        for (std::size_t start = controls_; start < pending_.size();) {
            const std::size_t end = std::min(pending_.find('\n', start), pending_.size());
            shown += strell_core::text::visible_text(std::string_view(pending_).substr(start, end - start));
            if (end < pending_.size()) shown += '\n';
            start = end + 1;
        }
        controls_ = 0;
        std::string_view rest = shown;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd_, rest.data(), rest.size());
            if (n >= 0) {
                rest.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A stream left non-blocking by whoever shares it: wait for room.
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            end_after_failed_write(name_, errno);
        }
        pending_.clear();
    }

    int fd_;
    std::string_view name_;
    std::string pending_;
    // How much of pending_'s start came through put_control.
    std::size_t controls_ = 0;
};

}  // namespace

void put_control(std::ostream& out, std::string_view control) {
    if (auto* checked = dynamic_cast<CheckedLineBuf*>(out.rdbuf())) checked->put_control(control);
    else out << control;
}

Console process_console() {
    static CheckedLineBuf out_buf(STDOUT_FILENO, "stdout");
    static CheckedLineBuf err_buf(STDERR_FILENO, "stderr");
    static std::ostream out(&out_buf);
    static std::ostream err(&err_buf);
    return Console{out, err, STDOUT_FILENO};
}

std::optional<unsigned> out_terminal_width(const Console& console) {
    if (console.out_fd < 0 || ::isatty(console.out_fd) != 1) return std::nullopt;
    if (strell_core::platform::env_text("TERM") == std::optional<std::string>("dumb")) return std::nullopt;
    winsize size{};
    if (::ioctl(console.out_fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80u;
    return static_cast<unsigned>(size.ws_col);
}

void end_by_signal(int signal_number) {
    ::signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal_number);
    ::_exit(128 + signal_number);
}

void end_after_failed_write(std::string_view stream, int error) {
    strell_core::log::flush_logs();
    if (error == EPIPE) {
        // Its reader went away (`tarnwick status | head -1`): ended quietly,
        // as any writer to a closed pipe is, by the signal the shell expects.
        end_by_signal(SIGPIPE);
    }
    std::string line = "failed printing to ";
    line += stream;
    line += ": ";
    line += std::system_category().message(error);
    line += '\n';
    // Best effort: standard error may be the stream that failed.
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(kFaultExitCode);
}

}  // namespace tarnwick::console
