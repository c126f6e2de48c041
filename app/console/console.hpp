#pragma once
// Where a console command writes, and the habits every command keeps there:
// results and confirmations on standard output; notes, warnings, usage texts
// and the closing error on standard error; one line at a time.
//
// The process's two streams are checked: a line that can't be written ends
// the process at once, so that a command never goes on, and never ends with
// 0, after its output was lost. A pipe whose reader has gone ends it quietly
// by SIGPIPE, as the shell expects of a writer whose reader left (status
// 141); any other failure (a full disk) with exit code 101 after "failed
// printing to {stream}: {error}" on standard error.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/app_identity.hpp"

namespace tarnwick::console {

struct Console {
    std::ostream& out;  // results, listings, confirmations
    std::ostream& err;  // "note: ", "warning: ", usage texts, "error: {}"
    // The descriptor behind `out` when it is the process's own standard
    // output; -1 for any other stream, which is never a terminal.
    int out_fd = -1;
};

// The width in columns of the terminal `out` writes to, or none when it
// isn't one or its user asked for plain lines (TERM=dumb). A terminal that
// doesn't tell its size counts as 80 columns.
std::optional<unsigned> out_terminal_width(const Console& console);

// Writes terminal control bytes of the command's own (a redraw) to `out`
// unescaped; the process's checked streams escape every other control
// character that reaches them.
void put_control(std::ostream& out, std::string_view control);

// How a command that may show its usage text ended when it didn't fail.
enum class CommandEnd { Done, UsageShown };

// The exit code of a process whose console line could not be written, and of
// any other fault inside a command.
inline constexpr int kFaultExitCode = 101;

// The process's standard output and error as checked streams. Each line goes
// out whole when its line feed is written (or at a flush); the streams are
// meant for one command task at a time.
Console process_console();

// Ends the process by this signal's default action, as if nothing had
// caught or blocked it (128 + the signal should the signal not end it).
// Safe in a signal handler; runs no exit handlers.
[[noreturn]] void end_by_signal(int signal_number);

// What a checked stream does when a write fails, running no exit handlers:
// for EPIPE, ends the process by SIGPIPE without a word; else writes
// "failed printing to {stream}: {error}" and a line feed straight to
// standard error and ends it with kFaultExitCode.
[[noreturn]] void end_after_failed_write(std::string_view stream, int error);

// The text a user types for subcommand words, and the developer build's
// marker: the program's own, which every hint uses.
using strell_core::platform::developer_build;
using strell_core::platform::program_invocation;

}  // namespace tarnwick::console
