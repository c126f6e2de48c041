#include "tests/support/zenoh_router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <openssl/rand.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tests/support/zenoh_wire.hpp"

namespace strell_test_support {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace wire = zenoh_wire;
using asio::ip::tcp;
using boost::system::error_code;
using Bytes = wire::Bytes;

namespace {

std::uint64_t random64() {
    std::uint64_t v = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
    return v;
}

class RouterLink {
public:
    virtual ~RouterLink() = default;
    virtual asio::awaitable<error_code> read(Bytes& out) = 0;
    virtual asio::awaitable<error_code> write(const Bytes& batch) = 0;
    virtual void close() = 0;
};

template <class Stream>
asio::awaitable<error_code> read_prefixed(Stream& s, Bytes& out) {
    error_code ec;
    std::uint8_t len[2];
    co_await asio::async_read(s, asio::buffer(len), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    out.resize(len[0] | (std::size_t(len[1]) << 8));
    co_await asio::async_read(s, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

template <class Stream>
asio::awaitable<error_code> write_prefixed(Stream& s, const Bytes& batch) {
    error_code ec;
    Bytes framed;
    framed.reserve(batch.size() + 2);
    framed.push_back(batch.size() & 0xff);
    framed.push_back((batch.size() >> 8) & 0xff);
    framed.insert(framed.end(), batch.begin(), batch.end());
    co_await asio::async_write(s, asio::buffer(framed), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

class TcpRouterLink final : public RouterLink {
public:
    explicit TcpRouterLink(tcp::socket s) : s_(std::move(s)) {}
    asio::awaitable<error_code> read(Bytes& out) override { co_return co_await read_prefixed(s_, out); }
    asio::awaitable<error_code> write(const Bytes& b) override { co_return co_await write_prefixed(s_, b); }
    void close() override {
        error_code ec;
        s_.shutdown(tcp::socket::shutdown_both, ec);
        s_.close(ec);
    }

private:
    tcp::socket s_;
};

class TlsRouterLink final : public RouterLink {
public:
    TlsRouterLink(tcp::socket s, ssl::context& ctx) : s_(std::move(s), ctx) {}
    ssl::stream<tcp::socket>& stream() { return s_; }
    asio::awaitable<error_code> read(Bytes& out) override { co_return co_await read_prefixed(s_, out); }
    asio::awaitable<error_code> write(const Bytes& b) override { co_return co_await write_prefixed(s_, b); }
    void close() override {
        error_code ec;
        s_.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
        s_.lowest_layer().close(ec);
    }

private:
    ssl::stream<tcp::socket> s_;
};

class WsRouterLink final : public RouterLink {
public:
    explicit WsRouterLink(tcp::socket s) : ws_(std::move(s)) {}
    websocket::stream<beast::tcp_stream>& ws() { return ws_; }
    asio::awaitable<error_code> read(Bytes& out) override {
        error_code ec;
        beast::flat_buffer buf;
        co_await ws_.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ec;
        auto d = buf.cdata();
        auto* p = static_cast<const std::uint8_t*>(d.data());
        out.assign(p, p + d.size());
        co_return ec;
    }
    asio::awaitable<error_code> write(const Bytes& b) override {
        error_code ec;
        ws_.binary(true);
        co_await ws_.async_write(asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }
    void close() override {
        error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

private:
    websocket::stream<beast::tcp_stream> ws_;
};

struct Conn {
    explicit Conn(asio::any_io_executor ex) : wake(ex), keep_alive(ex) {}
    std::unique_ptr<RouterLink> link;
    bool dead = false;
    std::deque<Bytes> queue;
    asio::steady_timer wake;
    asio::steady_timer keep_alive;
    std::uint64_t tx_sn = 0;
    std::uint64_t rx_next = 0;
    Bytes defrag;
    std::uint16_t next_expr = 1;
};

}  // namespace

struct ZenohRouter::Impl {
    asio::io_context ioc;
    ZenohRouterOptions options;
    Bytes zid;
    std::unique_ptr<ssl::context> tls_ctx;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::uint16_t tcp_port = 0, tls_port = 0, ws_port = 0;
    std::vector<std::shared_ptr<Conn>> conns;  // io thread only
    bool silent = false;                       // io thread only
    std::thread thread;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<Put> puts;
    std::vector<std::string> subscriptions;
    std::size_t opened = 0, refused = 0, client_closes = 0, sn_errors = 0, decode_errors = 0;
    std::vector<std::chrono::steady_clock::time_point> keep_alives;

    template <class F>
    void record(F&& f) {
        {
            std::lock_guard lock(mu);
            f();
        }
        cv.notify_all();
    }

    template <class P>
    bool wait(std::chrono::milliseconds limit, P&& pred) const {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, pred);
    }

    void send(const std::shared_ptr<Conn>& c, Bytes batch) {
        if (c->dead) return;
        c->queue.push_back(std::move(batch));
        c->wake.cancel();
    }

    void kill(const std::shared_ptr<Conn>& c) {
        if (c->dead) return;
        c->dead = true;
        c->link->close();
        c->wake.cancel();
        c->keep_alive.cancel();
        std::erase(conns, c);
    }

    std::uint16_t listen(std::uint16_t& port_out) {
        auto a = std::make_unique<tcp::acceptor>(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port_out = a->local_endpoint().port();
        acceptors.push_back(std::move(a));
        return port_out;
    }
};

namespace {

using Impl = ZenohRouter::Impl;

asio::awaitable<void> writer(Impl* r, std::shared_ptr<Conn> c) {
    while (!c->dead) {
        if (c->queue.empty()) {
            error_code ec;
            c->wake.expires_at(asio::steady_timer::time_point::max());
            co_await c->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        Bytes b = std::move(c->queue.front());
        c->queue.pop_front();
        if (co_await c->link->write(b)) {
            r->kill(c);
            co_return;
        }
    }
}

asio::awaitable<void> keep_alive(Impl* r, std::shared_ptr<Conn> c) {
    auto period = std::max(std::chrono::milliseconds(1), r->options.lease / 4);
    while (!c->dead) {
        error_code ec;
        c->keep_alive.expires_after(period);
        co_await c->keep_alive.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (c->dead) co_return;
        if (!r->silent) r->send(c, wire::keep_alive());
    }
}

void check_sn(Impl* r, Conn& c, std::uint64_t sn) {
    if (sn != c.rx_next) r->record([&] { ++r->sn_errors; });
    c.rx_next = (sn + 1) & 0xffffffffu;
}

void record_network(Impl* r, std::span<const std::uint8_t> body) {
    for (auto& m : wire::decode_network(body)) {
        if (auto* p = std::get_if<wire::PushPut>(&m)) {
            r->record([&] { r->puts.push_back({p->suffix, std::string(p->payload.begin(), p->payload.end())}); });
        } else if (auto* s = std::get_if<wire::DeclSubscriber>(&m)) {
            r->record([&] { r->subscriptions.push_back(s->suffix); });
        }
    }
}

asio::awaitable<std::optional<wire::ClientMessage>> read_one(Conn& c) {
    Bytes b;
    if (co_await c.link->read(b)) co_return std::nullopt;
    auto msgs = wire::decode_client_batch(b);
    if (msgs.empty()) co_return std::nullopt;
    co_return std::move(msgs.front());
}

asio::awaitable<void> serve(Impl* r, std::shared_ptr<Conn> c) {
    try {
        // A silent router takes connections but answers nothing, not even INIT.
        while (r->silent) {
            Bytes ignored;
            if (co_await c->link->read(ignored)) {
                c->link->close();
                co_return;
            }
        }
        auto first = co_await read_one(*c);
        auto* syn = first ? std::get_if<wire::InitSyn>(&*first) : nullptr;
        if (!syn) {
            c->link->close();
            co_return;
        }
        const bool auth = r->options.usrpwd.has_value();
        if (auth && !syn->usrpwd) {
            r->record([&] { ++r->refused; });  // before the client can see the refusal
            co_await c->link->write(wire::close(0x02, true));
            c->link->close();
            co_return;
        }
        const std::uint64_t nonce = random64();
        Bytes cookie = wire::vle(random64());
        co_await c->link->write(
            wire::init_ack(r->zid, r->options.batch_size, cookie, auth ? std::optional(nonce) : std::nullopt));

        auto second = co_await read_one(*c);
        auto* open = second ? std::get_if<wire::OpenSyn>(&*second) : nullptr;
        bool ok = open && open->cookie == cookie;
        if (ok && auth)
            ok = open->usrpwd && open->user == r->options.usrpwd->first &&
                 open->hmac == wire::usrpwd_proof(nonce, r->options.usrpwd->second);
        if (!ok) {
            r->record([&] { ++r->refused; });  // before the client can see the refusal
            co_await c->link->write(wire::close(0x02, true));
            c->link->close();
            co_return;
        }
        c->rx_next = open->initial_sn & 0xffffffffu;
        c->tx_sn = random64() & 0xffffffffu;
        co_await c->link->write(wire::open_ack(static_cast<std::uint64_t>(r->options.lease.count()), c->tx_sn, auth));

        r->conns.push_back(c);
        r->record([&] { ++r->opened; });
        asio::co_spawn(r->ioc, writer(r, c), asio::detached);
        asio::co_spawn(r->ioc, keep_alive(r, c), asio::detached);

        Bytes b;
        while (!c->dead) {
            if (co_await c->link->read(b)) break;
            if (r->silent) continue;
            std::vector<wire::ClientMessage> msgs;
            try {
                msgs = wire::decode_client_batch(b);
            } catch (const wire::WireError&) {
                r->record([&] { ++r->decode_errors; });
                continue;
            }
            for (auto& m : msgs) {
                if (std::holds_alternative<wire::KeepAlive>(m)) {
                    r->record([&] { r->keep_alives.push_back(std::chrono::steady_clock::now()); });
                } else if (auto* f = std::get_if<wire::Frame>(&m)) {
                    check_sn(r, *c, f->sn);
                    c->defrag.clear();
                    record_network(r, f->body);
                } else if (auto* g = std::get_if<wire::Fragment>(&m)) {
                    check_sn(r, *c, g->sn);
                    c->defrag.insert(c->defrag.end(), g->payload.begin(), g->payload.end());
                    if (!g->more) {
                        Bytes whole = std::move(c->defrag);
                        c->defrag.clear();
                        record_network(r, whole);
                    }
                } else if (std::holds_alternative<wire::Close>(m)) {
                    r->record([&] { ++r->client_closes; });
                    r->kill(c);
                    co_return;
                }
            }
        }
    } catch (const wire::WireError&) {
        r->record([&] { ++r->decode_errors; });
    }
    r->kill(c);
}

// The TLS or websocket handshake of one accepted connection, then its session.
asio::awaitable<void> start(Impl* r, tcp::socket s, std::string protocol) {
    error_code ec;
    auto c = std::make_shared<Conn>(r->ioc.get_executor());
    if (protocol == "tcp") {
        c->link = std::make_unique<TcpRouterLink>(std::move(s));
    } else if (protocol == "tls") {
        auto link = std::make_unique<TlsRouterLink>(std::move(s), *r->tls_ctx);
        co_await link->stream().async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        c->link = std::move(link);
    } else {
        auto link = std::make_unique<WsRouterLink>(std::move(s));
        co_await link->ws().async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        c->link = std::move(link);
    }
    co_await serve(r, c);
}

asio::awaitable<void> accept_loop(Impl* r, tcp::acceptor* a, std::string protocol) {
    for (;;) {
        error_code ec;
        tcp::socket s = co_await a->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        s.set_option(tcp::no_delay(true), ec);
        asio::co_spawn(r->ioc, start(r, std::move(s), protocol), asio::detached);
    }
}

}  // namespace

ZenohRouter::ZenohRouter(ZenohRouterOptions options) : impl_(std::make_shared<Impl>()) {
    auto& r = *impl_;
    r.options = std::move(options);
    r.zid = Bytes(8);
    RAND_bytes(r.zid.data(), 8);
    r.zid.back() |= 1;
    if (r.options.tcp) {
        r.listen(r.tcp_port);
        asio::co_spawn(r.ioc, accept_loop(&r, r.acceptors.back().get(), "tcp"), asio::detached);
    }
    if (r.options.tls) {
        r.tls_ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
        r.tls_ctx->use_certificate_chain_file(r.options.tls_cert_file);
        r.tls_ctx->use_private_key_file(r.options.tls_key_file, ssl::context::pem);
        r.listen(r.tls_port);
        asio::co_spawn(r.ioc, accept_loop(&r, r.acceptors.back().get(), "tls"), asio::detached);
    }
    if (r.options.ws) {
        r.listen(r.ws_port);
        asio::co_spawn(r.ioc, accept_loop(&r, r.acceptors.back().get(), "ws"), asio::detached);
    }
    r.thread = std::thread([&r] { r.ioc.run(); });
}

ZenohRouter::~ZenohRouter() {
    impl_->ioc.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->conns.clear();
    impl_->acceptors.clear();
}

std::uint16_t ZenohRouter::port(const std::string& protocol) const {
    if (protocol == "tls") return impl_->tls_port;
    if (protocol == "ws") return impl_->ws_port;
    return impl_->tcp_port;
}

std::string ZenohRouter::endpoint(const std::string& protocol, const std::string& host) const {
    return protocol + "/" + host + ":" + std::to_string(port(protocol));
}

std::string ZenohRouter::zid() const {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (auto it = impl_->zid.rbegin(); it != impl_->zid.rend(); ++it) {
        out += hex[*it >> 4];
        out += hex[*it & 0xf];
    }
    return out;
}

std::vector<ZenohRouter::Put> ZenohRouter::puts() const {
    std::lock_guard lock(impl_->mu);
    return impl_->puts;
}
bool ZenohRouter::wait_for_puts(std::size_t n, std::chrono::milliseconds limit) const {
    return impl_->wait(limit, [&] { return impl_->puts.size() >= n; });
}
std::vector<std::string> ZenohRouter::subscriptions() const {
    std::lock_guard lock(impl_->mu);
    return impl_->subscriptions;
}
bool ZenohRouter::wait_for_subscriptions(std::size_t n, std::chrono::milliseconds limit) const {
    return impl_->wait(limit, [&] { return impl_->subscriptions.size() >= n; });
}
std::size_t ZenohRouter::sessions_opened() const {
    std::lock_guard lock(impl_->mu);
    return impl_->opened;
}
bool ZenohRouter::wait_for_sessions(std::size_t n, std::chrono::milliseconds limit) const {
    return impl_->wait(limit, [&] { return impl_->opened >= n; });
}
std::size_t ZenohRouter::sessions_refused() const {
    std::lock_guard lock(impl_->mu);
    return impl_->refused;
}
std::size_t ZenohRouter::sessions_closed_by_client() const {
    std::lock_guard lock(impl_->mu);
    return impl_->client_closes;
}
bool ZenohRouter::wait_for_client_close(std::size_t n, std::chrono::milliseconds limit) const {
    return impl_->wait(limit, [&] { return impl_->client_closes >= n; });
}
std::vector<std::chrono::steady_clock::time_point> ZenohRouter::keep_alives() const {
    std::lock_guard lock(impl_->mu);
    return impl_->keep_alives;
}
std::size_t ZenohRouter::sequence_errors() const {
    std::lock_guard lock(impl_->mu);
    return impl_->sn_errors;
}
std::size_t ZenohRouter::decode_errors() const {
    std::lock_guard lock(impl_->mu);
    return impl_->decode_errors;
}

void ZenohRouter::send_put(const std::string& key, const std::string& payload, KeyForm form) {
    auto impl = impl_;
    asio::post(impl->ioc, [impl, key, payload, form] {
        for (auto& c : impl->conns) {
            if (c->dead) continue;
            auto next = [&] {
                auto sn = c->tx_sn;
                c->tx_sn = (c->tx_sn + 1) & 0xffffffffu;
                return sn;
            };
            switch (form) {
                case KeyForm::Full:
                    impl->send(c, wire::frame(next(), {wire::push_put(0, key, false, payload)}));
                    break;
                case KeyForm::Declared: {
                    auto slash = key.rfind('/');
                    std::string prefix = key.substr(0, slash);
                    std::string suffix = key.substr(slash);
                    std::uint16_t id = c->next_expr++;
                    impl->send(c, wire::frame(next(), {wire::declare_keyexpr(id, prefix)}));
                    impl->send(c, wire::frame(next(), {wire::push_put(id, suffix, true, payload)}));
                    break;
                }
                case KeyForm::Fragmented: {
                    auto pieces = wire::fragments(wire::push_put(0, key, false, payload), c->tx_sn, 200);
                    c->tx_sn = (c->tx_sn + pieces.size()) & 0xffffffffu;
                    for (auto& p : pieces) impl->send(c, std::move(p));
                    break;
                }
            }
        }
    });
}

void ZenohRouter::stop_answering() {
    auto impl = impl_;
    asio::post(impl->ioc, [impl] { impl->silent = true; });
}

void ZenohRouter::resume_answering() {
    auto impl = impl_;
    asio::post(impl->ioc, [impl] { impl->silent = false; });
}

void ZenohRouter::drop_sessions() {
    auto impl = impl_;
    asio::post(impl->ioc, [impl] {
        auto all = impl->conns;
        for (auto& c : all) impl->kill(c);
    });
}

std::optional<TestCertificates> make_test_certificates(const std::string& dir) {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    TestCertificates t{dir + "/ca.crt", dir + "/server.crt", dir + "/server.key"};
    const std::string q = "cd '" + dir + "' && ";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string script = q + "(openssl req -x509" + ec + " -keyout ca.key -out ca.crt -days 2 -subj '/CN=Strell Test CA'" +
                         " && openssl req" + ec + " -keyout server.key -out server.csr -subj '/CN=localhost'" +
                         " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.cnf" +
                         " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial" +
                         " -out server.crt -days 2 -extfile san.cnf) > openssl.log 2>&1";
    if (std::system(script.c_str()) != 0) return std::nullopt;
    return t;
}

}  // namespace strell_test_support
