#pragma once
// Ctrl-C (and a terminal's hang-up or a session's SIGTERM) during a command.
// Anywhere else it ends the command at once, as the system's default would:
// the shell reads 130. Inside a step that one signal must not leave half
// done (the device deregistered at Control while its session stays on disk,
// the login entry removed while the program stays), the step runs to its
// end; the signal is noted at once on the error stream, with what the
// command still finishes, and ends the process as soon as the step is done.
//
//   watch_interrupts();                       // program start, commands only
//   UnbrokenStep step("the reset goes on until ...");
//   ... deregister, stop the agent, remove the session ...
//   // ~UnbrokenStep: a signal that came meanwhile ends the process here

#include <string>

namespace tarnwick::main {

// Installs the handler of SIGINT, SIGTERM and SIGHUP for this process.
void watch_interrupts();

// True once a signal came while a step was open: an arm can stop at its next
// safe point instead of going on (the step's end then ends the process).
bool interrupt_waiting();

class UnbrokenStep {
public:
    // `finishing`: what the note says the command still does.
    explicit UnbrokenStep(std::string finishing);
    // The note from here on, as the step moves on.
    void now_finishing(std::string finishing);
    // Ends the process by the signal that came while it was open, if one did
    // and no other step is still open; the command's streams are flushed.
    ~UnbrokenStep();
    UnbrokenStep(const UnbrokenStep&) = delete;
    UnbrokenStep& operator=(const UnbrokenStep&) = delete;
};

}  // namespace tarnwick::main
