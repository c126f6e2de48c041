#include "core/transport/zenoh/session.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/rand.h>

#include <deque>
#include <map>
#include <mutex>

#include "core/log/log.hpp"
#include "core/transport/zenoh/codec.hpp"
#include "core/transport/zenoh/keyexpr.hpp"
#include "core/transport/zenoh/link.hpp"

namespace strell_core::transport::zenoh {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {
constexpr const char* kTarget = "strell_core::transport::zenoh";

std::uint64_t random_u64() {
    std::uint64_t v = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
    return v;
}

Bytes random_zid() {
    Bytes zid(16);
    RAND_bytes(zid.data(), static_cast<int>(zid.size()));
    if (zid.back() == 0) zid.back() = 1;  // the id's size is its length without trailing zero bytes
    return zid;
}

std::string reason_text(std::uint8_t reason) {
    switch (reason) {
        case close_reason::kGeneric: return "generic";
        case close_reason::kUnsupported: return "unsupported";
        case close_reason::kInvalid: return "invalid";
        case close_reason::kMaxSessions: return "max sessions";
        case close_reason::kMaxLinks: return "max links";
        case close_reason::kExpired: return "expired";
        default: return "reason " + std::to_string(reason);
    }
}

std::vector<std::string_view> chunks(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (true) {
        auto slash = s.find('/', pos);
        out.push_back(s.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return out;
}

bool chunks_match(const std::vector<std::string_view>& pattern, std::size_t i,
                  const std::vector<std::string_view>& key, std::size_t j) {
    if (i == pattern.size()) return j == key.size();
    if (pattern[i] == "**") return chunks_match(pattern, i + 1, key, j) || (j < key.size() && chunks_match(pattern, i, key, j + 1));
    if (j == key.size()) return false;
    if (pattern[i] == "*" || pattern[i] == key[j]) return chunks_match(pattern, i + 1, key, j + 1);
    return false;
}

// Whether a subscription's key expression covers a sample's key ("*" is one
// chunk, "**" any number of chunks).
bool key_matches(std::string_view pattern, std::string_view key) {
    if (pattern == key) return true;
    return chunks_match(chunks(pattern), 0, chunks(key), 0);
}

}  // namespace

namespace detail {

using SampleChannel = asio::experimental::concurrent_channel<void(error_code, Sample)>;

struct SubscriberState {
    SubscriberState(asio::any_io_executor ex, std::string k, std::uint32_t i, std::size_t capacity)
        : key(std::move(k)), id(i), channel(ex, capacity) {}
    std::string key;
    std::uint32_t id;
    SampleChannel channel;
};

// One established link and what the protocol keeps for it.
struct LinkState {
    explicit LinkState(asio::any_io_executor ex) : wake(ex), tick(ex), flush(ex) {}

    std::unique_ptr<Link> link;
    bool dead = false;
    Bytes router_zid;
    std::size_t batch_size = kDefaultBatchSize;
    std::uint64_t mask = 0xffffffffu;
    std::uint64_t tx_sn = 0;
    std::uint64_t rx_next = 0;
    std::chrono::milliseconds router_lease{10000};
    Clock::time_point last_rx = Clock::now();
    Clock::time_point last_tx = Clock::now();
    std::deque<Bytes> queue;
    bool close_after_flush = false;
    asio::steady_timer wake;   // parks the writer while the queue is empty
    asio::steady_timer tick;   // keep-alive and lease checks
    asio::steady_timer flush;  // close() waits on it; the writer cancels it when done
    Bytes defrag;
    std::map<std::uint16_t, std::string> router_exprs;
};

class SessionCore : public std::enable_shared_from_this<SessionCore> {
public:
    SessionCore(asio::any_io_executor ex, SessionConfig cfg, SessionSettings s)
        : strand(asio::make_strand(ex)), config(std::move(cfg)), settings(std::move(s)), zid(random_zid()),
          reconnect_timer(strand) {}

    asio::strand<asio::any_io_executor> strand;
    SessionConfig config;
    SessionSettings settings;
    Bytes zid;

    // Strand only.
    std::shared_ptr<LinkState> active;
    bool closed = false;
    bool reconnecting = false;
    std::vector<std::shared_ptr<SubscriberState>> subscribers;
    std::uint32_t next_subscriber_id = 1;
    asio::steady_timer reconnect_timer;

    // Read from any thread.
    mutable std::mutex routers_mu;
    std::vector<std::string> routers;

    void set_routers(std::vector<std::string> r) {
        std::lock_guard lock(routers_mu);
        routers = std::move(r);
    }
};

}  // namespace detail

using detail::LinkState;
using detail::SessionCore;
using detail::SubscriberState;
using CorePtr = std::shared_ptr<SessionCore>;
using LinkPtr = std::shared_ptr<LinkState>;

namespace {

asio::awaitable<void> reconnect_loop(CorePtr core);

void enqueue(const LinkPtr& ls, Bytes batch) {
    ls->queue.push_back(std::move(batch));
    ls->last_tx = Clock::now();
    ls->wake.cancel();
}

// Puts one network message on the link: in one frame when it fits the batch,
// else as fragments. Sequence numbers are taken here, in queue order.
void enqueue_network(const LinkPtr& ls, const NetworkMessage& msg) {
    Writer body;
    encode(body, msg);
    const std::size_t header = 1 + encode_vle(ls->tx_sn).size();
    if (header + body.size() <= ls->batch_size) {
        Writer w;
        encode_frame_header(w, true, ls->tx_sn);
        w.raw(body.bytes());
        ls->tx_sn = (ls->tx_sn + 1) & ls->mask;
        enqueue(ls, w.take());
        return;
    }
    auto batches = fragment_batches(body.bytes(), true, ls->tx_sn, ls->mask, ls->batch_size);
    ls->tx_sn = (ls->tx_sn + batches.size()) & ls->mask;
    for (auto& b : batches) enqueue(ls, std::move(b));
}

void declare_subscriber(const LinkPtr& ls, const SubscriberState& sub) {
    Declare d;
    d.body = DeclareSubscriber{sub.id, WireExpr{0, sub.key, false}};
    enqueue_network(ls, d);
}

void fail_link(const CorePtr& core, const LinkPtr& ls, const std::string& why) {
    if (ls->dead) return;
    ls->dead = true;
    ls->link->close();
    ls->wake.cancel();
    ls->tick.cancel();
    ls->flush.cancel();
    ls->queue.clear();
    if (core->active != ls) return;
    core->active.reset();
    core->set_routers({});
    if (core->closed) return;
    LOG_INFO(kTarget, "zenoh link lost", {"reason", why});
    if (!core->reconnecting) {
        core->reconnecting = true;
        asio::co_spawn(core->strand, reconnect_loop(core), asio::detached);
    }
}

std::optional<std::string> resolve(const LinkState& ls, const WireExpr& k) {
    if (k.scope == 0) return k.suffix;
    if (!k.sender_mapping) return std::nullopt;  // this side declares no expressions
    auto it = ls.router_exprs.find(k.scope);
    if (it == ls.router_exprs.end()) return std::nullopt;
    return it->second + k.suffix;
}

asio::awaitable<void> deliver(CorePtr core, LinkPtr ls, const NetworkMessage& msg) {
    if (const auto* d = std::get_if<Declare>(&msg)) {
        if (const auto* k = std::get_if<DeclareKeyExpr>(&d->body)) {
            if (auto full = resolve(*ls, k->key)) ls->router_exprs[k->id] = *full;
        } else if (const auto* u = std::get_if<UndeclareKeyExpr>(&d->body)) {
            ls->router_exprs.erase(u->id);
        }
        co_return;
    }
    const auto& push = std::get<Push>(msg);
    if (push.del) co_return;
    auto key = resolve(*ls, push.key);
    if (!key) {
        LOG_DEBUG(kTarget, "sample with an undeclared key expression dropped", {"scope", unsigned(push.key.scope)});
        co_return;
    }
    // A copy: subscribe() may add to the list while a full queue holds us here.
    const auto subscribers = core->subscribers;
    for (const auto& sub : subscribers) {
        if (!key_matches(sub->key, *key)) continue;
        Sample s{*key, std::string(push.payload.begin(), push.payload.end())};
        if (sub->channel.try_send(error_code{}, s)) continue;
        if (!sub->channel.is_open()) continue;
        error_code ec;
        co_await sub->channel.async_send(error_code{}, std::move(s), asio::redirect_error(asio::use_awaitable, ec));
    }
}

// Accepts a sequence number on the reliable channel: true when it is the next
// one or later (a gap abandons a message being reassembled), false for an old
// or repeated one.
bool accept_sn(LinkState& ls, std::uint64_t sn) {
    std::uint64_t ahead = (sn - ls.rx_next) & ls.mask;
    if (ahead > ls.mask / 2) return false;
    if (ahead != 0) {
        ls.defrag.clear();
    }
    ls.rx_next = (sn + 1) & ls.mask;
    return true;
}

asio::awaitable<void> handle_messages(CorePtr core, LinkPtr ls, std::vector<NetworkMessage> messages) {
    for (const auto& m : messages) {
        if (ls->dead) co_return;
        co_await deliver(core, ls, m);
    }
}

asio::awaitable<void> reader(CorePtr core, LinkPtr ls) {
    Bytes batch;
    while (!ls->dead) {
        error_code ec = co_await ls->link->receive(batch);
        if (ls->dead) co_return;
        if (ec) {
            fail_link(core, ls, "receive failed: " + ec.message());
            co_return;
        }
        ls->last_rx = Clock::now();
        auto decoded = decode_batch(batch);
        for (auto& msg : decoded.messages) {
            if (ls->dead) co_return;
            if (auto* f = std::get_if<Frame>(&msg)) {
                if (!accept_sn(*ls, f->sn)) continue;
                ls->defrag.clear();
                if (f->unknown_message)
                    LOG_DEBUG(kTarget, "rest of a frame skipped", {"message id", unsigned(*f->unknown_message)});
                co_await handle_messages(core, ls, std::move(f->messages));
            } else if (auto* g = std::get_if<Fragment>(&msg)) {
                if (!accept_sn(*ls, g->sn)) continue;
                ls->defrag.insert(ls->defrag.end(), g->payload.begin(), g->payload.end());
                if (ls->defrag.size() > core->settings.max_message_size) {
                    LOG_DEBUG(kTarget, "fragmented message too large; dropped");
                    ls->defrag.clear();
                    continue;
                }
                if (g->more) continue;
                std::vector<NetworkMessage> whole;
                std::optional<std::uint8_t> unknown;
                std::string error;
                Bytes bytes = std::move(ls->defrag);
                ls->defrag.clear();
                if (!decode_network_messages(bytes, whole, unknown, error)) {
                    LOG_DEBUG(kTarget, "malformed reassembled message dropped", {"error", error});
                    continue;
                }
                co_await handle_messages(core, ls, std::move(whole));
            } else if (auto* c = std::get_if<Close>(&msg)) {
                fail_link(core, ls, "closed by the router (" + reason_text(c->reason) + ")");
                co_return;
            }
            // Keep-alives only refresh last_rx; handshake messages are not expected here.
        }
        if (!decoded.error.empty()) {
            fail_link(core, ls, "malformed batch from the router: " + decoded.error);
            co_return;
        }
    }
}

asio::awaitable<void> writer(CorePtr core, LinkPtr ls) {
    while (!ls->dead) {
        if (ls->queue.empty()) {
            if (ls->close_after_flush) {
                ls->flush.cancel();
                co_return;
            }
            error_code ec;
            ls->wake.expires_at(Clock::time_point::max());
            co_await ls->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        Bytes batch = std::move(ls->queue.front());
        ls->queue.pop_front();
        error_code ec = co_await ls->link->send(batch);
        if (ls->dead) co_return;
        if (ec) {
            fail_link(core, ls, "send failed: " + ec.message());
            co_return;
        }
    }
}

asio::awaitable<void> ticker(CorePtr core, LinkPtr ls) {
    const int divisor = std::max(1, core->settings.keep_alive_divisor);
    const auto keep_alive = std::max(std::chrono::milliseconds(1), core->settings.lease / divisor);
    const auto check = std::max(std::chrono::milliseconds(1), ls->router_lease / divisor);
    const auto period = std::min(keep_alive, check);
    while (!ls->dead) {
        error_code ec;
        ls->tick.expires_after(period);
        co_await ls->tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ls->dead) co_return;
        const auto now = Clock::now();
        if (now - ls->last_rx > ls->router_lease) {
            fail_link(core, ls, "the router's lease expired");
            co_return;
        }
        if (now - ls->last_tx >= keep_alive) {
            Writer w;
            encode(w, KeepAlive{});
            enqueue(ls, w.take());
        }
    }
}

// Bounds one endpoint's connect and handshake: when the timer fires it cancels
// the connect still under way, or closes the link, which ends any wait on it.
struct OpenGuard {
    explicit OpenGuard(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    asio::cancellation_signal connecting;
    bool connect_pending = false;
    Link* link = nullptr;
    bool fired = false;
};

asio::awaitable<std::optional<LinkResult>> boxed_connect(asio::any_io_executor ex, Endpoint ep, LinkOptions options) {
    co_return std::optional<LinkResult>(co_await connect_link(ex, ep, options));
}

asio::awaitable<void> guard_open(std::shared_ptr<OpenGuard> g) {
    error_code ec;
    co_await g->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    g->fired = true;
    if (g->connect_pending) g->connecting.emit(asio::cancellation_type::terminal);
    if (g->link) g->link->close();
}

// Receives the next handshake message, or the reason there is none.
asio::awaitable<Expected<TransportMessage, std::string>> receive_handshake(LinkState& ls, const OpenGuard& g,
                                                                          const std::string& ep,
                                                                          std::chrono::milliseconds limit) {
    Bytes batch;
    error_code ec = co_await ls.link->receive(batch);
    if (g.fired) co_return unexpected(ep + ": no answer from the router within " + std::to_string(limit.count()) + " ms");
    if (ec) co_return unexpected(ep + ": " + ec.message());
    auto decoded = decode_batch(batch);
    if (!decoded.error.empty() || decoded.messages.empty())
        co_return unexpected(ep + ": malformed handshake message" +
                             (decoded.error.empty() ? std::string() : ": " + decoded.error));
    if (auto* c = std::get_if<Close>(&decoded.messages.front()))
        co_return unexpected(ep + ": the router refused the session (" + reason_text(c->reason) + ")");
    co_return std::move(decoded.messages.front());
}

asio::awaitable<Expected<LinkPtr, std::string>> handshake(CorePtr core, Endpoint ep) {
    const auto& s = core->settings;
    auto guard = std::make_shared<OpenGuard>(core->strand);
    guard->timer.expires_after(s.open_timeout);
    asio::co_spawn(core->strand, guard_open(guard), asio::detached);
    struct Disarm {
        std::shared_ptr<OpenGuard> g;
        ~Disarm() {
            g->link = nullptr;
            g->timer.cancel();
        }
    } disarm{guard};

    LinkOptions options;
    options.tls_root_ca_file = s.tls_root_ca_file;
    guard->connect_pending = true;
    std::optional<LinkResult> boxed;
    try {
        boxed = co_await asio::co_spawn(core->strand, boxed_connect(core->strand, ep, options),
                                        asio::bind_cancellation_slot(guard->connecting.slot(), asio::use_awaitable));
    } catch (const std::exception& e) {  // a cancelled connect may end by throwing
        boxed = LinkResult(unexpected(ep.text + ": " + e.what()));
    }
    guard->connect_pending = false;
    if (guard->fired)
        co_return unexpected(ep.text + ": no connection within " + std::to_string(s.open_timeout.count()) + " ms");
    auto connected = std::move(*boxed);
    if (!connected) co_return unexpected(connected.error());
    auto ls = std::make_shared<LinkState>(core->strand);
    ls->link = std::move(*connected);
    guard->link = ls->link.get();

    InitSyn syn;
    syn.zid = core->zid;
    syn.batch_size = s.batch_size;
    syn.usrpwd = core->config.usrpwd.has_value();
    Writer w;
    encode(w, syn);
    if (auto ec = co_await ls->link->send(w.bytes()); ec) co_return unexpected(ep.text + ": " + ec.message());

    auto first = co_await receive_handshake(*ls, *guard, ep.text, s.open_timeout);
    if (!first) co_return unexpected(first.error());
    auto* ack = std::get_if<InitAck>(&*first);
    if (!ack) co_return unexpected(ep.text + ": expected INIT from the router");
    if (ack->version != kProtocolVersion)
        co_return unexpected(ep.text + ": the router speaks protocol version " + std::to_string(ack->version));
    if (core->config.usrpwd && !ack->usrpwd_nonce)
        co_return unexpected(ep.text + ": the router does not accept user/password authentication");

    ls->router_zid = ack->zid;
    ls->batch_size = std::min<std::size_t>(s.batch_size, ack->batch_size);
    ls->mask = sn_mask(ack->resolution);
    ls->tx_sn = random_u64() & ls->mask;

    OpenSyn open;
    open.lease_ms = static_cast<std::uint64_t>(s.lease.count());
    open.initial_sn = ls->tx_sn;
    open.cookie = ack->cookie;
    if (core->config.usrpwd) {
        const auto& cred = *core->config.usrpwd;
        open.usrpwd = UsrPwdProof{Bytes(cred.user.begin(), cred.user.end()),
                                  usrpwd_hmac(*ack->usrpwd_nonce, cred.password)};
    }
    Writer w2;
    encode(w2, open);
    if (auto ec = co_await ls->link->send(w2.bytes()); ec) co_return unexpected(ep.text + ": " + ec.message());

    auto second = co_await receive_handshake(*ls, *guard, ep.text, s.open_timeout);
    if (!second) co_return unexpected(second.error());
    auto* open_ack = std::get_if<OpenAck>(&*second);
    if (!open_ack) co_return unexpected(ep.text + ": expected OPEN from the router");
    if (core->config.usrpwd && !open_ack->usrpwd)
        co_return unexpected(ep.text + ": the router did not confirm the user/password authentication");
    ls->router_lease = std::chrono::milliseconds(std::max<std::uint64_t>(1, open_ack->lease_ms));
    ls->rx_next = open_ack->initial_sn & ls->mask;
    ls->last_rx = ls->last_tx = Clock::now();
    co_return ls;
}

void install(const CorePtr& core, const LinkPtr& ls) {
    core->active = ls;
    core->set_routers({zid_text(ls->router_zid)});
    asio::co_spawn(core->strand, reader(core, ls), asio::detached);
    asio::co_spawn(core->strand, writer(core, ls), asio::detached);
    asio::co_spawn(core->strand, ticker(core, ls), asio::detached);
    for (const auto& sub : core->subscribers) declare_subscriber(ls, *sub);
}

// One round over the endpoints in order; the first that opens is installed.
asio::awaitable<Expected<void, std::string>> connect_round(CorePtr core) {
    std::string reasons;
    for (const auto& text : core->config.endpoints) {
        if (core->closed) co_return unexpected(std::string("session closed"));
        std::string reason;
        auto ep = parse_endpoint(text);
        if (!ep) {
            reason = ep.error();
        } else {
            auto ls = co_await handshake(core, *ep);
            if (ls) {
                if (core->closed) {
                    (*ls)->link->close();
                    co_return unexpected(std::string("session closed"));
                }
                install(core, *ls);
                co_return Expected<void, std::string>{};
            }
            reason = ls.error();
        }
        if (!reasons.empty()) reasons += "; ";
        reasons += reason;
    }
    co_return unexpected(reasons);
}

asio::awaitable<void> reconnect_loop(CorePtr core) {
    auto delay = core->settings.reconnect_initial;
    while (!core->closed && !core->active) {
        auto r = co_await connect_round(core);
        if (r) {
            LOG_INFO(kTarget, "zenoh link opened again");
            break;
        }
        LOG_DEBUG(kTarget, "zenoh reconnect failed; will retry", {"error", r.error()});
        error_code ec;
        core->reconnect_timer.expires_after(delay);
        co_await core->reconnect_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        delay = std::min(core->settings.reconnect_max, delay * std::max(1, core->settings.reconnect_factor));
    }
    core->reconnecting = false;
}

asio::awaitable<Expected<void, std::string>> do_put(CorePtr core, std::string key, std::string payload) {
    if (auto e = keyexpr_error(key)) co_return unexpected(*e);
    if (core->closed) co_return unexpected(std::string("session closed"));
    auto ls = core->active;
    if (!ls) {
        LOG_DEBUG(kTarget, "no router connected; sample dropped", {"key", key});
        co_return Expected<void, std::string>{};
    }
    Push p;
    p.key = WireExpr{0, std::move(key), false};
    p.payload.assign(payload.begin(), payload.end());
    enqueue_network(ls, p);
    co_return Expected<void, std::string>{};
}

asio::awaitable<Expected<std::shared_ptr<Subscriber>, std::string>> do_subscribe(CorePtr core, std::string key) {
    if (auto e = keyexpr_error(key)) co_return unexpected(*e);
    if (core->closed) co_return unexpected(std::string("session closed"));
    auto sub = std::make_shared<SubscriberState>(core->strand, std::move(key), core->next_subscriber_id++,
                                                 core->settings.subscriber_queue);
    core->subscribers.push_back(sub);
    if (core->active) declare_subscriber(core->active, *sub);
    co_return std::make_shared<Subscriber>(sub);
}

void end_session(const CorePtr& core) {
    core->closed = true;
    core->reconnect_timer.cancel();
    if (auto ls = core->active) fail_link(core, ls, "session closed");
    core->active.reset();
    core->set_routers({});
    for (const auto& sub : core->subscribers) sub->channel.close();
}

asio::awaitable<void> do_close(CorePtr core) {
    if (core->closed) co_return;
    core->closed = true;
    core->reconnect_timer.cancel();
    if (auto ls = core->active) {
        Writer w;
        encode(w, Close{close_reason::kGeneric, true});
        enqueue(ls, w.take());
        ls->close_after_flush = true;
        error_code ec;
        ls->flush.expires_after(core->settings.close_timeout);
        co_await ls->flush.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    end_session(core);
}

// co_spawn hands results back through a default-constructed value; Expected
// has none, so results cross the strand boundary in an optional.
template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> inner) {
    co_return std::optional<T>(co_await std::move(inner));
}

template <class T>
asio::awaitable<T> on_strand(const CorePtr& core, asio::awaitable<T> inner) {
    auto r = co_await asio::co_spawn(core->strand, boxed(std::move(inner)), asio::use_awaitable);
    co_return std::move(*r);
}

}  // namespace

const std::string& Subscriber::key() const { return state_->key; }

asio::awaitable<Expected<Sample, std::string>> Subscriber::receive() {
    error_code ec;
    Sample s = co_await state_->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(std::string("session closed"));
    co_return s;
}

asio::awaitable<Expected<Session::Ptr, std::string>> Session::open(asio::any_io_executor ex, SessionConfig config,
                                                                   SessionSettings settings) {
    if (config.endpoints.empty()) co_return unexpected(std::string("no router endpoints configured"));
    auto core = std::make_shared<SessionCore>(ex, std::move(config), std::move(settings));
    auto r = co_await on_strand(core, connect_round(core));
    if (!r) {
        asio::post(core->strand, [core] { end_session(core); });
        co_return unexpected("unable to connect to any of the routers: " + r.error());
    }
    co_return std::make_shared<Session>(core);
}

Session::~Session() {
    auto core = core_;
    asio::post(core->strand, [core] { end_session(core); });
}

asio::awaitable<Expected<void, std::string>> Session::put(std::string key, std::string payload) {
    co_return co_await on_strand(core_, do_put(core_, std::move(key), std::move(payload)));
}

asio::awaitable<Expected<std::shared_ptr<Subscriber>, std::string>> Session::subscribe(std::string key) {
    co_return co_await on_strand(core_, do_subscribe(core_, std::move(key)));
}

std::vector<std::string> Session::routers() const {
    std::lock_guard lock(core_->routers_mu);
    return core_->routers;
}

asio::awaitable<void> Session::close() {
    co_await asio::co_spawn(core_->strand, do_close(core_), asio::use_awaitable);
}

std::string Session::zid() const { return zid_text(core_->zid); }

}  // namespace strell_core::transport::zenoh
