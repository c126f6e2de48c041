// What a client sends the gateway on one connection: request heads and
// bodies (any number, keep-alive, chunked or by length), read by the
// gateway's own connection code over loopback, routed, and each inference
// request's body read whole by the gateway's body reader under its limits.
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
#include <string>

#include "core/runtime/semaphore.hpp"
#include "core/runtime/spawn.hpp"
#include "core/serve/connection.hpp"
#include "core/serve/context.hpp"
#include "core/serve/request.hpp"

namespace asio = boost::asio;
namespace serve = strell_core::serve;
namespace runtime = strell_core::runtime;
using asio::ip::tcp;

namespace {

// Answers with the length of the body it read, or the body reader's refusal.
class BodyLength final : public serve::InferenceHandler {
public:
    asio::awaitable<serve::Reply> handle_inference(serve::Request request, const serve::RequestContext&) override {
        serve::Reply reply;
        if (!request.body) co_return reply;
        auto body = co_await serve::read_request_body(request.headers, *request.body);
        if (!body) {
            reply.status = serve::body_error_status(body.error());
            reply.body = serve::body_error_text(body.error());
        } else {
            reply.body = std::to_string(body->bytes.size());
        }
        co_return reply;
    }
    asio::awaitable<serve::Reply> handle_transcription(serve::Request request,
                                                       const serve::RequestContext& context) override {
        serve::Reply reply = co_await handle_inference(std::move(request), context);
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Bodies up to 1 MiB, so that inputs reach the limit.
    ::setenv("TARNWICK_MAX_REQUEST_MIB", "1", 1);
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

    // Each connection comes from another loopback address. From one address,
    // the connections of a long run that wait out TIME_WAIT use up its
    // ephemeral ports within a minute, and connect then fails.
    static std::uint32_t connections_made = 0;
    const asio::ip::address_v4 source(0x7F000001u + connections_made++ % 65000u);
    tcp::socket client(io, tcp::endpoint(source, 0));
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    const auto peer = serve::peer_address_of(client.local_endpoint());
    serve::ServerSettings settings;
    settings.head_time_limit = std::chrono::milliseconds(5000);
    runtime::Semaphore connections(1);
    auto permit = connections.try_acquire();

    bool closed = false;
    runtime::spawn(io.get_executor(), "connection",
                   serve::serve_connection(std::move(server), peer, context, settings, std::move(*permit)));
    runtime::spawn(io.get_executor(), "client", send_all(client, std::string(reinterpret_cast<const char*>(data), size)));
    runtime::spawn(io.get_executor(), "reader", drain(client, closed));
    io.restart();
    io.run();
    if (!closed) std::abort();  // the connection was left open
    if (connections.available() != 1) std::abort();  // its permit was kept
    return 0;
}
