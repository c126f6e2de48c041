// The baseline of the gateway load benches: the smallest HTTP/1.1 server on
// the same libraries and runtime size, answering every request with one
// fixed JSON body over keep-alive connections. It also stands in for a chat
// completions engine: a POST whose body asks for a stream gets an event
// stream of 500 small chunks and [DONE], each chunk in a write of its own.
//
//   static_server PORT

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <iostream>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr int kStreamChunks = 500;

// One event stream of kStreamChunks chat chunks, chunked by hand.
asio::awaitable<bool> stream_chunks(tcp::socket& socket, bool keep_alive) {
    boost::system::error_code ec;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n";
    head += keep_alive ? "\r\n" : "Connection: close\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    const std::string event = "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n";
    char size[16];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", event.size());
    const std::string chunk = std::string(size, static_cast<std::size_t>(n)) + event + "\r\n";
    for (int i = 0; i < kStreamChunks; ++i) {
        co_await asio::async_write(socket, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
    }
    const std::string done = "e\r\ndata: [DONE]\n\n\r\n0\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(done), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

asio::awaitable<void> serve(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
        http::request<http::string_body> req;
        co_await http::async_read(socket, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        if (req.method() == http::verb::post && req.body().find("\"stream\":true") != std::string::npos) {
            const bool more = co_await stream_chunks(socket, req.keep_alive());
            if (!more || !req.keep_alive()) co_return;
            continue;
        }
        http::response<http::string_body> res(http::status::ok, req.version());
        res.set(http::field::content_type, "application/json");
        res.body() = req.method() == http::verb::post
                         ? R"({"choices":[{"message":{"role":"assistant","content":"ok"}}],"usage":{"prompt_tokens":5,"completion_tokens":1}})"
                         : R"({"status":"ok"})";
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !req.keep_alive()) co_return;
    }
}

asio::awaitable<void> listen(tcp::acceptor acceptor) {
    for (;;) {
        tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), asio::use_awaitable);
        socket.set_option(tcp::no_delay(true));
        // Detached: a bench tool outside the agent, no task logging needed.
        asio::co_spawn(socket.get_executor(), serve(std::move(socket)), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: static_server PORT\n";
        return 2;
    }
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                             static_cast<unsigned short>(std::atoi(argv[1]))));
    asio::co_spawn(io, listen(std::move(acceptor)), asio::detached);
    const unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : workers) t.join();
    return 0;
}
