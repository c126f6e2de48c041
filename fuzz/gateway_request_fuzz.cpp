// What a client sends the gateway on one connection: request heads and
// bodies (any number, keep-alive, chunked or by length), read by the
// gateway's own connection code over loopback, routed, and each inference
// request's body read whole by the gateway's body reader under its limits
// and taken apart as JSON within the ceilings its size allows.
// The connection always ends, with a reply or a refusal.

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

#include "core/json/body.hpp"
#include "core/runtime/spawn.hpp"
#include "core/serve/connection.hpp"
#include "core/serve/context.hpp"
#include "core/serve/request.hpp"
#include "core/serve/slots.hpp"

namespace asio = boost::asio;
namespace serve = strell_core::serve;
namespace runtime = strell_core::runtime;
using asio::ip::tcp;

namespace {

// Answers with the length of the body it read, or the body reader's refusal.
class BodyLength final : public serve::InferenceHandler {
public:
    asio::awaitable<serve::Reply> handle_inference(serve::Request request, serve::RequestContext) override {
        serve::Reply reply;
        if (!request.body) co_return reply;
        auto body = co_await serve::read_request_body(request.headers, *request.body);
        if (!body) {
            reply.status = serve::body_error_status(body.error());
            reply.body = serve::body_error_text(body.error());
        } else {
            // Taken apart as the inference handler does, within its ceilings
            // and counted in the body's share.
            serve::PermitRoom room(body->permit);
            auto parsed = strell_core::json::parse_body(body->bytes, &room);
            reply.body = std::to_string(body->bytes.size()) + (parsed ? " json" : " refused");
        }
        co_return reply;
    }
    asio::awaitable<serve::Reply> handle_transcription(serve::Request request,
                                                       serve::RequestContext context) override {
        serve::Reply reply = co_await handle_inference(std::move(request), std::move(context));
        co_return reply;
    }
};

asio::awaitable<void> send_all(tcp::socket& client, std::string bytes) {
    boost::system::error_code ec;
    co_await asio::async_write(client, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    client.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> drain(tcp::socket& client, bool& closed) {
    std::string sink(16 * 1024, '\0');
    for (;;) {
        boost::system::error_code ec;
        co_await client.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
    closed = true;
}

// The harness's own messages. Under -close_fd_mask libFuzzer points stderr
// at /dev/null, so they go to a copy of it taken at start.
int harness_log = 2;

void harness_say(const std::string& text) {
    const std::string line = "gateway_request harness: " + text + "\n";
    (void)!::write(harness_log, line.data(), line.size());
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

struct Plumbing {
    tcp::socket client;
    tcp::socket server;
};

// One client connection to the acceptor and its server side, or the reason
// there is none. libFuzzer's SIGALRM handler (armed every timeout/2 + 1 s)
// has no SA_RESTART, so an alarm landing while connect() waits out the
// handshake ends it with EINTR; the handshake goes on regardless and leaves
// a connection in the accept queue whose client is gone. So a failure is
// the caller's to retry with a fresh socket, and the server side is the one
// whose peer is this client, never a leftover.
//
// Each connection comes from another loopback address: from one address, the
// connections of a long run that wait out TIME_WAIT use up its ephemeral
// ports within a minute.
std::optional<Plumbing> connect_through(asio::io_context& io, tcp::acceptor& acceptor, std::string& failure) {
    static std::uint32_t connections_made = 0;
    const asio::ip::address_v4 source(0x7F000001u + connections_made++ % 65000u);
    boost::system::error_code ec;
    tcp::socket client(io);
    client.open(tcp::v4(), ec);
    if (!ec) client.bind(tcp::endpoint(source, 0), ec);
    tcp::endpoint from(source, 0);
    if (!ec) {
        const auto bound = client.local_endpoint(ec);
        if (!ec) from = bound;
    }
    if (!ec) client.connect(acceptor.local_endpoint(), ec);
    if (ec) {
        failure = "connect from " + endpoint_text(from) + ": " + ec.message() + " (errno " + std::to_string(ec.value()) + ")";
        return std::nullopt;
    }
    for (;;) {
        tcp::socket server(io);
        acceptor.accept(server, ec);
        if (ec) {
            failure = "accept for " + endpoint_text(from) + ": " + ec.message() + " (errno " + std::to_string(ec.value()) + ")";
            return std::nullopt;
        }
        const auto peer = server.remote_endpoint(ec);
        if (!ec && peer == from) return Plumbing{std::move(client), std::move(server)};
    }
}

constexpr int plumbing_attempts = 5;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Bodies up to 1 MiB, so that inputs reach the limit.
    ::setenv("TARNWICK_MAX_REQUEST_MIB", "1", 1);
    harness_log = ::dup(2);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static asio::io_context io;
    static tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    static const auto context = [] {
        auto c = std::make_shared<serve::GatewayContext>();
        c->inference = std::make_shared<BodyLength>();
        return c;
    }();

    std::optional<Plumbing> plumbing;
    for (int attempt = 1; attempt <= plumbing_attempts && !plumbing; ++attempt) {
        std::string failure;
        plumbing = connect_through(io, acceptor, failure);
        if (!plumbing) harness_say(failure + ", attempt " + std::to_string(attempt) + " of " + std::to_string(plumbing_attempts));
    }
    if (!plumbing) {
        // Not a finding: the gateway never saw this input. Leaving without
        // libFuzzer's exit hooks saves no crash input for it.
        harness_say("error: no loopback connection to fuzz the gateway through");
        std::_Exit(3);
    }
    tcp::socket& client = plumbing->client;
    const auto peer = serve::peer_address_of(client.local_endpoint());
    serve::ServerSettings settings;
    settings.head_time_limit = std::chrono::milliseconds(5000);
    serve::ConnectionSlots connections(1);
    auto slot = connections.admit();

    bool closed = false;
    serve::spawn_connection(std::move(plumbing->server), peer, context, settings, std::move(*slot));
    runtime::spawn(io.get_executor(), "client", send_all(client, std::string(reinterpret_cast<const char*>(data), size)));
    runtime::spawn(io.get_executor(), "reader", drain(client, closed));
    io.restart();
    io.run();
    if (!closed) std::abort();  // the connection was left open
    if (connections.taken() != 0) std::abort();  // its slot was kept
    return 0;
}
