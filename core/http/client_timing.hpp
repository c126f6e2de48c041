#pragma once
// The time limits of one request of the client, and how a read or write that
// failed or that they cut short is told. Used only by the client's files
// (core/http/client*.cpp).

#include <boost/asio/error.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/connection.hpp"

namespace strell_core::http::detail {

// The wait for the server, the deadline of the whole request and the limit on
// the wait for the reply head, when it has them.
struct Timing {
    std::chrono::milliseconds read_timeout{0};
    std::optional<Clock::time_point> end;
    std::chrono::milliseconds end_limit{0};
    std::optional<Clock::time_point> head_end;
    std::chrono::milliseconds head_limit{0};
    // Until the final reply's head has arrived.
    bool head_phase = true;
    bool by_deadline = false;
    bool by_head = false;

    // The next wait on `t` ends at the soonest of the limits.
    void arm(Transport& t) {
        Clock::time_point when = Clock::now() + read_timeout;
        by_deadline = by_head = false;
        if (end && *end <= when) {
            when = *end;
            by_deadline = true;
        }
        if (head_phase && head_end && *head_end <= when) {
            when = *head_end;
            by_head = true;
            by_deadline = false;
        }
        t.arm(when);
    }
    std::string timeout_text(std::string_view waiting_for) const {
        if (by_head) return "no reply head within " + limit_text(head_limit);
        if (by_deadline) return "the request's limit of " + limit_text(end_limit) + " passed";
        return "no " + std::string(waiting_for) + " for " + limit_text(read_timeout);
    }
};

// A read or write on `t` that failed: a Timeout when a limit cut it short,
// Cancelled, else `broken` with the system's words.
inline ClientError io_failure(const IoResult& r, Transport& t, const Timing& timing, const std::string& url,
                              ClientErrorKind broken, std::string_view waiting_for) {
    if (t.watchdog_fired()) {
        ClientError e{ClientErrorKind::Timeout, timing.timeout_text(waiting_for), url, {}};
        e.head_limit = timing.by_head;
        return e;
    }
    if (r.ec == boost::asio::error::operation_aborted) return ClientError{ClientErrorKind::Cancelled, "", url, r.ec};
    std::string detail = r.ec == boost::asio::error::eof ? "the server closed the connection" : r.ec.message();
    return ClientError{broken, std::move(detail), url, r.ec};
}

}  // namespace strell_core::http::detail
