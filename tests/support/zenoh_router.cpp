/*
 * Runs a small Zenoh router on the loopback address, over TCP, TLS or websocket, and records what
 * its clients do. An accepted connection gets its link, goes through the INIT and OPEN handshake,
 * and then has its batches decoded into frames and fragments whose network messages update the
 * session or the records. Outgoing messages are queued per connection and sent by one writer
 * coroutine, while handshake answers go straight to the link before that writer starts. Session
 * state belongs to the single io thread, so calls from a test are posted to it; the records sit
 * behind a mutex, with a condition variable for the waiting calls.
 */
#include "tests/support/zenoh_router.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/rand.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/base/overload.hpp"
#include "core/runtime/spawn.hpp"
#include "core/transport/zenoh/keyexpr.hpp"
#include "tests/support/zenoh_router_links.hpp"
#include "tests/support/zenoh_wire.hpp"
#include "tests/support/patience.hpp"

namespace strell_test_support {

namespace asio = boost::asio;
namespace wire = zenoh_wire;
namespace links = zenoh_router_links;
using asio::ip::tcp;
using boost::system::error_code;
using Bytes = wire::Bytes;
using links::Link;

namespace {

constexpr std::uint64_t kSnMask = 0xffffffffu;  // the default 32-bit resolution

// Random bytes for ids, nonces and cookies; a router that cannot have them
// does not pretend to.
void random_fill(std::uint8_t* out, std::size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("test router: RAND_bytes failed");
}

std::uint64_t random64() {
    std::array<std::uint8_t, 8> b{};
    random_fill(b.data(), b.size());
    std::uint64_t v = 0;
    for (auto x : b) v = (v << 8) | x;
    return v;
}

// Sequence numbers and reassembly, one of each per reliability channel.
struct Channel {
    // The number the next outgoing frame or fragment will carry. Both channels start from the
    // value announced in the OPEN ack.
    std::uint64_t tx_sn = 0;
    // The number expected next from the client, starting at the one its OPEN names.
    std::uint64_t rx_next = 0;
    // Payload of the fragments received so far of one unfinished message.
    Bytes defrag;
};

// One client's session. Its reading, writing and keep-alive coroutines each hold a shared pointer,
// so the object outlives its removal from the router's list until the last of them has ended.
struct Conn {
    explicit Conn(asio::any_io_executor ex) : wake(ex), keep_alive(ex) {}
    std::unique_ptr<Link> link;
    // Set once, by kill. The coroutines look at it after waiting, before they use the connection
    // again.
    bool dead = false;
    std::deque<Bytes> queue;
    // Used as a signal to the writer, not to measure time: send and kill cancel it.
    asio::steady_timer wake;
    asio::steady_timer keep_alive;
    std::array<Channel, 2> channels;  // [0] best effort, [1] reliable
    std::size_t batch_size = 65535;
    bool markers = false;  // patch 1 agreed: FRAGMENT first/drop markers
    // Ids for key expressions the router declares to this client. They start at 1, as scope 0
    // means that the suffix is the whole key.
    std::uint16_t next_expr = 1;
    std::map<std::uint16_t, std::string> client_exprs;       // key expressions the client declared
    std::map<std::uint32_t, std::string> client_subscribers;  // the client's live subscribers
    // The client's interests in subscribers declared from now on, by id: the
    // key each is restricted to ("**" for every key).
    std::map<std::uint32_t, std::string> future_interests;
    // Other sessions' subscribers this client was told of, as (session, its
    // id) to the id the client knows it by, so that it hears of their end.
    std::map<std::pair<const Conn*, std::uint32_t>, std::uint32_t> told;

    Channel& channel(bool reliable) { return channels[reliable ? 1 : 0]; }
    std::uint64_t next_sn(bool reliable) {
        auto& ch = channel(reliable);
        auto sn = ch.tx_sn;
        ch.tx_sn = (ch.tx_sn + 1) & kSnMask;
        return sn;
    }
};

}  // namespace

// Held by a shared pointer so that work posted from a test keeps it alive. The io context is
// declared first and therefore destroyed last, after the acceptors, timers and sockets that refer
// to it.
struct ZenohRouter::Impl {
    asio::io_context ioc;
    ZenohRouterOptions options;
    Bytes zid;
    std::shared_ptr<asio::ssl::context> tls_ctx;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::uint16_t tcp_port = 0, tls_port = 0, ws_port = 0;
    std::vector<std::shared_ptr<Conn>> conns;  // io thread only
    bool silent = false;                       // io thread only
    std::uint32_t next_answer_id = 1;          // io thread only: subscriber ids in interest answers
    std::thread thread;

