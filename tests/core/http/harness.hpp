#pragma once
// Drives the HTTP client from tests: a runtime to run its coroutines on, and
// small helpers that send one request and collect what came back.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>
#include <vector>

#include "core/http/client.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/http_stand_in.hpp"

namespace strell_core::http::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The whole exchange of one request: the head and body, or the error.
struct Fetched {
    unsigned status = 0;
    Headers headers;
    std::string body;
    std::optional<ClientError> error;

    const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

inline asio::awaitable<Fetched> fetch_on(Client client, Request request) {
    Fetched out;
    auto reply = co_await client.send(std::move(request));
    if (!reply) {
        out.error = reply.error();
        co_return out;
    }
    out.status = reply->status();
    out.headers = reply->head().headers;
    auto body = co_await reply->read_body();
    if (body) out.body = std::move(*body);
    else out.error = body.error();
    co_return out;
}

inline Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

inline Request post(std::string url, std::string body) {
    Request r;
    r.method = Method::Post;
    r.url = std::move(url);
    r.body = std::move(body);
    return r;
}

class HttpClientTest : public ::testing::Test {
protected:
    runtime::Runtime rt;

    template <class T>
    T run(asio::awaitable<T> a) {
        return rt.block_on(std::move(a));
    }

    static Client make_client(ClientSettings settings = {}) {
        auto c = Client::create(std::move(settings));
        if (!c) throw std::runtime_error(c.error().text());
        return std::move(*c);
    }

    Fetched fetch(const Client& client, Request request) { return run(fetch_on(client, std::move(request))); }
};

// A plain stand-in server and a client with the default settings.
class StandInClientTest : public HttpClientTest {
protected:
    strell_test_support::HttpStandIn server;
    Client client = make_client();
    std::string url(std::string_view path) const { return server.base_url() + std::string(path); }
};

}  // namespace strell_core::http::test
