#pragma once
// The command runner: carries out one parsed subcommand other than `run`
// against the running agent, Control and the data root, and turns what came
// of it into the process's exit code.
//
// Each subcommand has one arm. An arm reaches the agent only through the
// agent calls (ask_agent, expect_ok_reply, stop_agent_and_wait), writes its
// results to the console's `out` and its notes and warnings to `err`, and
// returns its failure instead of printing it; the frame prints "error: {}".
//
// Blocking work (reading files, other programs' files above all) goes to the
// runtime's blocking pool, which the arms are handed.
//
//   runtime::Runtime rt;
//   int code = rt.block_on(run_command_to_exit(root, std::move(command), console::process_console(),
//                                              rt.blocking()));

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "app/connect/finish_disconnects.hpp"
#include "app/console/console.hpp"
#include "app/main/cli.hpp"
#include "app/main/installed.hpp"
#include "app/models/models_command.hpp"
#include "core/control/deregister.hpp"
#include "core/control/sign_in.hpp"
#include "core/daemon/ipc/agent_calls.hpp"
#include "core/base/error.hpp"
#include "core/programs/first_run.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace tarnwick::main {

struct RunnerSettings {
    // Every arm's pipe calls: their time limits, the stop wait, the pipe.
    strell_core::daemon::agent_calls::AgentCallSettings agent;
    // `setup`'s device-code sign-in.
    strell_core::control::SignInSettings sign_in;
    // Retiring a replaced device at the end of an enrolment.
    strell_core::control::DeregisterSettings deregister;
    // The `models` waits' pauses and limit.
    models::WaitSettings model_waits;
    // `service install`'s copy of the program into the data root.
    strell_core::first_run::InstallSettings install;
    // `uninstall`'s removal of the program's folders.
    RemovalSettings removal;
    // `service stop`'s and `uninstall`'s stop of a supervisor left running.
    strell_core::platform::SupervisorStopSettings supervisors;
    // `finish-disconnects`'s wait for the quitting agent and its pauses.
    connect::FinishDisconnectsSettings finish_disconnects;
};

// A fault inside the runner that no arm can answer for (an arm reached that
// the program's start handles itself): the process ends with exit code 101
// after the text.
class RunnerFault : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// What `update` confirms once the agent took the request to apply one.
std::string_view update_apply_text();

// How long a wait lasts at most, as its note says it: "5 s", "65 s", "11 min".
std::string wait_limit_text(std::chrono::milliseconds limit);

// Every wait of the command on the agent (and on Control) that lasts past
// its first second says so on the error stream, once: "note: waiting for
// {what} (at most {limit})"; and the command's calls share the memory of an
// agent that let one run out of time. Settings a caller filled stay.
void tell_long_waits(RunnerSettings& settings, console::Console console);

// Runs the subcommand's arm to its end: Done, UsageShown after a usage text
// on `console.err`, or the arm's failure. `run` throws RunnerFault.
// `blocking` outlives the call.
boost::asio::awaitable<strell_core::Result<console::CommandEnd>> run_command(
    std::filesystem::path root, CliCommand command, console::Console console,
    strell_core::runtime::BlockingPool& blocking, RunnerSettings settings = {});

// run_command, then the exit code: 0 when done, 2 after a usage text, 1 after
// "error: {}" with the failure's text on `console.err`, 101 after the text of
// a fault. Both streams are flushed before it returns.
boost::asio::awaitable<int> run_command_to_exit(std::filesystem::path root, CliCommand command,
                                                console::Console console, strell_core::runtime::BlockingPool& blocking,
                                                RunnerSettings settings = {});

}  // namespace tarnwick::main
