#pragma once
// The outbound HTTP/1.1 client: one implementation behind every request the
// agent sends (its own engines on loopback, cloud providers, peers, Control,
// the stores). Each use builds one Client with its own settings; copies share
// its connection pool.
//
//   auto client = Client::create(settings);            // once
//   Request req{Method::Post, url, {{"content-type", "application/json"}}, body};
//   auto reply = co_await client->send(std::move(req));
//   if (!reply) ... reply.error().kind ...             // typed failure
//   while (true) {                                     // the body as it arrives
//       auto piece = co_await reply->next_piece();
//       if (!piece) ...;                               // a reset, a timeout ...
//       if (piece->empty()) break;                     // the end
//   }
//
// Plain TCP and TLS (system trust store plus an optional CA file, SNI, host
// name check). Idle connections are kept per scheme, host, port and proxy and
// taken again for the next request; one the server has closed is passed over.
// A request goes out once: it is sent again on a fresh connection only when
// not one byte of it left on a pooled connection that turned out dead.
//
// Time limits: opening a connection (name lookup, connect, proxy tunnel, TLS)
// and every wait for the server after that (the status, each piece of the
// body, each write) have their own limits; the whole request has none unless
// a deadline is set, and the wait for the reply's head none unless a head
// limit is set. Dropping a Reply before its body ended closes its
// connection; a connection goes back to the pool only after a complete reply.
//
// Redirects are followed only when the settings allow some: for GET, at most
// that many, never from https to http, and without the Authorization header
// once the scheme, host or port differs from the first request's, so a key
// meant for one service never reaches the host it sends the caller on to.
//
// Its files: client.cpp (the exchange: the target, proxy and TLS context, a
// pooled or new connection, redirects), client_request.cpp (the request
// written), client_reply.cpp (the reply read), client_pool.cpp (the idle
// connections), client_timing.hpp (a request's time limits).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/http/error.hpp"
#include "core/http/proxy.hpp"
#include "core/base/result.hpp"

namespace strell_core::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first header of that name (ASCII case ignored), or nullptr.
const std::string* find_header(const Headers& headers, std::string_view name);

enum class Method : std::uint8_t { Get, Head, Post, Put, Patch, Delete, Options };
std::string_view method_name(Method m);

// A request body produced piece by piece: each call gives the next piece, an
// empty optional at the end, or a text saying why it failed.
using BodyPieces = std::function<boost::asio::awaitable<Expected<std::optional<std::string>, std::string>>()>;

struct StreamBody {
    BodyPieces next;
    // Sent as Content-Length when known (the pieces must add up to it);
    // otherwise the body goes out chunked.
    std::optional<std::uint64_t> length;
};

// A body in memory that the caller keeps, unchanged, until the send is over:
// sent from where it lies rather than from a copy of its own.
struct LentBody {
    std::string_view bytes;
};

// No body, a body in memory (the request's own or lent), or a stream.
using RequestBody = std::variant<std::monostate, std::string, LentBody, StreamBody>;

// The bytes of a body in memory, its own or lent; none for no body or a stream.
std::optional<std::string_view> body_in_memory(const RequestBody& body);

struct Request {
    Method method = Method::Get;
    std::string url;
    // Sent as given, in this order. The client writes Host (unless given),
    // Content-Length and Transfer-Encoding itself.
    Headers headers;
    RequestBody body;
    // This request's own limits in place of the client's.
    std::optional<std::chrono::milliseconds> read_timeout;
    std::optional<std::chrono::milliseconds> deadline;
    // A limit from the start of the request until the final reply's status
    // and headers have arrived (connecting and redirects included); the body
    // afterwards is not under it. A Timeout error with head_limit set.
    std::optional<std::chrono::milliseconds> head_timeout;
};

struct ReplyHead {
    unsigned status = 0;
    std::string reason;
    Headers headers;
    // The announced length of the body, when the reply has one.
    std::optional<std::uint64_t> content_length;
    bool chunked = false;

