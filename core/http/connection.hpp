#pragma once
// One open connection of the client, plain or TLS, behind one small interface
// so that the request code is written once; and the opening of a connection:
// name lookup, connect, proxy tunnel and TLS handshake under one time limit.
// Used only inside core/http.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/address.hpp"
#include "core/http/error.hpp"
#include "core/http/proxy.hpp"
#include "core/base/result.hpp"

namespace boost::asio {
class execution_context;
}

namespace strell_core::http::detail {

using Clock = std::chrono::steady_clock;

struct IoResult {
    std::size_t bytes = 0;
    boost::system::error_code ec;
};

class Transport {
public:
    virtual ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    virtual boost::asio::awaitable<IoResult> read_some(char* data, std::size_t size) = 0;
    // Writes all pieces, in order.
    virtual boost::asio::awaitable<IoResult> write(std::span<const std::string_view> pieces) = 0;
    // Writes what the connection takes of the pieces at once, without a wait;
    // the bytes taken. None taken may mean a full socket or a broken one:
    // write() tells which.
    virtual std::size_t write_now(std::span<const std::string_view>) { return 0; }
    // For an idle connection: true when the server has neither closed it nor
    // sent anything unasked, so it can carry the next request.
    virtual bool reusable_when_idle() = 0;
    // Ends the operations waiting on the connection now, with
    // operation_aborted. Call on the connection's own executor.
    virtual void cancel() = 0;

    // The connection is shut down at `when` unless another arm() moves that
    // moment or disarm() comes first; the operation waiting then ends, and
    // watchdog_fired() tells why.
    void arm(Clock::time_point when);
    void disarm();
    bool watchdog_fired() const;

    // The io_context the connection lives on.
    boost::asio::execution_context* context() const { return context_; }

    struct Watch;

protected:
    Transport(const boost::asio::any_io_executor& ex, int fd);
    // Call before the socket closes, so the watchdog leaves its descriptor be.
    void forget_fd();

private:
    std::shared_ptr<Watch> watch_;
    boost::asio::execution_context* context_;
};

class TlsContext;

// What open_connection needs to know.
struct OpenPlan {
    Target target;
    // Through this proxy: a CONNECT tunnel for https, the proxy itself for http.
    std::optional<ProxyAddress> proxy;
    // Required for https targets.
    std::shared_ptr<TlsContext> tls;
    const std::vector<std::pair<std::string, std::string>>* resolve = nullptr;
    Clock::time_point deadline;
    // Said in the timeout's text: "connect" or "request".
    std::string_view limit_name = "connect";
    std::chrono::milliseconds limit{0};
    std::uint32_t max_header_bytes = 64 * 1024;
};

boost::asio::awaitable<Expected<std::unique_ptr<Transport>, ClientError>> open_connection(OpenPlan plan);

// A time limit as errors say it: "10 s", or "250 ms" when not whole seconds.
std::string limit_text(std::chrono::milliseconds ms);

// An error of opening the connection, for the plan's address.
ClientError open_error(ClientErrorKind kind, const OpenPlan& plan, std::string detail,
                       boost::system::error_code cause = {});

// For an idle socket: true when the peer has neither closed it nor sent
// anything (a read would block).
bool idle_socket_open(int fd);

// The error of a failed socket operation, by the operating system's code.
ClientError connect_error(const boost::system::error_code& ec, std::string url, std::string_view what);

}  // namespace strell_core::http::detail