    // Guards the records below, which the io thread writes and the test's thread reads.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<Put> puts;
    std::vector<std::string> subscriptions;
    std::size_t opened = 0, refused = 0, client_closes = 0, sn_errors = 0, decode_errors = 0, skipped = 0;
    std::vector<std::chrono::steady_clock::time_point> keep_alives;

    // Changes the records under the lock and notifies after releasing it, so a woken waiter does
    // not run straight into a held mutex.
    template <class F>
    void record(F&& f) {
        {
            std::lock_guard lock(mu);
            f();
        }
        cv.notify_all();
    }

    // Returns what the predicate says at the end, so false means that the limit, stretched by
    // patience, ran out. The predicate runs with the mutex held and must read the fields directly:
    // calling a locking getter such as puts() from it would lock the mutex twice.
    template <class P>
    bool wait(std::chrono::milliseconds limit, P&& pred) const {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, strell_test_support::patience(limit), pred);
    }

    // Only queues, and must run on the io thread. Because nothing is sent or killed here, callers
    // can loop over conns while calling it.
    void send(const std::shared_ptr<Conn>& c, Bytes batch) {
        if (c->dead) return;
        c->queue.push_back(std::move(batch));
        // Ends the writer's wait at once. When the writer is busy sending instead, the cancel has
        // no effect and it finds the batch on its next turn.
        c->wake.cancel();
    }

    // One network message in a frame, or in fragments when it does not fit
    // the batch agreed with this client.
    void send_network(const std::shared_ptr<Conn>& c, const Bytes& message, bool reliable) {
        auto& ch = c->channel(reliable);
        // One header byte, the encoded sequence number and the message have to fit. With a batch
        // of 65535 and a number that takes 5 bytes, a message of up to 65529 bytes still goes in
        // one frame.
        if (1 + wire::vle(ch.tx_sn).size() + message.size() <= c->batch_size) {
            send(c, wire::frame(c->next_sn(reliable), {message}, reliable));
            return;
        }
        // Keeps 16 bytes of each batch free for what a fragment carries besides its piece of the
        // message.
        send_fragments(c, message, c->batch_size - 16, reliable);
    }

    void send_fragments(const std::shared_ptr<Conn>& c, const Bytes& message, std::size_t chunk, bool reliable) {
        auto& ch = c->channel(reliable);
        auto pieces = wire::fragments(message, ch.tx_sn, chunk, c->markers, reliable);
        // Each piece uses up one number, wrapping at 32 bits: three pieces from 0xfffffffe leave
        // the next number at 1.
        ch.tx_sn = (ch.tx_sn + pieces.size()) & kSnMask;
        for (auto& p : pieces) send(c, std::move(p));
    }

    // A subscriber of `from` declared to `to`; `interest_id` when it answers
    // that interest's current part. Kept so its undeclaration follows, unless
    // `to` only asked for what is current.
    void tell_subscriber(const std::shared_ptr<Conn>& to, const Conn& from, std::uint32_t sub_id, const std::string& key,
                         std::optional<std::uint32_t> interest_id, bool follows) {
        // The router gives out its own id, because two sessions may have picked the same id for
        // different subscribers.
        const std::uint32_t id = next_answer_id++;
        if (follows) to->told.insert_or_assign({&from, sub_id}, id);
        send_network(to, wire::declare_subscriber(id, key, interest_id), true);
    }

    // A new subscriber of `from`, to every other session with a future
    // interest in its key that has not heard of it yet.
    void subscriber_declared(const Conn& from, std::uint32_t sub_id, const std::string& key) {
        for (const auto& other : conns) {
            if (other.get() == &from || other->told.contains({&from, sub_id})) continue;
            for (const auto& [interest, wanted] : other->future_interests) {
                if (!strell_core::transport::zenoh::keyexpr_intersects(wanted, key)) continue;
                tell_subscriber(other, from, sub_id, key, std::nullopt, true);
                // One declaration is enough, however many of this client's interests match the
                // key.
                break;
            }
        }
    }

