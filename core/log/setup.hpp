#pragma once
// Installing the process-wide logger at program start.

#include <filesystem>

namespace strell_core::log {

// The role the program was started in, as far as logging cares: the desktop
// application and the headless agent (`run`, supervisor and supervised agent
// alike) log to the console and append to logs/agent.log under the data
// root; a command of the command line prints its own messages, appends its
// records to logs/agent.log when that folder is there, and puts them on
// standard error only when TARNWICK_LOG asks for them.
enum class LogRole { Command, Desktop, Run };

// Reads the filter from TARNWICK_LOG and the colour choice from NO_COLOR,
// adds the console output (standard output for Desktop and Run, coloured only
// on an interactive terminal) and the agent.log output, and installs them for
// the rest of the process; one filter decides for both outputs. When
// Desktop or Run can't open agent.log, it logs to the console only and says
// so in a warning. Never fails. Only the first call in a process does
// anything; it returns true, later calls false.
bool setup_logging(LogRole role, const std::filesystem::path& data_root);

// The console (when it is no terminal) and agent.log take lines in batches,
// written out within a few milliseconds, at exit and when a fatal signal
// ends the process. A program that ends itself without exit() (_exit) calls
// this first, so that nothing it logged is lost.
void flush_logs();

}  // namespace strell_core::log
