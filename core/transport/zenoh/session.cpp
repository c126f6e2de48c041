/*
 * Keeps a client session with a router alive across link losses. connect_round tries the
 * endpoints, handshake opens one, and install starts a reader, a writer and a ticker on it; when
 * any of them finds the link broken, fail_link drops it and starts reconnect_loop, which leads
 * back to install. The tasks and the calls of Session share one SessionCore and run on its strand,
 * so code between two co_awaits is not interrupted. Only the router list, the link count and the
 * callback are guarded by a mutex, for readers on other threads.
 */
#include "core/transport/zenoh/session.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/rand.h>

#include <array>
#include <deque>
#include <map>
#include <functional>
#include <mutex>

#include "core/log/log.hpp"
#include "core/base/overload.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/spawn.hpp"
#include "core/transport/zenoh/codec.hpp"
#include "core/transport/zenoh/keyexpr.hpp"
#include "core/transport/zenoh/link.hpp"
#include "core/transport/zenoh/reassembly.hpp"

namespace strell_core::transport::zenoh {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {
constexpr const char* kTarget = "strell_core::transport::zenoh";

// Random bytes from OpenSSL; false when it has none to give (an unseeded
// generator), which the caller turns into a failed open.
bool random_bytes(std::uint8_t* out, std::size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

std::optional<std::uint64_t> random_u64() {
    std::array<std::uint8_t, 8> b{};
    if (!random_bytes(b.data(), b.size())) return std::nullopt;
    std::uint64_t v = 0;
    for (auto x : b) v = (v << 8) | x;
    return v;
}

std::optional<Bytes> random_zid() {
    Bytes zid(16);
    if (!random_bytes(zid.data(), zid.size())) return std::nullopt;
    if (zid.back() == 0) zid.back() = 1;  // the id's size is its length without trailing zero bytes
    return zid;
}

// Names a close reason for logs and errors; a code without a name is shown by its number.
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

}  // namespace

namespace detail {

// The receiving half of a subscriber, held by its owner.
struct SubscriberState {
    SubscriberState(std::string k, runtime::Receiver<Sample> r) : key(std::move(k)), rx(std::move(r)) {}
    std::string key;
    runtime::Receiver<Sample> rx;
};

// The sending half, held by the session (strand only).
struct SubscriberEntry {
    std::string key;
    // Stays the same for the life of the subscriber, so each new link gets the same declaration
    // again.
    std::uint32_t id = 0;
    runtime::Sender<Sample> tx;
    // Kept for the log line in offer(); the queue itself was made with this size.
    std::size_t capacity = 0;
    std::size_t dropped = 0;  // samples dropped since the queue was last found full
};

// What the protocol keeps per reliability channel: sequence numbers in each
// direction and the message being reassembled from fragments.
struct Channel {
    std::uint64_t tx_sn = 0;
    Reassembly rx;
};

// One established link and what the protocol keeps for it.
struct LinkState {
    explicit LinkState(asio::any_io_executor ex) : wake(ex), tick(ex), flush(ex) {}

    std::unique_ptr<Link> link;
    // Set once by fail_link and not cleared again. The link's tasks look at it after every wait,
    // since the link may have failed while they were suspended.
    bool dead = false;
    Bytes router_zid;
    // This, the mask, the markers and the lease hold defaults until handshake() puts in what was
    // agreed with the router.
    std::size_t batch_size = kDefaultBatchSize;
    std::uint64_t mask = 0xffffffffu;
    bool markers = false;  // patch 1: FRAGMENT first/drop markers
    std::array<Channel, 2> channels;  // [0] best effort, [1] reliable
    std::chrono::milliseconds router_lease{10000};
    Clock::time_point last_rx = Clock::now();
    Clock::time_point last_tx = Clock::now();
    // Encoded batches in sending order. After the handshake the writer alone takes from it and
    // sends, which keeps to the one send at a time that a Link allows.
    std::deque<Bytes> queue;
    // Tells the writer to stop once the queue has run empty.
    bool close_after_flush = false;
    asio::steady_timer wake;   // parks the writer while the queue is empty
    asio::steady_timer tick;   // keep-alive and lease checks
    asio::steady_timer flush;  // close() waits on it; the writer cancels it when done
    // Key expressions the router declared, by its number for them. They hold for this link alone;
    // a new link starts with an empty map.
    std::map<std::uint16_t, std::string> router_exprs;

