#pragma once
// Installing the process-wide logger at program start.

#include <filesystem>

namespace strell_core::log {

// The role the program was started in, as far as logging cares: the command
// line tool logs to the console only; the desktop application and the
// headless agent (`run`, supervisor and supervised agent alike) also append
// to logs/agent.log under the data root.
enum class LogRole { Command, Desktop, Run };

// Reads the filter from TARNWICK_LOG and the colour choice from NO_COLOR,
// adds the console output (standard error for Command, standard output
// otherwise; coloured only on an interactive terminal) and, for Desktop and
// Run, the agent.log output,
// and installs them for the rest of the process; one filter decides for both
// outputs. When agent.log can't be opened, logs to the console only and says
// so in a warning. Never fails. Only the first call in a process does
// anything; it returns true, later calls false.
bool setup_logging(LogRole role, const std::filesystem::path& data_root);

// The console (when it is no terminal) and agent.log take lines in batches,
// written out within a few milliseconds, at exit and when a fatal signal
// ends the process. A program that ends itself without exit() (_exit) calls
// this first, so that nothing it logged is lost.
void flush_logs();

}  // namespace strell_core::log
