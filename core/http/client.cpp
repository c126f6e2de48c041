#include "core/http/client.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "core/base/text.hpp"
#include "core/http/address.hpp"
#include "core/http/client_pool.hpp"
#include "core/http/client_reply.hpp"
#include "core/http/client_request.hpp"
#include "core/http/client_timing.hpp"
#include "core/http/connection.hpp"
#include "core/http/sockets.hpp"
#include "core/http/wire.hpp"
#include "core/runtime/ready.hpp"
#include "core/runtime/recycled_frames.hpp"

namespace strell_core::http {
namespace {
using Sent = Expected<Reply, ClientError>;
}  // namespace
}  // namespace strell_core::http

// The exchange's frame (about 3 KiB) serves the thread's next request.
STRELL_RECYCLED_FRAMES(strell_core::http::Sent, std::shared_ptr<strell_core::http::Client::State>,
                       strell_core::http::Request, strell_core::http::detail::Timing);

namespace strell_core::http {

namespace asio = boost::asio;
using detail::Clock;
using detail::Connection;
using detail::Timing;

// What the copies of one Client share: its settings, the proxies they name,
// the TLS context and the pool.
struct Client::State {
    explicit State(ClientSettings s)
        : settings(std::move(s)),
          pool(std::make_shared<detail::ConnectionPool>(settings.max_idle_per_host, settings.idle_timeout)) {}

    ClientSettings settings;
    std::vector<std::pair<const ProxySetting*, Expected<ProxyAddress, std::string>>> proxies;

    ~State() {
        if (tls_loader.joinable()) tls_loader.join();
    }

    // Loading certificates can take tens of milliseconds of work (a bundle
    // is parsed whole). It is done once, on a thread of its own, and the
    // requests that need the context meanwhile look again every few
    // milliseconds, so that the thread they run on goes on with other work.
    std::mutex tls_mu;
    std::shared_ptr<detail::TlsContext> tls;
    std::string tls_error;
    std::thread tls_loader;

    // Replies being read hold it too: a connection goes back when its body
    // ends, whether or not the client is still there.
    std::shared_ptr<detail::ConnectionPool> pool;

    // Makes the context on the calling thread.
    void load_tls() {
        auto made = detail::TlsContext::create(settings.extra_ca_file);
        std::lock_guard<std::mutex> lock(tls_mu);
        if (made) tls = *made;
        else tls_error = made.error().empty() ? "cannot make the TLS context" : made.error();
    }

    // The context or why it couldn't be made; nothing while it is being
    // made (the first call starts that).
    std::optional<Expected<std::shared_ptr<detail::TlsContext>, std::string>> tls_context() {
        std::lock_guard<std::mutex> lock(tls_mu);
        if (tls) return tls;
        if (!tls_error.empty()) return unexpected(tls_error);
        if (!tls_loader.joinable()) tls_loader = std::thread([this] { load_tls(); });
        return std::nullopt;
    }