    // A subscriber of `from` gone: every session told of it hears so.
    void subscriber_gone(const Conn& from, std::uint32_t sub_id, const std::string& key) {
        for (const auto& other : conns) {
            auto it = other->told.find({&from, sub_id});
            if (it == other->told.end()) continue;
            // Read before the erase, which ends the iterator's validity.
            const std::uint32_t id = it->second;
            other->told.erase(it);
            send_network(other, wire::undeclare_subscriber(id, key), true);
        }
    }

    // Ends a session once; later calls return at the top. The flag is set before the timers are
    // cancelled, so that the coroutines this wakes see it and leave their loops. Also works for a
    // connection still in its handshake, which is not in conns yet.
    void kill(const std::shared_ptr<Conn>& c) {
        if (c->dead) return;
        c->dead = true;
        c->link->close();
        c->wake.cancel();
        c->keep_alive.cancel();
        // Taken off the list first, so the loop below speaks to the remaining sessions only. That
        // loop also clears their entries in told, which are keyed by this connection's address.
        std::erase(conns, c);
        // A session's end takes its subscribers with it.
        for (const auto& [id, key] : c->client_subscribers) subscriber_gone(*c, id, key);
    }

    // With a wanted port of 0 the system picks a free one, which is why the port is read back from
    // the acceptor. A port that cannot be bound makes the constructor throw.
    std::uint16_t listen(std::uint16_t& port_out, std::uint16_t wanted = 0) {
        auto a = std::make_unique<tcp::acceptor>(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), wanted));
        port_out = a->local_endpoint().port();
        acceptors.push_back(std::move(a));
        return port_out;
    }
};

