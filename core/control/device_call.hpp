#pragma once
// One device-scoped call to Control: the address from agent_url, the device
// key, the request sent. The reply comes back with its status unchecked, for
// callers that give some refusals a meaning of their own before the rest go
// through check_control_status.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "core/control/client.hpp"
#include "core/json/record.hpp"

namespace strell_core::control {

// `method` to "{base}/agent/{device}{suffix}" without a body (a POST then
// carries Content-Length: 0). NotOnboarded without an identity; the Http
// kind when it can't be sent or gets no answer in time.
boost::asio::awaitable<Result<http::Reply>> send_device_request(const ControlClient& client, http::Method method,
                                                                std::string_view suffix);

// The same, then check_control_status and the whole body: the body of a
// reply from 200 to 299, the ControlApi kind for any other status.
boost::asio::awaitable<Result<std::string>> device_call_body(const ControlClient& client, http::Method method,
                                                             std::string_view suffix);

// A success reply's body read as the record T, undecodable_reply when it
// doesn't read as one.
template <class T>
Result<T> read_reply_record(std::string_view body) {
    auto read = json::read_text<T>(body);
    if (!read) return unexpected(undecodable_reply(read.error().text()));
    return std::move(*read);
}

}  // namespace strell_core::control
