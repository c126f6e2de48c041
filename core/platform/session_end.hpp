#pragma once
// The end of the user's session as a notice for the agent's main loop, so the
// agent can report itself offline before the session goes.
//
// A notice comes from whoever learns that the session ends (the desktop
// application when it is told to quit); it then waits a short while for the
// agent to say it has gone offline. On this platform a logout or shutdown
// also reaches the agent as SIGTERM or SIGHUP, which the main loop takes
// itself; no extra watcher is needed for those.
//
//   auto notices = platform::session_end_task();  // once, at agent start
//   ... main loop: a notice on `notices` starts the shutdown ...
//   platform::mark_session_end_handled();         // after going offline

#include <chrono>

#include "core/runtime/channel.hpp"

namespace strell_core::platform {

struct SessionEndNotice {};

using SessionEndReceiver = runtime::Receiver<SessionEndNotice>;

// The receiving side of a new notice queue. The first call in a process
// keeps the queue's sending side for on_session_end; later calls (a second
// agent run in the same process) get a queue that no notice reaches.
SessionEndReceiver session_end_task();

// Sends one notice and waits until the agent marks the session end handled,
// or `limit` passes. Returns at once when no agent ever started watching, or
// its queue is gone.
void on_session_end(std::chrono::steady_clock::duration limit);

// Marks the session end handled and wakes every on_session_end waiter. Set
// once, never cleared: later waits return at once.
void mark_session_end_handled();

}  // namespace strell_core::platform