namespace {

using Impl = ZenohRouter::Impl;
using ConnPtr = std::shared_ptr<Conn>;

// Once the session is open this is the one place that sends on the link, so batches go out whole
// and in the order they were queued.
asio::awaitable<void> writer(Impl* r, ConnPtr c) {
    while (!c->dead) {
        if (c->queue.empty()) {
            error_code ec;
            // An expiry that never comes: the wait ends by being cancelled, and the loop then
            // looks again at both the flag and the queue.
            c->wake.expires_at(asio::steady_timer::time_point::max());
            co_await c->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        // Moved into the coroutine first, so the bytes stay alive during the send while others add
        // to the queue.
        Bytes b = std::move(c->queue.front());
        c->queue.pop_front();
        const error_code ec = co_await c->link->send(b);
        if (ec) {
            r->kill(c);
            co_return;
        }
    }
}

asio::awaitable<void> keep_alive(Impl* r, ConnPtr c) {
    // Four keep-alives fit in one lease: 10000 ms gives one every 2500 ms. The lower bound keeps a
    // lease under 4 ms, which divides to 0, from turning this into a busy loop.
    auto period = std::max(std::chrono::milliseconds(1), r->options.lease / 4);
    while (!c->dead) {
        error_code ec;
        c->keep_alive.expires_after(period);
        co_await c->keep_alive.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // kill cancels this timer, so the wait may have ended because the session did.
        if (c->dead) co_return;
        if (!r->silent) r->send(c, wire::keep_alive());
    }
}

// Accepts a sequence number on its channel; counts one that is not the next.
void check_sn(Impl* r, Channel& ch, std::uint64_t sn) {
    if (sn != ch.rx_next) r->record([&] { ++r->sn_errors; });
    // Carries on from the number received, so one gap counts once: expecting 5 and getting 7 is
    // one error, and 8 is then in order.
    ch.rx_next = (sn + 1) & kSnMask;
}

// Puts a key together from the client's own declarations: with id 3 declared as "demo/a", scope 3
// and suffix "/b" give "demo/a/b". An undeclared id adds nothing, leaving the suffix alone.
std::string client_key(const Conn& c, std::uint16_t scope, const std::string& suffix) {
    if (scope == 0) return suffix;
    auto it = c.client_exprs.find(scope);
    return (it == c.client_exprs.end() ? std::string() : it->second) + suffix;
}

// An interest from a publisher. Its current part: the subscribers of the
// other sessions that match it, then the final declaration, each carrying
// the interest's id. Its future part: kept until the interest ends, so that
// matching subscribers declared later, and the end of each it was told of,
// reach it without an interest id, as a 1.x router sends them.
void answer_interest(Impl* r, const ConnPtr& c, const wire::Interest& in) {
    if (in.mode == 0) {  // the end of a future interest
        c->future_interests.erase(in.id);
        return;
    }
    // Mode 1 asks for what is current, 2 for what comes later, 3 for both.
    const bool current = in.mode == 1 || in.mode == 3;
    const bool future = in.mode == 2 || in.mode == 3;
    const bool subscribers = in.options & 0x02;
    const std::string key = in.restricted ? client_key(*c, in.scope, in.suffix) : std::string("**");
    // From here to the final declaration nothing is awaited, so on the single io thread no
    // subscriber can come or go between the current part and the future one.
    if (future && subscribers) c->future_interests.insert_or_assign(in.id, key);
    if (!current) return;
    if (subscribers) {
        for (const auto& other : r->conns) {
            if (other == c) continue;
            for (const auto& [id, sub] : other->client_subscribers) {
                if (!strell_core::transport::zenoh::keyexpr_intersects(key, sub)) continue;
                r->tell_subscriber(c, *other, id, sub, in.id, future);
            }
        }
    }
    // Sent even when nothing matched or subscribers were not asked for, so the client knows that
    // the current part is complete.
    r->send_network(c, wire::declare_final(in.id), true);
}

// Decodes the whole body before acting on it: a body that fails to decode counts as one error and
// none of its messages takes effect.
void handle_network(Impl* r, const ConnPtr& c, std::span<const std::uint8_t> body) {
    std::vector<wire::NetworkMessage> messages;
    try {
        messages = wire::decode_network(body);
    } catch (const wire::WireError&) {
        r->record([&] { ++r->decode_errors; });
        return;
    }
    // The count also covers undeclarations and interests, although those are acted on; key
    // expression declarations are left out of it.
    auto skip = [&] { r->record([&] { ++r->skipped; }); };
    for (auto& m : messages) {
        std::visit(strell_core::Overload{
                       [&](const wire::PushPut& p) {
                           // Only a put that uses the sender's mapping is looked up in the
                           // client's table; otherwise the suffix is taken as the full key.
                           const std::string key = p.sender_mapping ? client_key(*c, p.scope, p.suffix) : p.suffix;
                           r->record([&] { r->puts.push_back({key, std::string(p.payload.begin(), p.payload.end())}); });
                       },
                       [&](const wire::DeclSubscriber& s) {
                           const std::string key = client_key(*c, s.scope, s.suffix);
                           // Kept by id, because the lookup on undeclaration goes by id and has to
                           // find the key again.
                           c->client_subscribers[s.id] = key;
                           // Told before it is recorded: a test that saw the
                           // subscription finds the declarations queued.
                           r->subscriber_declared(*c, s.id, key);
                           r->record([&] { r->subscriptions.push_back(key); });
                       },
                       [&](const wire::DeclKeyExpr& k) { c->client_exprs[k.id] = client_key(*c, k.scope, k.suffix); },
                       [&](const wire::UndeclSubscriber& u) {
                           auto it = c->client_subscribers.find(u.id);
                           if (it != c->client_subscribers.end()) {
                               // A copy, since the erase destroys the stored string while
                               // subscriber_gone still needs it.
                               const std::string key = it->second;
                               c->client_subscribers.erase(it);
                               r->subscriber_gone(*c, u.id, key);
                           }
                           skip();
                       },
                       [&](const wire::UndeclKeyExpr& u) {
                           c->client_exprs.erase(u.id);
                           skip();
                       },
                       [&](const wire::Interest& in) {
                           answer_interest(r, c, in);
                           skip();
                       },
                       [&](const wire::Skipped&) { skip(); },
                       // Requests, responses, OAM: the rest of the frame is not read.
                       [&](const wire::OtherNetwork&) { skip(); },
                   },
                   m);
    }
}

// Gathers the pieces of one message on its channel and handles it when a piece says that no more
// follow. The sequence number is checked first, so pieces that are then discarded still count
// towards the order.
void handle_fragment(Impl* r, const ConnPtr& c, const wire::Fragment& g) {
    auto& ch = c->channel(g.reliable);
    check_sn(r, ch, g.sn);
    if (c->markers) {
        // A first marker discards an unfinished message. Without agreed markers, pieces are simply
        // joined until the last one.
        if (g.first) ch.defrag.clear();
        else if (ch.defrag.empty()) return;  // no start seen: the message is incomplete
        if (g.drop) {
            ch.defrag.clear();
            return;
        }
    }
    ch.defrag.insert(ch.defrag.end(), g.payload.begin(), g.payload.end());
    if (g.more) return;
    Bytes whole = std::move(ch.defrag);
    // A vector that was moved from has no guaranteed content, so it is emptied for the next
    // message.
    ch.defrag.clear();
    handle_network(r, c, whole);
}

// Gives the first message of one batch and drops any others. Empty when the link failed or the
// batch held nothing; a decoding error passes on to serve.
asio::awaitable<std::optional<wire::ClientMessage>> read_one(ConnPtr c) {
    Bytes b;
    const error_code ec = co_await c->link->receive(b);
    if (ec) co_return std::nullopt;
    auto msgs = wire::decode_client_batch(b);
    if (msgs.empty()) co_return std::nullopt;
    co_return std::move(msgs.front());
}

asio::awaitable<void> refuse(Impl* r, ConnPtr c) {
    r->record([&] { ++r->refused; });  // before the client can see the refusal
    const Bytes close = wire::close(0x02, true);
    const error_code ec = co_await c->link->send(close);
    (void)ec;
    // Closing the link is enough: a refused connection has not joined conns, and no writer or
    // keep-alive runs for it yet.
    c->link->close();
}

// Runs one connection from INIT to its end. A decoding error during the handshake ends the
// connection, while one in an open session costs only the batch it was found in.
asio::awaitable<void> serve(Impl* r, ConnPtr c) {
    try {
        // A silent router takes connections but answers nothing, not even INIT.
        while (r->silent) {
            // Batches read here are lost, an INIT included. The flag is looked at between batches,
            // so a receive already waiting when answering resumes still swallows the next one.
            Bytes ignored;
            const error_code ec = co_await c->link->receive(ignored);
            if (ec) {
                c->link->close();
                co_return;
            }
        }
        auto first = co_await read_one(c);
        auto* syn = first ? std::get_if<wire::InitSyn>(&*first) : nullptr;
        // Anything but an INIT closes the link without counting as a refusal.
        if (!syn) {
            c->link->close();
            co_return;
        }
        const bool auth = r->options.usrpwd.has_value();
        if (auth && !syn->usrpwd) {
            co_await refuse(r, c);
            co_return;
        }
        // As a 1.x router: the smaller batch of both sides, and the patch both speak.
        c->batch_size = std::min(r->options.batch_size, syn->batch_size);
        // A client that speaks patch 0 gets 0, otherwise the smaller of the two: a client's 1
        // against a router's 0 gives 0, and fragments then carry no markers.
        const std::uint8_t patch = syn->patch == 0 ? 0 : std::min(syn->patch, r->options.patch);
        c->markers = patch >= 1;
        // Fresh for each connection. The client's proof is computed over it and compared below, so
        // a proof made for one connection does not fit another.
        const std::uint64_t nonce = random64();
        // The client has to return this unchanged in its OPEN, which ties the second step to this
        // INIT.
        Bytes cookie = wire::vle(random64());
        const Bytes ack = wire::init_ack(r->zid, static_cast<std::uint16_t>(c->batch_size), cookie,
                                         auth ? std::optional(nonce) : std::nullopt, patch);
        const error_code sent_ack = co_await c->link->send(ack);
        if (sent_ack) {
            r->kill(c);
            co_return;
        }

        auto second = co_await read_one(c);
        auto* open = second ? std::get_if<wire::OpenSyn>(&*second) : nullptr;
        bool ok = open && open->cookie == cookie;
        // The credentials are looked at only when the cookie matched, which also ensures that the
        // OPEN is there to be read.
        if (ok && auth)
            ok = open->usrpwd && open->user == r->options.usrpwd->first &&
                 open->hmac == wire::usrpwd_proof(nonce, r->options.usrpwd->second);
        if (!ok) {
            co_await refuse(r, c);
            co_return;
        }
        // The OPEN ack carries this number, so both channels have to start from exactly this
        // value, or the first message to the client would be out of order.
        const std::uint64_t tx_sn = random64() & kSnMask;
        for (auto& ch : c->channels) {
            ch.rx_next = open->initial_sn & kSnMask;
            ch.tx_sn = tx_sn;
        }
        // Counted before the client can see the session open.
        r->conns.push_back(c);
        r->record([&] { ++r->opened; });
        const Bytes open_ack = wire::open_ack(static_cast<std::uint64_t>(r->options.lease.count()), tx_sn, auth);
        const error_code sent_open = co_await c->link->send(open_ack);
        if (sent_open) {
            r->kill(c);
            co_return;
        }
        // The writer starts after the ack has been sent. A put queued since the connection joined
        // conns therefore waits and cannot overtake the ack.
        strell_core::runtime::spawn(r->ioc.get_executor(), "test router writer", writer(r, c));
        strell_core::runtime::spawn(r->ioc.get_executor(), "test router keep-alive", keep_alive(r, c));

        Bytes b;
        while (!c->dead) {
            const error_code ec = co_await c->link->receive(b);
            if (ec) break;
            // Dropped without checking sequence numbers: if frames or fragments were lost this
            // way, the next one after answering resumes counts as a sequence error on its channel.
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
                    auto& ch = c->channel(f->reliable);
                    check_sn(r, ch, f->sn);
                    // A whole frame in between means the fragmented message on this channel will
                    // not be finished, so its pieces are dropped.
                    ch.defrag.clear();
                    handle_network(r, c, f->body);
                } else if (auto* g = std::get_if<wire::Fragment>(&m)) {
                    handle_fragment(r, c, *g);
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
    // Reached when the link fails or a decoding error escapes the loop. Does nothing when the
    // writer or drop_sessions has already ended the session.
    r->kill(c);
}

// The TLS or websocket handshake of one accepted connection, then its session.
asio::awaitable<void> start(Impl* r, tcp::socket s, std::string protocol) {
    auto c = std::make_shared<Conn>(r->ioc.get_executor());
    if (protocol == "tcp") c->link = links::tcp_link(std::move(s));
    else if (protocol == "tls") c->link = co_await links::accept_tls(std::move(s), r->tls_ctx);
    else c->link = co_await links::accept_ws(std::move(s));
    // No link after the handshake: the attempt ends here and appears in none of the counts.
    if (!c->link) co_return;
    co_await serve(r, c);
}

// Each connection gets a coroutine of its own, so a slow handshake does not hold up the next
// client. An accept error ends this listener.
asio::awaitable<void> accept_loop(Impl* r, tcp::acceptor* a, std::string protocol) {
    for (;;) {
        error_code ec;
        tcp::socket s = co_await a->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        s.set_option(tcp::no_delay(true), ec);
        strell_core::runtime::spawn(r->ioc.get_executor(), "test router " + protocol + " session",
                                    start(r, std::move(s), protocol));
    }
}

}  // namespace

// Binds the ports before returning, so port() and endpoint() are valid as soon as the router
// exists and clients can connect at once.
ZenohRouter::ZenohRouter(ZenohRouterOptions options) : impl_(std::make_shared<Impl>()) {
    auto& r = *impl_;
    r.options = std::move(options);
    r.zid = Bytes(8);
    random_fill(r.zid.data(), r.zid.size());
    // Makes the last byte nonzero, 0x40 becoming 0x41. zid() prints that byte first, so the text
    // does not begin with 00.
    r.zid.back() |= 1;
    auto listen = [&](std::uint16_t& port, const char* protocol, std::uint16_t wanted = 0) {
        r.listen(port, wanted);
        strell_core::runtime::spawn(r.ioc.get_executor(), std::string("test router ") + protocol + " listener",
                                    accept_loop(&r, r.acceptors.back().get(), protocol));
    };
    if (r.options.tcp) listen(r.tcp_port, "tcp", r.options.tcp_port);
    if (r.options.tls) {
        // Needed before the listener, whose accepted connections use this context.
        r.tls_ctx = links::tls_context(r.options.tls_cert_file, r.options.tls_key_file);
        listen(r.tls_port, "tls");
    }
    if (r.options.ws) listen(r.ws_port, "ws");
    // Started last: until then no other thread touches the router, so the setup above needs no
    // lock. The waiting accept loops keep run() going; with every protocol switched off it returns
    // at once.
    r.thread = std::thread([&r] { r.ioc.run(); });
}

// The io thread is joined before conns and the acceptors are cleared, since until then they belong
// to it. Clients get no close message; their links just end.
ZenohRouter::~ZenohRouter() {
    impl_->ioc.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->conns.clear();
    impl_->acceptors.clear();
}

// Any name other than "tls" and "ws" gives the TCP port. The result is 0 for a listener that was
// not switched on.
std::uint16_t ZenohRouter::port(const std::string& protocol) const {
    if (protocol == "tls") return impl_->tls_port;
    if (protocol == "ws") return impl_->ws_port;
    return impl_->tcp_port;
}

// "tls" and "localhost" with port 40123 give "tls/localhost:40123".
std::string ZenohRouter::endpoint(const std::string& protocol, const std::string& host) const {
    return protocol + "/" + host + ":" + std::to_string(port(protocol));
}

// Writes the bytes from last to first, so 0x01 0xab reads "ab01". The id is fixed in the
// constructor, so no lock is needed.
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
// n is the total since the router started, not what arrives after the call: with three puts
// already recorded, waiting for the next one takes n = 4.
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
// Counts sessions ever opened; one that has ended still counts, so waiting for a reconnect takes n
// = 2.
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
// Arrival times from all sessions together, in the order received.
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
std::size_t ZenohRouter::skipped_messages() const {
    std::lock_guard lock(impl_->mu);
    return impl_->skipped;
}

// Returns at once; the sending happens on the io thread. The put goes to each session open at that
// moment, whether or not it subscribed to the key.
void ZenohRouter::send_put(const std::string& key, const std::string& payload, KeyForm form, bool reliable) {
    auto impl = impl_;
    asio::post(impl->ioc, [impl, key, payload, form, reliable] {
        for (auto& c : impl->conns) {
            if (c->dead) continue;
            switch (form) {
                case KeyForm::Full: impl->send_network(c, wire::push_put(0, key, false, payload), reliable); break;
                case KeyForm::Declared: {
                    // "demo/a/b" splits into "demo/a" and "/b", the slash staying with the suffix
                    // so that joining the two gives the key back. This form needs a key with a
                    // slash in it.
                    auto slash = key.rfind('/');
                    std::string prefix = key.substr(0, slash);
                    std::string suffix = key.substr(slash);
                    std::uint16_t id = c->next_expr++;
                    // Declared reliably even when the put is best effort, and queued first, so the
                    // id goes out before the put that uses it.
                    impl->send_network(c, wire::declare_keyexpr(id, prefix), true);
                    impl->send_network(c, wire::push_put(id, suffix, true, payload), reliable);
                    break;
                }
                case KeyForm::Fragmented:
                    // Pieces of at most 200 bytes force fragments where one frame would do: a
                    // message of 450 bytes goes as 200, 200 and 50.
                    impl->send_fragments(c, wire::push_put(0, key, false, payload),
                                         std::min<std::size_t>(200, c->batch_size - 16), reliable);
                    break;
            }
        }
    });
}

// Links stay open and clients' batches are still read, but nothing is acted on and keep-alives
// stop, so a client sees a router that hangs rather than one that went away.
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
        // A copy, because kill removes the connection from conns, which would upset a loop over
        // that list.
        auto all = impl->conns;
        for (auto& c : all) impl->kill(c);
    });
}

// Does its work with the openssl command line tool: a CA, a signing request for the server, and
// the server certificate signed from it. Gives nothing when a step fails, including when the tool
// is not installed.
std::optional<TestCertificates> make_test_certificates(const std::string& dir) {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    TestCertificates t{dir + "/ca.crt", dir + "/server.crt", dir + "/server.key"};
    const std::string q = "cd '" + dir + "' && ";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The steps are chained so that the first failure stops the rest. The parentheses gather the
    // output of them all into openssl.log, which lands in the directory because the change of
    // directory comes first.
    std::string script = q + "(openssl req -x509" + ec + " -keyout ca.key -out ca.crt -days 2 -subj '/CN=Strell Test CA'" +
                         " && openssl req" + ec + " -keyout server.key -out server.csr -subj '/CN=localhost'" +
                         " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.cnf" +
                         " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial" +
                         " -out server.crt -days 2 -extfile san.cnf) > openssl.log 2>&1";
    if (std::system(script.c_str()) != 0) return std::nullopt;
    return t;
}

}  // namespace strell_test_support