    const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

class Reply {
public:
    struct Exchange;
    explicit Reply(std::unique_ptr<Exchange> ex);
    Reply(Reply&&) noexcept;
    Reply& operator=(Reply&&) noexcept;
    // Before the body ended: closes the connection.
    ~Reply();

    const ReplyHead& head() const;
    unsigned status() const { return head().status; }
    const std::string* header(std::string_view name) const { return head().header(name); }
    // The header's first value moved out of the head, for a caller that
    // reads it there no more; none when the reply has none.
    std::optional<std::string> take_header(std::string_view name);
    // The address that answered (the last one after redirects), without
    // user name, password, query and fragment.
    const std::string& url() const;

    // The next piece of the body as it arrives; an empty piece at the end
    // (and at every call after it). The text stays valid until the next call.
    boost::asio::awaitable<Expected<std::string_view, ClientError>> next_piece();
    // The same when the bytes already read give it, without a wait (most
    // short bodies arrive with their head); none when it takes a read.
    std::optional<Expected<std::string_view, ClientError>> next_piece_now();
    // The rest of the body in one text; beyond `cap` bytes it fails with
    // BodyTooLarge and closes the connection.
    boost::asio::awaitable<Expected<std::string, ClientError>> read_body(
        std::optional<std::size_t> cap = std::nullopt);
    // True once the whole body was read.
    bool finished() const;
    // The rest of the body is read up to `bytes` at a time instead of the
    // usual 64 KiB: for a large file, far fewer reads, wake-ups and pieces.
    // The connection goes back to the pool with its usual buffer.
    void read_in_pieces_of(std::size_t bytes);
    // Calls off the wait for the body pending now, whichever task on the
    // reply's executor waits: it ends with Cancelled, and the connection
    // closes. Nothing when no read is pending. Call on that executor.
    void cancel_wait();

private:
    std::unique_ptr<Exchange> ex_;
};

// For a reply with a 4xx or 5xx status, the error "status {code} {reason}
// for {address}" (no reason when the server gave none), the address without
// user name, password and query; none for other statuses.
std::optional<CoreError> error_status_of(const Reply& reply);

struct ClientSettings {
    std::chrono::milliseconds connect_timeout{10'000};
    // The longest wait for the server once connected: for the status and
    // headers, then for each next piece of the body (every piece starts the
    // wait anew), and for each write.
    std::chrono::milliseconds read_timeout{600'000};
    // A limit on the whole request, from the start until the body has been
    // read; none by default.
    std::optional<std::chrono::milliseconds> deadline;
    // None: always direct (the loopback client).
    std::optional<ProxyConfig> proxy;
    // Idle connections kept per scheme, host, port and proxy, and how long.
    std::size_t max_idle_per_host = 16;
    std::chrono::milliseconds idle_timeout{90'000};
    // A PEM file of certificates trusted besides the system's.
    std::string extra_ca_file;
    // Fixed addresses for host names, used instead of the name lookup (as
    // curl's --resolve does); names not listed are looked up.
    std::vector<std::pair<std::string, std::string>> resolve;
    std::uint32_t max_header_bytes = 64 * 1024;
    // Redirects of a GET (301, 302, 303, 307, 308 with a Location) followed
    // per request; 0 hands every redirect to the caller as it is.
    unsigned max_redirects = 0;
};

class Client {
public:
    // Fails only when the TLS settings cannot be loaded (a CA file that is
    // missing or not PEM).
    static Expected<Client, ClientError> create(ClientSettings settings = {});

    // Sends the request and waits for the reply's status and headers. Runs
    // on the caller's executor; connections are opened on its io_context.
    boost::asio::awaitable<Expected<Reply, ClientError>> send(Request request) const;

    const ClientSettings& settings() const;
    // Idle connections in the pool now, over all hosts.
    std::size_t idle_connections() const;
    // Closes every idle connection.
    void clear_idle() const;

    struct State;

private:
    explicit Client(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
};

}  // namespace strell_core::http