    const Expected<ProxyAddress, std::string>& proxy_address(const ProxySetting* s) const {
        for (const auto& [setting, address] : proxies)
            if (setting == s) return address;
        // Every setting proxy_for can give was parsed when the client was made.
        std::abort();
    }
};

Expected<Client, ClientError> Client::create(ClientSettings settings) {
    auto st = std::make_shared<State>(std::move(settings));
    if (st->settings.proxy) {
        for (const auto* s : {&st->settings.proxy->https, &st->settings.proxy->http, &st->settings.proxy->all})
            if (*s) st->proxies.emplace_back(&**s, parse_proxy_address((*s)->value));
    }
    // A file of extra certificates is read at once, so that a bad one is
    // this call's error.
    if (!st->settings.extra_ca_file.empty()) {
        st->load_tls();
        if (!st->tls) return unexpected(ClientError{ClientErrorKind::Tls, st->tls_error, "", {}});
    }
    return Client(std::move(st));
}

const ClientSettings& Client::settings() const { return st_->settings; }

std::size_t Client::idle_connections() const { return st_->pool->idle_count(); }

void Client::clear_idle() const { st_->pool->clear(); }

namespace {

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Scheme, host and port: where a request goes.
std::string origin_of(const Target& t) { return t.scheme + "://" + t.host + ":" + std::to_string(t.port); }

ClientError redirect_error(std::string detail, const std::string& url) {
    return ClientError{ClientErrorKind::Redirect, std::move(detail), url, {}};
}

// The address taken apart. A client sends to the same few addresses over and
// over, so each thread keeps the last one it took apart.
Expected<std::shared_ptr<const Target>, std::string> target_of(const std::string& url) {
    thread_local std::string last_url;
    thread_local std::shared_ptr<const Target> last;
    if (last && last_url == url) return last;
    auto parsed = parse_target(url);
    if (!parsed) return unexpected(std::move(parsed.error()));
    last = std::make_shared<const Target>(std::move(*parsed));
    last_url = url;
    return last;
}

// The proxy the settings send this target through, if any.
Expected<std::optional<ProxyAddress>, ClientError> proxy_of(const Client::State& st, const Target& target) {
    const ClientSettings& cfg = st.settings;
    const ProxySetting* use = cfg.proxy ? proxy_for(*cfg.proxy, target.scheme, target.host, target.port) : nullptr;
    if (!use) return std::optional<ProxyAddress>();
    const auto& address = st.proxy_address(use);
    if (!address) {
        return unexpected(ClientError{ClientErrorKind::InvalidRequest,
                                      "the proxy in " + use->variable + " can't be used: " + address.error(),
                                      target.redacted, {}});
    }
    return std::optional<ProxyAddress>(*address);
}

// How a new connection is opened: within the connect limit, or the
// request's or the reply head's when one ends sooner (then `by_head`).
struct Opening {
    detail::OpenPlan plan;
    bool by_head = false;
};

Opening open_plan(const ClientSettings& cfg, const Target& target, const std::optional<ProxyAddress>& proxy,
                  std::shared_ptr<detail::TlsContext> tls, const Timing& timing) {
    Opening o;
    detail::OpenPlan& plan = o.plan;
    plan.target = target;
    plan.proxy = proxy;
    plan.tls = std::move(tls);
    plan.resolve = &cfg.resolve;
    plan.max_header_bytes = cfg.max_header_bytes;
    plan.deadline = Clock::now() + cfg.connect_timeout;
    plan.limit = cfg.connect_timeout;
    if (timing.end && *timing.end < plan.deadline) {
        plan.deadline = *timing.end;
        plan.limit_name = "request";
        plan.limit = timing.end_limit;
    }
    if (timing.head_end && *timing.head_end < plan.deadline) {
        plan.deadline = *timing.head_end;
        plan.limit_name = "reply head";
        plan.limit = timing.head_limit;
        o.by_head = true;
    }
    return o;
}

// Whether the reply sends the request on: true with `request` readied for
// the next hop, false when the reply is the answer.
Expected<bool, ClientError> follow_redirect(Request& request, const Reply& reply, const Target& target, unsigned hops,
                                            const ClientSettings& cfg) {
    const std::string& url = target.redacted;
    const bool follow = cfg.max_redirects > 0 && request.method == Method::Get &&
                        !std::holds_alternative<StreamBody>(request.body) && is_redirect(reply.status()) &&
                        reply.header("location") != nullptr;
    if (!follow) return false;
    if (hops >= cfg.max_redirects)
        return unexpected(redirect_error("more than " + std::to_string(cfg.max_redirects) + " redirects", url));
    auto next_url = resolve_reference(request.url, *reply.header("location"));
    if (!next_url) return unexpected(redirect_error("the Location " + next_url.error(), url));
    auto next = parse_target(*next_url);
    if (!next) return unexpected(redirect_error("the Location can't be followed: " + next.error(), url));
    if (target.tls && !next->tls)
        return unexpected(redirect_error("a redirect from https to http is refused (to " + next->redacted + ")", url));
    if (origin_of(*next) != origin_of(target))
        std::erase_if(request.headers, [](const auto& h) { return text::iequals_ascii(h.first, "authorization"); });
    request.url = std::move(*next_url);
    return true;
}

// The request and its reply's head, following redirects as the settings
// allow; one frame for the whole exchange.
asio::awaitable<Expected<Reply, ClientError>> send_and_follow(std::shared_ptr<Client::State> st, Request request,
                                                              Timing timing) {
    const ClientSettings& cfg = st->settings;
    auto ex = co_await asio::this_coro::executor;
    asio::execution_context* ctx = &asio::query(ex, asio::execution::context);
    st->pool->revive(ctx);
    for (unsigned hops = 0;; ++hops) {
        auto parsed = target_of(request.url);
        if (!parsed) {
            ClientError e{ClientErrorKind::InvalidRequest, parsed.error(), redacted_url(request.url), {}};
            co_return unexpected(std::move(e));
        }
        const std::shared_ptr<const Target> held = std::move(*parsed);
        const Target& target = *held;
        const std::string& url = target.redacted;

        auto proxied = proxy_of(*st, target);
        if (!proxied) co_return unexpected(std::move(proxied.error()));
        const std::optional<ProxyAddress> proxy = std::move(*proxied);
        std::shared_ptr<detail::TlsContext> tls;
        if (target.tls) {
            auto made = st->tls_context();
            if (!made) {
                asio::steady_timer wait(ex);
                while (!(made = st->tls_context())) {
                    wait.expires_after(std::chrono::milliseconds(2));
                    boost::system::error_code ec;
                    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) co_return unexpected(ClientError{ClientErrorKind::Cancelled, "", url, ec});
                }
            }
            if (!*made) {
                ClientError e{ClientErrorKind::Tls, made->error(), url, {}};
                co_return unexpected(std::move(e));
            }
            tls = **made;
        }

        std::optional<std::string> proxied_name;
        if (proxy) proxied_name = target.pool_name + proxy->text;
        const detail::PoolPlace place = Reply::Exchange::place_of(ctx, proxied_name, target);
        const bool head_request = request.method == Method::Head;

        std::unique_ptr<Connection> conn;
        for (int attempt = 0;; ++attempt) {
            conn = attempt == 0 ? st->pool->take(place) : nullptr;
            const bool reused = conn != nullptr;
            if (!conn) {
                auto [plan, by_head] = open_plan(cfg, target, proxy, tls, timing);
                auto opened = co_await detail::open_connection(std::move(plan));
                if (!opened) {
                    ClientError e = std::move(opened.error());
                    e.head_limit = by_head && e.kind == ClientErrorKind::Timeout;
                    co_return unexpected(std::move(e));
                }
                conn = std::make_unique<Connection>(std::move(*opened));
            }
            std::string& head = conn->head;
            detail::request_head(head, request, target, proxy);
            std::size_t taken = 0;
            // The written outcome initialises a local of its own: GCC 12 frees
            // a class-type result awaited inside a conditional expression
            // twice.
            std::optional<detail::SendOutcome> now = detail::write_request_now(*conn, head, request.body, taken);
            if (!now) {
                detail::SendOutcome written = co_await detail::write_request(*conn, head, request.body, timing, url, taken);
                now.emplace(std::move(written));
            }
            detail::SendOutcome& sent = *now;
            if (!sent.error) break;
            // A pooled connection that broke before it took one byte carried
            // nothing to the server: the request may go once more, on a fresh
            // connection. Anything else may have reached the server and is not
            // sent again.
            if (reused && attempt == 0 && sent.first_write == 0 &&
                sent.error->kind == ClientErrorKind::ResetBeforeStatus)
                continue;
            co_return unexpected(std::move(*sent.error));
        }

        detail::ReplyParser parser(cfg.max_header_bytes);
        if (head_request) parser.skip_body();
        auto failed = co_await detail::read_reply_head(*conn, parser, timing, url, head_request);
        if (failed) co_return unexpected(std::move(*failed));
        // The head's limit ends with the head: each read of the body arms its own.
        conn->io->disarm();

        const bool reuse = !detail::asks_to_close(request.headers);
        Timing body_timing = timing;
        body_timing.head_phase = false;
        auto exchange = std::make_unique<Reply::Exchange>(st->pool, held, ctx, std::move(proxied_name), std::move(conn),
                                                          std::move(parser), body_timing, reuse);
        if (exchange->parser.done()) {
            // No body (HEAD, 204, 304, an empty length): the connection is free now.
            exchange->ended = true;
            exchange->release();
        }
        Reply reply(std::move(exchange));
        auto followed = follow_redirect(request, reply, target, hops, cfg);
        if (!followed) co_return unexpected(std::move(followed.error()));
        if (!*followed) co_return std::move(reply);
    }
}

static_assert(runtime::frames_recycled(&send_and_follow));

}  // namespace

// Not a coroutine: the request is checked and its time limits start when
// this is called; the exchange runs in one frame of its own.
asio::awaitable<Expected<Reply, ClientError>> Client::send(Request request) const {
    const ClientSettings& cfg = st_->settings;
    const Clock::time_point start = Clock::now();

    if (auto problem = detail::header_problem(request.headers)) {
        ClientError e{ClientErrorKind::InvalidRequest, std::move(*problem), redacted_url(request.url), {}};
        return runtime::ready(Expected<Reply, ClientError>(unexpected(std::move(e))));
    }
    Timing timing;
    timing.read_timeout = request.read_timeout.value_or(cfg.read_timeout);
    if (auto limit = request.deadline ? request.deadline : cfg.deadline) {
        timing.end = start + *limit;
        timing.end_limit = *limit;
    }
    if (request.head_timeout) {
        timing.head_end = start + *request.head_timeout;
        timing.head_limit = *request.head_timeout;
    }
    return send_and_follow(st_, std::move(request), timing);
}

}  // namespace strell_core::http