    Channel& channel(bool reliable) { return channels[reliable ? 1 : 0]; }
};

// What a session's tasks share. They hold it by shared_ptr, so it outlives the Session object for
// as long as one of them still runs.
class SessionCore : public std::enable_shared_from_this<SessionCore> {
public:
    SessionCore(asio::any_io_executor ex, SessionConfig cfg, SessionSettings s, Bytes id)
        : strand(asio::make_strand(ex)), config(std::move(cfg)), settings(std::move(s)), zid(std::move(id)),
          reconnect_timer(strand) {}

    asio::strand<asio::any_io_executor> strand;
    SessionConfig config;
    SessionSettings settings;
    Bytes zid;

    // Strand only.
    std::shared_ptr<LinkState> active;
    // Goes to true once and stays there; coroutines check it again after waiting, because closing
    // can happen meanwhile.
    bool closed = false;
    // True while a reconnect loop exists, so that there is at most one.
    bool reconnecting = false;
    std::vector<SubscriberEntry> subscribers;
    std::uint32_t next_subscriber_id = 1;
    asio::steady_timer reconnect_timer;

    // Read from any thread.
    mutable std::mutex routers_mu;
    std::vector<std::string> routers;
    // Counts installed links with the first one included, so a value above 1 means a link was
    // opened again.
    std::uint64_t links = 0;
    std::function<void()> on_link;

