/*
 * Passes the session-end notice to the agent's loop and holds the sender until the agent answers
 * or time runs out. One process-wide state, guarded by its mutex, carries the sending side and the
 * handled flag.
 */
#include "core/platform/session_end.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace strell_core::platform {

namespace {

struct SessionEnd {
    std::mutex mu;
    std::optional<runtime::UnboundedSender<SessionEndNotice>> sender;
    bool handled = false;
    std::condition_variable handled_cv;
};

SessionEnd& session_end() {
    static SessionEnd* state = new SessionEnd();  // lives as long as the process, never destroyed
    return *state;
}

}  // namespace

SessionEndReceiver session_end_task() {
    auto [tx, rx] = runtime::unbounded_channel<SessionEndNotice>();
    SessionEnd& s = session_end();
    std::lock_guard lk(s.mu);
    if (!s.sender) s.sender.emplace(std::move(tx));
    return std::move(rx);
}

void on_session_end(std::chrono::steady_clock::duration limit) {
    SessionEnd& s = session_end();
    std::optional<runtime::UnboundedSender<SessionEndNotice>> sender;
    {
        std::lock_guard lk(s.mu);
        if (!s.sender) return;
        // Copied so that the send happens without holding the lock.
        sender = *s.sender;
    }
    if (!sender->send(SessionEndNotice{})) return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lk(s.mu);
    // The flag is checked before sleeping, so a mark made between the send and this wait isn't
    // missed.
    s.handled_cv.wait_until(lk, deadline, [&] { return s.handled; });
}

void mark_session_end_handled() {
    SessionEnd& s = session_end();
    {
        std::lock_guard lk(s.mu);
        s.handled = true;
    }
    s.handled_cv.notify_all();
}

}  // namespace strell_core::platform