    void set_routers(std::vector<std::string> r) {
        std::lock_guard lock(routers_mu);
        routers = std::move(r);
    }
};

}  // namespace detail

using detail::Channel;
using detail::LinkState;
using detail::SessionCore;
using detail::SubscriberEntry;
using detail::SubscriberState;
using CorePtr = std::shared_ptr<SessionCore>;
using LinkPtr = std::shared_ptr<LinkState>;

namespace {

asio::awaitable<void> reconnect_loop(CorePtr core);

void enqueue(const LinkPtr& ls, Bytes batch) {
    ls->queue.push_back(std::move(batch));
    // Stamped on queueing rather than on sending, so ordinary traffic puts off the next
    // keep-alive.
    ls->last_tx = Clock::now();
    ls->wake.cancel();
}

// Puts one network message on the link's reliable channel: in one frame when
// it fits the batch, else as fragments. Sequence numbers are taken here, in
// queue order.
void enqueue_network(const LinkPtr& ls, const NetworkMessage& msg) {
    Channel& ch = ls->channel(true);
    Writer body;
    encode(body, msg);
    // One byte of header plus the encoded sequence number, whose length depends on its value. If
    // the number takes 2 bytes, the header is 3 and a batch size of 100 leaves room for a body of
    // 97.
    const std::size_t header = 1 + encode_vle(ch.tx_sn).size();
    if (header + body.size() <= ls->batch_size) {
        Writer w;
        encode_frame_header(w, true, ch.tx_sn);
        w.raw(body.bytes());
        // Numbers wrap at the agreed width: with mask 0xff, 255 is followed by 0.
        ch.tx_sn = (ch.tx_sn + 1) & ls->mask;
        enqueue(ls, w.take());
        return;
    }
    auto batches = fragment_batches(body.bytes(), true, ch.tx_sn, ls->mask, ls->batch_size, ls->markers);
    // Each fragment uses one number. With mask 0xff, three fragments from 254 on take 254, 255 and
    // 0, and the next message gets 1.
    ch.tx_sn = (ch.tx_sn + batches.size()) & ls->mask;
    for (auto& b : batches) enqueue(ls, std::move(b));
}

void declare_subscriber(const LinkPtr& ls, const SubscriberEntry& sub) {
    Declare d;
    // Scope 0 means the suffix is the whole key, so no key expression has to be declared first.
    d.body = DeclareSubscriber{sub.id, WireExpr{0, sub.key, false}};
    enqueue_network(ls, d);
}

void start_reconnect(const CorePtr& core);

// The one way a link goes down. It may be called by several tasks for the same loss; the first
// call does the work and later ones return at once.
void fail_link(const CorePtr& core, const LinkPtr& ls, const std::string& why) {
    if (ls->dead) return;
    // Set before the waits are ended, so that each task that wakes up sees a dead link and leaves
    // quietly instead of reporting a second failure.
    ls->dead = true;
    ls->link->close();
    ls->wake.cancel();
    ls->tick.cancel();
    ls->flush.cancel();
    // Batches still waiting are lost with the link; they are not carried over to the next one.
    ls->queue.clear();
    // A link that is not the active one must not take the session's current state with it.
    if (core->active != ls) return;
    core->active.reset();
    core->set_routers({});
    // When the session is closing, the link is dropped without a log line or a reconnect.
    if (core->closed) return;
    LOG_INFO(kTarget, "zenoh link lost", {"reason", why});
    start_reconnect(core);
}

void start_reconnect(const CorePtr& core) {
    if (core->reconnecting) return;
    // Set before the loop is started, so a second call made before it first runs does not start
    // another.
    core->reconnecting = true;
    // A reconnect loop that fails is logged by spawn; the next loss starts one again.
    runtime::spawn(core->strand, "zenoh reconnect", reconnect_loop(core),
                   [core](std::exception_ptr) { core->reconnecting = false; });
}

// Starts one task of a link; one that fails takes the link down with it, so
// the session opens a new one instead of running on with half a link.
void spawn_link_task(const CorePtr& core, const LinkPtr& ls, std::string name, asio::awaitable<void> task) {
    runtime::spawn(core->strand, name, std::move(task),
                   [core, ls, name](std::exception_ptr) { fail_link(core, ls, name + " failed"); });
}

// Turns a wire expression into the full key. If the router declared 5 as "robot/1", scope 5 with
// suffix "/pose" gives "robot/1/pose"; an unknown number gives nullopt.
std::optional<std::string> resolve(const LinkState& ls, const WireExpr& k) {
    if (k.scope == 0) return k.suffix;
    if (!k.sender_mapping) return std::nullopt;  // this side declares no expressions
    auto it = ls.router_exprs.find(k.scope);
    if (it == ls.router_exprs.end()) return std::nullopt;
    return it->second + k.suffix;
}

// Hands a sample to a subscriber's queue without waiting: a full queue drops
// the sample (the first drop of a run is a warning) so that the link's reader
// goes on reading, keep-alives included, however slow the subscriber's owner.
void offer(SubscriberEntry& sub, Sample sample) {
    switch (sub.tx.try_send(std::move(sample))) {
        case runtime::TrySend::sent:
            if (sub.dropped > 0) {
                LOG_INFO(kTarget, "subscriber queue has room again", {"key", sub.key}, {"dropped", sub.dropped});
                sub.dropped = 0;
            }
            return;
        case runtime::TrySend::full:
            // Tests the count before raising it, so a run of drops logs one warning. After three
            // drops in a row the next sample that fits logs "dropped" as 3 and the count starts
            // over.
            if (sub.dropped++ == 0)
                LOG_WARN(kTarget, "subscriber queue full; samples are dropped", {"key", sub.key},
                         {"capacity", sub.capacity});
            return;
        case runtime::TrySend::closed: return;  // the owner let go of the subscriber
    }
}

void deliver_push(const CorePtr& core, const LinkState& ls, const Push& push) {
    // Deletions are not passed on, since a Sample here is a key and a payload.
    if (push.del) return;
    auto key = resolve(ls, push.key);
    if (!key) {
        LOG_DEBUG(kTarget, "sample with an undeclared key expression dropped", {"scope", unsigned(push.key.scope)});
        return;
    }
    // Subscribers whose expressions overlap each get their own copy of the sample. Matching is
    // done here because the link carries the samples of all of them.
    for (auto& sub : core->subscribers) {
        if (!keyexpr_intersects(sub.key, *key)) continue;
        offer(sub, Sample{*key, std::string(push.payload.begin(), push.payload.end())});
    }
}

void deliver_declare(LinkState& ls, const Declare& d) {
    // A declaration may build on an earlier one, so its key is resolved to full text before it is
    // stored; later lookups then need a single step. One that builds on an unknown number is
    // skipped, and a repeated id replaces the old text.
    std::visit(Overload{
                   [&](const DeclareKeyExpr& k) {
                       if (auto full = resolve(ls, k.key)) ls.router_exprs[k.id] = *full;
                   },
                   [&](const UndeclareKeyExpr& u) { ls.router_exprs.erase(u.id); },
                   // The router's own subscribers and answers to interests: this
                   // client publishes to every key whoever listens.
                   [](const DeclareSubscriber&) {},
                   [](const UndeclareSubscriber&) {},
                   [](const DeclareFinal&) {},
                   [](const OtherDeclaration&) {},
               },
               d.body);
}

void deliver(const CorePtr& core, const LinkPtr& ls, const NetworkMessage& msg) {
    std::visit(Overload{
                   [&](const Push& p) { deliver_push(core, *ls, p); },
                   [&](const Declare& d) { deliver_declare(*ls, d); },
                   // This client declares nothing an interest could ask about.
                   [](const Interest&) {},
               },
               msg);
}

void handle_messages(const CorePtr& core, const LinkPtr& ls, const std::vector<NetworkMessage>& messages) {
    for (const auto& m : messages) {
        if (ls->dead) return;
        deliver(core, ls, m);
    }
}

// Takes one fragment through the sequence check and reassembly, and delivers the message once it
// is whole. An oversized or malformed message is logged and dropped, while the link stays up.
void handle_fragment(const CorePtr& core, const LinkPtr& ls, Fragment& g) {
    // Each reliability has its own numbers and its own partial message, so fragments of the two
    // cannot be mixed.
    Channel& ch = ls->channel(g.reliable);
    if (!ch.rx.accept_sn(g.sn, ls->mask)) return;
    const std::size_t limit = core->settings.max_message_size;
    Bytes bytes;
    const Reassembly::Step step = ch.rx.take(g, ls->markers, limit, bytes);
    if (step.kind == Reassembly::Step::Kind::too_large) {
        LOG_WARN(kTarget, "fragmented message larger than max_message_size; dropped", {"size", step.size},
                 {"max_message_size", limit});
        return;
    }
    if (step.kind != Reassembly::Step::Kind::whole) return;
    std::vector<NetworkMessage> whole;
    std::optional<std::uint8_t> unknown;
    std::string error;
    if (!decode_network_messages(bytes, whole, unknown, error)) {
        LOG_DEBUG(kTarget, "malformed reassembled message dropped", {"error", error});
        return;
    }
    handle_messages(core, ls, whole);
}

// Receives batches until the link dies. It delivers to subscriber queues without waiting, so a
// slow subscriber does not hold up the next receive.
asio::awaitable<void> reader(CorePtr core, LinkPtr ls) {
    Bytes batch;
    while (!ls->dead) {
        error_code ec = co_await ls->link->receive(batch);
        // Another task may have closed the link during the wait. Then the receive error is a
        // result of that, and the reason has already been given to fail_link.
        if (ls->dead) co_return;
        if (ec) {
            fail_link(core, ls, "receive failed: " + ec.message());
            co_return;
        }
        // Whatever arrives counts as a sign of life for the lease, even a batch that turns out
        // malformed.
        ls->last_rx = Clock::now();
        auto decoded = decode_batch(batch);
        for (auto& msg : decoded.messages) {
            if (ls->dead) co_return;
            if (auto* f = std::get_if<Frame>(&msg)) {
                Channel& ch = ls->channel(f->reliable);
                // An old or repeated frame is skipped whole, before it can disturb a message being
                // reassembled.
                if (!ch.rx.accept_sn(f->sn, ls->mask)) continue;
                ch.rx.frame_seen();
                if (f->unknown_message)
                    LOG_DEBUG(kTarget, "rest of a frame skipped", {"message id", unsigned(*f->unknown_message)});
                handle_messages(core, ls, f->messages);
            } else if (auto* g = std::get_if<Fragment>(&msg)) {
                handle_fragment(core, ls, *g);
            } else if (auto* c = std::get_if<Close>(&msg)) {
                fail_link(core, ls, "closed by the router (" + reason_text(c->reason) + ")");
                co_return;
            }
            // Keep-alives only refresh last_rx; handshake messages are not expected here.
        }
        // Checked after the loop, so messages decoded before the error are still delivered.
        if (!decoded.error.empty()) {
            fail_link(core, ls, "malformed batch from the router: " + decoded.error);
            co_return;
        }
    }
}

// Sends queued batches one at a time in order, and sleeps on the wake timer while there are none.
asio::awaitable<void> writer(CorePtr core, LinkPtr ls) {
    while (!ls->dead) {
        if (ls->queue.empty()) {
            // Looked at only with the queue empty, so everything queued before the close has been
            // handed to the link by then.
            if (ls->close_after_flush) {
                ls->flush.cancel();
                co_return;
            }
            error_code ec;
            // The timer is set to the end of time, so it is a cancel from enqueue or fail_link
            // that ends the wait. No wake-up is lost, because the strand lets nothing run between
            // the queue check and the start of the wait.
            ls->wake.expires_at(Clock::time_point::max());
            co_await ls->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        // Moved out before the send: while it waits, the queue can grow or be cleared by
        // fail_link, and the bytes must stay put.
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
    // Worked example: a lease of 10000 ms with divisor 4 gives a keep-alive every 2500 ms, a
    // router lease of 2000 ms a check every 500 ms, so the timer runs every 500 ms. The lower
    // bounds prevent a division by zero and a period of zero, which would spin.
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
        // Sent only when nothing was queued for a whole keep-alive interval. Going through enqueue
        // keeps it in order with other batches.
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
    // Together with link this tells the timer what to stop: the connect while this is true, the
    // open link once link is set.
    bool connect_pending = false;
    // Not owned; it must be cleared before the link can go away.
    Link* link = nullptr;
    // Lets the waiting code report a timeout instead of the error that the cancelled operation
    // returns.
    bool fired = false;
};

asio::awaitable<std::optional<LinkResult>> boxed_connect(asio::any_io_executor ex, Endpoint ep, LinkOptions options) {
    co_return std::optional<LinkResult>(co_await connect_link(ex, ep, options));
}

// Holds the guard by shared_ptr, since this task can still be finishing after the handshake has
// returned. A cancelled timer ends it without any effect.
asio::awaitable<void> guard_open(std::shared_ptr<OpenGuard> g) {
    error_code ec;
    co_await g->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Set before the operations are stopped, so whoever wakes up because of it already sees it.
    g->fired = true;
    if (g->connect_pending) g->connecting.emit(asio::cancellation_type::terminal);
    if (g->link) g->link->close();
}

// Receives the next handshake message, or the reason there is none.
asio::awaitable<Expected<TransportMessage, std::string>> receive_handshake(LinkPtr ls, std::shared_ptr<OpenGuard> g,
                                                                          std::string ep,
                                                                          std::chrono::milliseconds limit) {
    Bytes batch;
    error_code ec = co_await ls->link->receive(batch);
    // Asked before ec, because the timeout closes the link and would otherwise show up as a plain
    // receive error.
    if (g->fired)
        co_return unexpected(ep + ": no answer from the router within " + std::to_string(limit.count()) + " ms");
    if (ec) co_return unexpected(ep + ": " + ec.message());
    auto decoded = decode_batch(batch);
    if (!decoded.error.empty() || decoded.messages.empty())
        co_return unexpected(ep + ": malformed handshake message" +
                             (decoded.error.empty() ? std::string() : ": " + decoded.error));
    if (auto* c = std::get_if<Close>(&decoded.messages.front()))
        co_return unexpected(ep + ": the router refused the session (" + reason_text(c->reason) + ")");
    co_return std::move(decoded.messages.front());
}

// Opens one endpoint: connect, INIT and its answer, then OPEN and its answer. One timer covers the
// whole sequence, so open_timeout is the total and not a limit per step. Messages go straight to
// the link because no writer runs yet, and an early return destroys the link with its last owner.
asio::awaitable<Expected<LinkPtr, std::string>> handshake(CorePtr core, Endpoint ep) {
    const auto& s = core->settings;
    auto guard = std::make_shared<OpenGuard>(core->strand);
    guard->timer.expires_after(s.open_timeout);
    runtime::spawn(core->strand, "zenoh open timeout", guard_open(guard));
    // Runs on every way out, success included. Clearing link matters most on success: a timer that
    // expired just before the cancel would otherwise close a link that is already in use.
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
        // Run as a coroutine of its own so that the guard's signal can cancel it. The signal is
        // emitted on the strand too, as cancellation must not race with the operation it stops.
        boxed = co_await asio::co_spawn(core->strand, boxed_connect(core->strand, ep, options),
                                        asio::bind_cancellation_slot(guard->connecting.slot(), asio::use_awaitable));
    } catch (const std::exception& e) {  // a cancelled connect may end by throwing
        boxed = LinkResult(unexpected(ep.text + ": " + e.what()));
    }
    guard->connect_pending = false;
    // Also true when the connect succeeded just as the timer fired; the link is then dropped with
    // boxed.
    if (guard->fired)
        co_return unexpected(ep.text + ": no connection within " + std::to_string(s.open_timeout.count()) + " ms");
    auto connected = std::move(*boxed);
    if (!connected) co_return unexpected(connected.error());
    auto ls = std::make_shared<LinkState>(core->strand);
    ls->link = std::move(*connected);
    // From here on a timeout closes the link, which ends the send or receive being waited for.
    guard->link = ls->link.get();

    InitSyn syn;
    syn.zid = core->zid;
    syn.batch_size = s.batch_size;
    syn.usrpwd = core->config.usrpwd.has_value();
    syn.patch = kPatchFragmentMarkers;
    Writer w;
    encode(w, syn);
    const error_code sent_syn = co_await ls->link->send(w.bytes());
    if (sent_syn) co_return unexpected(ep.text + ": " + sent_syn.message());

    auto first = co_await receive_handshake(ls, guard, ep.text, s.open_timeout);
    if (!first) co_return unexpected(first.error());
    auto* ack = std::get_if<InitAck>(&*first);
    if (!ack) co_return unexpected(ep.text + ": expected INIT from the router");
    if (ack->version != kProtocolVersion)
        co_return unexpected(ep.text + ": the router speaks protocol version " + std::to_string(ack->version));
    // Stops here without a nonce, so the proof further down can be computed from it.
    if (core->config.usrpwd && !ack->usrpwd_nonce)
        co_return unexpected(ep.text + ": the router does not accept user/password authentication");

    ls->router_zid = ack->zid;
    // The smaller of both sides' sizes holds: 65535 here and 8192 from the router give 8192.
    ls->batch_size = std::min<std::size_t>(s.batch_size, ack->batch_size);
    ls->mask = sn_mask(ack->resolution);
    // The listener answers with the patch both sides speak (none: the 1.0 protocol).
    ls->markers = ack->patch >= kPatchFragmentMarkers;
    auto initial = random_u64();
    if (!initial) co_return unexpected(ep.text + ": no random bytes for the initial sequence number");
    // Cut to the width the router agreed to, so the first number lies within the range that later
    // ones wrap in. Both sending channels start from it, as OPEN carries a single number.
    const std::uint64_t tx_sn = *initial & ls->mask;
    for (auto& ch : ls->channels) ch.tx_sn = tx_sn;

    OpenSyn open;
    open.lease_ms = static_cast<std::uint64_t>(s.lease.count());
    open.initial_sn = tx_sn;
    // Goes back to the router exactly as it came in its INIT answer.
    open.cookie = ack->cookie;
    if (core->config.usrpwd) {
        const auto& cred = *core->config.usrpwd;
        // The message carries the user name and a value computed from the router's nonce and the
        // password, so the proof changes with the nonce.
        open.usrpwd = UsrPwdProof{Bytes(cred.user.begin(), cred.user.end()),
                                  usrpwd_hmac(*ack->usrpwd_nonce, cred.password)};
    }
    Writer w2;
    encode(w2, open);
    const error_code sent_open = co_await ls->link->send(w2.bytes());
    if (sent_open) co_return unexpected(ep.text + ": " + sent_open.message());

    auto second = co_await receive_handshake(ls, guard, ep.text, s.open_timeout);
    if (!second) co_return unexpected(second.error());
    auto* open_ack = std::get_if<OpenAck>(&*second);
    if (!open_ack) co_return unexpected(ep.text + ": expected OPEN from the router");
    if (core->config.usrpwd && !open_ack->usrpwd)
        co_return unexpected(ep.text + ": the router did not confirm the user/password authentication");
    // A lease of 0 is raised to 1 ms, so the ticker works with a positive time.
    ls->router_lease = std::chrono::milliseconds(std::max<std::uint64_t>(1, open_ack->lease_ms));
    // Both channels of the router start from its one initial sequence number.
    for (auto& ch : ls->channels) ch.rx.start_at(open_ack->initial_sn & ls->mask);
    // Restarts both clocks, so time spent in the handshake does not count against the leases.
    ls->last_rx = ls->last_tx = Clock::now();
    co_return ls;
}

// Makes an opened link the active one. There is no wait in here, so other work on the strand sees
// the session either without the link or with all of this done.
void install(const CorePtr& core, const LinkPtr& ls) {
    core->active = ls;
    std::function<void()> told;
    {
        // Counted with the router that comes with it: whoever sees the
        // router sees the link counted.
        std::lock_guard lock(core->routers_mu);
        core->routers = {zid_text(ls->router_zid)};
        ++core->links;
        // Copied under the lock but called after it is released, so the callback may itself call
        // routers() or links_opened() without blocking on the mutex. The first link does not
        // trigger it.
        if (core->links > 1) told = core->on_link;
    }
    spawn_link_task(core, ls, "zenoh link reader", reader(core, ls));
    spawn_link_task(core, ls, "zenoh link writer", writer(core, ls));
    spawn_link_task(core, ls, "zenoh link ticker", ticker(core, ls));
    // A new link knows nothing of earlier declarations, so each subscriber is declared again. They
    // are queued before any later put can get in.
    for (const auto& sub : core->subscribers) declare_subscriber(ls, sub);
    if (told) told();
}

// One round over the endpoints in order; the first that opens is installed.
asio::awaitable<Expected<void, std::string>> connect_round(CorePtr core) {
    std::string reasons;
    for (const auto& text : core->config.endpoints) {
        // Checked for each endpoint, as the handshake before it may have taken long enough for the
        // session to be closed.
        if (core->closed) co_return unexpected(std::string("session closed"));
        std::string reason;
        auto ep = parse_endpoint(text);
        if (!ep) {
            reason = ep.error();
        } else {
            auto ls = co_await handshake(core, *ep);
            if (ls) {
                // A close during the handshake found no active link to shut, so the new one is
                // closed here instead of being installed.
                if (core->closed) {
                    (*ls)->link->close();
                    co_return unexpected(std::string("session closed"));
                }
                install(core, *ls);
                co_return Expected<void, std::string>{};
            }
            reason = ls.error();
        }
        // The error of a failed round lists the reason for each endpoint in the order tried,
        // parted by "; ".
        if (!reasons.empty()) reasons += "; ";
        reasons += reason;
    }
    co_return unexpected(reasons);
}

// Tries a round at once, then waits longer after each failure. Starting at 100 ms with factor 2
// and a maximum of 1000 ms, the waits are 100, 200, 400, 800 and then 1000 ms. A factor below 1
// counts as 1, so the wait does not shrink.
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
        // end_session and do_close cancel this wait, and the loop condition then sees the closed
        // session.
        co_await core->reconnect_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        delay = std::min(core->settings.reconnect_max, delay * std::max(1, core->settings.reconnect_factor));
    }
    // Cleared on leaving the loop, so the next loss can start a new one.
    core->reconnecting = false;
}

// Success means the sample was queued or, with no router connected, dropped; it does not say that
// the router received it. A bad key is an error even when nothing is connected.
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
    // A setting of 0 is raised to 1, so the queue can hold at least one sample.
    const std::size_t capacity = std::max<std::size_t>(1, core->settings.subscriber_queue);
    auto queue = runtime::channel<Sample>(capacity);
    SubscriberEntry entry{key, core->next_subscriber_id++, std::move(queue.first), capacity, 0};
    // Without a link the declaration waits for install, which goes through the subscriber list. No
    // wait lies between this and the push_back, so install cannot come in between and declare it
    // twice or miss it.
    if (core->active) declare_subscriber(core->active, entry);
    core->subscribers.push_back(std::move(entry));
    auto state = std::make_shared<SubscriberState>(std::move(key), std::move(queue.second));
    co_return std::make_shared<Subscriber>(std::move(state));
}

// Final teardown, reached from do_close, from the Session destructor and from a failed open.
// Running it again does no harm, as each step then finds nothing left to do.
void end_session(const CorePtr& core) {
    // Must come before fail_link, which would otherwise start a reconnect.
    core->closed = true;
    core->reconnect_timer.cancel();
    if (auto ls = core->active) fail_link(core, ls, "session closed");
    core->active.reset();
    core->set_routers({});
    // Dropping the senders ends every subscriber's queue once it is drained.
    core->subscribers.clear();
}

asio::awaitable<void> do_close(CorePtr core) {
    // A second call returns at once, even while the first is still waiting for the queue to be
    // sent.
    if (core->closed) co_return;
    // Set before the wait below, so new puts and subscriptions are refused while the queue drains.
    core->closed = true;
    core->reconnect_timer.cancel();
    if (auto ls = core->active) {
        Writer w;
        encode(w, Close{close_reason::kGeneric, true});
        // Queued behind the batches already there, so earlier puts go out ahead of the Close.
        enqueue(ls, w.take());
        ls->close_after_flush = true;
        error_code ec;
        ls->flush.expires_after(core->settings.close_timeout);
        // Ends when the writer has sent everything, when the link fails, or after close_timeout,
        // whichever comes first; the link is then torn down in each case.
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

// Runs a coroutine on the session's strand and resumes the caller on its own executor. The
// coroutine passed in has not started yet: an awaitable runs only when awaited, so its body does
// not touch the session's state off the strand. An exception inside it is thrown again here, so r
// holds a value below.
template <class T>
asio::awaitable<T> on_strand(CorePtr core, asio::awaitable<T> inner) {
    auto r = co_await asio::co_spawn(core->strand, boxed(std::move(inner)), asio::use_awaitable);
    co_return std::move(*r);
}

}  // namespace

const std::string& Subscriber::key() const { return state_->key; }

asio::awaitable<Expected<Sample, std::string>> Subscriber::receive() {
    // This copy keeps the queue alive if the Subscriber is destroyed while the receive is waiting.
    auto state = state_;
    auto s = co_await state->rx.recv();
    // recv() gives nothing once the session has dropped its sender and the queued samples are used
    // up.
    if (!s) co_return unexpected(std::string("session closed"));
    co_return std::move(*s);
}

// Returns a session only after a first link is up. If one round over the endpoints fails, it
// reports that instead of retrying in the background.
asio::awaitable<Expected<Session::Ptr, std::string>> Session::open(asio::any_io_executor ex, SessionConfig config,
                                                                   SessionSettings settings) {
    if (config.endpoints.empty()) co_return unexpected(std::string("no router endpoints configured"));
    auto zid = random_zid();
    if (!zid) co_return unexpected(std::string("no random bytes for the session's Zenoh id"));
    auto core = std::make_shared<SessionCore>(ex, std::move(config), std::move(settings), std::move(*zid));
    auto r = co_await on_strand(core, connect_round(core));
    if (!r) {
        // Posted because the teardown belongs on the strand, while this coroutine runs on the
        // caller's executor.
        asio::post(core->strand, [core] { end_session(core); });
        co_return unexpected("unable to connect to any of the routers: " + r.error());
    }
    co_return std::make_shared<Session>(core);
}

// A destructor cannot wait, so it posts the teardown and returns; the captured pointer keeps the
// core alive until then. Unlike close(), this sends no Close message and drops batches still
// queued.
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
    // Copied while the lock is held, so the caller's list does not change under it.
    return core_->routers;
}

asio::awaitable<void> Session::close() {
    co_await asio::co_spawn(core_->strand, do_close(core_), asio::use_awaitable);
}

std::string Session::zid() const { return zid_text(core_->zid); }

std::uint64_t Session::links_opened() const {
    std::lock_guard lock(core_->routers_mu);
    return core_->links;
}

// Replaces any earlier callback, and links opened before the call are not reported afterwards. It
// is called on the strand from install, so a callback that blocks holds up the whole session.
void Session::on_link_opened_again(std::function<void()> callback) {
    std::lock_guard lock(core_->routers_mu);
    core_->on_link = std::move(callback);
}

}  // namespace strell_core::transport::zenoh
