#include "core/http/client.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/base/text.hpp"
#include "core/http/address.hpp"
#include "core/http/chunked.hpp"
#include "core/http/connection.hpp"
#include "core/http/sockets.hpp"
#include "core/http/wire.hpp"
#include "core/runtime/ready.hpp"
#include "core/runtime/recycled_frames.hpp"

namespace strell_core::http {

namespace asio = boost::asio;
using detail::Clock;
using detail::IoResult;
using detail::Transport;

namespace {

constexpr std::size_t kReadBuffer = 64 * 1024;

// ASCII only, whatever the C library's locale: header names are ASCII.
using text::iequals_ascii;

// The characters of a header name (RFC 9110's tchar), as a table: every
// header of every request is checked.
constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
    for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
    return t;
}();

bool token_char(unsigned char c) { return kTokenChars[c]; }

// Names the client writes itself, and what makes a header unsendable.
std::optional<std::string> header_problem(const Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return token_char(c); }))
            return "the header name \"" + name + "\" is not valid";
        // One pass over the value: find_first_of looks each byte up in the set.
        if (std::any_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }))
            return "the value of the header " + name + " holds a line break or NUL";
        if (iequals_ascii(name, "content-length") || iequals_ascii(name, "transfer-encoding"))
            return "the client writes " + name + " itself";
    }
    return std::nullopt;
}

bool asks_to_close(const Headers& headers) {
    const std::string* v = find_header(headers, "connection");
    if (!v) return false;
    return text::lower_ascii(*v).find("close") != std::string::npos;
}

bool method_has_body(Method m) { return m == Method::Post || m == Method::Put || m == Method::Patch; }

std::string request_head(const Request& r, const Target& t, const std::optional<ProxyAddress>& proxy) {
    using text::put;
    constexpr std::string_view kVersion = " HTTP/1.1\r\n", kHost = "Host: ", kProxyAuth = "Proxy-Authorization: ",
                               kLength = "Content-Length: ", kChunked = "Transfer-Encoding: chunked\r\n", kEnd = "\r\n";
    const std::string_view method = method_name(r.method);
    // A plain proxy gets the whole address; a tunnel or a direct connection the path.
    const std::string_view target = proxy && !t.tls ? t.absolute_form : t.origin_form;
    const bool host = !find_header(r.headers, "host");
    const std::string* proxy_auth = proxy && !t.tls && proxy->authorization ? &*proxy->authorization : nullptr;
    std::optional<std::uint64_t> length;
    bool chunked = false;
    if (const auto* whole = std::get_if<std::string>(&r.body)) {
        if (!whole->empty() || method_has_body(r.method)) length = whole->size();
    } else if (const auto* stream = std::get_if<StreamBody>(&r.body)) {
        if (stream->length) length = *stream->length;
        else chunked = true;
    } else if (method_has_body(r.method)) {
        length = 0;
    }
    char digits[24];
    const std::string_view length_text(
        digits, length ? static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, *length).ptr - digits) : 0);

    std::size_t size = method.size() + 1 + target.size() + kVersion.size() + kEnd.size();
    if (host) size += kHost.size() + t.authority.size() + kEnd.size();
    for (const auto& [name, value] : r.headers) size += name.size() + 2 + value.size() + kEnd.size();
    if (proxy_auth) size += kProxyAuth.size() + proxy_auth->size() + kEnd.size();
    if (length) size += kLength.size() + length_text.size() + kEnd.size();
    if (chunked) size += kChunked.size();

    std::string head(size, '\0');
    char* at = head.data();
    at = put(at, method);
    *at++ = ' ';
    at = put(at, target);
    at = put(at, kVersion);
    if (host) at = put(put(put(at, kHost), t.authority), kEnd);
    for (const auto& [name, value] : r.headers) at = put(put(put(put(at, name), ": "), value), kEnd);
    if (proxy_auth) at = put(put(put(at, kProxyAuth), *proxy_auth), kEnd);
    if (length) at = put(put(put(at, kLength), length_text), kEnd);
    if (chunked) at = put(at, kChunked);
    put(at, kEnd);
    return head;
}

// The limits of one request: the wait for the server, the deadline of the
// whole request and the limit on the wait for the reply head, when it has
// them.
struct Timing {
    std::chrono::milliseconds read_timeout{0};
    std::optional<Clock::time_point> end;
    std::chrono::milliseconds end_limit{0};
    std::optional<Clock::time_point> head_end;
    std::chrono::milliseconds head_limit{0};
    // Until the final reply's head has arrived.
    bool head_phase = true;
    bool by_deadline = false;
    bool by_head = false;

    void arm(Transport& t) {
        Clock::time_point when = Clock::now() + read_timeout;
        by_deadline = by_head = false;
        if (end && *end <= when) {
            when = *end;
            by_deadline = true;
        }
        if (head_phase && head_end && *head_end <= when) {
            when = *head_end;
            by_head = true;
            by_deadline = false;
        }
        t.arm(when);
    }
    std::string timeout_text(std::string_view waiting_for) const {
        if (by_head) return "no reply head within " + detail::limit_text(head_limit);
        if (by_deadline) return "the request's limit of " + detail::limit_text(end_limit) + " passed";
        return "no " + std::string(waiting_for) + " for " + detail::limit_text(read_timeout);
    }
};

ClientError io_failure(const IoResult& r, Transport& t, const Timing& timing, const std::string& url,
                       ClientErrorKind broken, std::string_view waiting_for) {
    if (t.watchdog_fired()) {
        ClientError e{ClientErrorKind::Timeout, timing.timeout_text(waiting_for), url, {}};
        e.head_limit = timing.by_head;
        return e;
    }
    if (r.ec == asio::error::operation_aborted) return ClientError{ClientErrorKind::Cancelled, "", url, r.ec};
    std::string detail = r.ec == asio::error::eof ? "the server closed the connection" : r.ec.message();
    return ClientError{broken, std::move(detail), url, r.ec};
}

using Sent = Expected<Reply, ClientError>;

}  // namespace

namespace detail {

// An open connection with the bytes read from it but not yet parsed.
struct Connection {
    explicit Connection(std::unique_ptr<Transport> t) : io(std::move(t)), buf(kReadBuffer) {}

    std::string_view buffered() const { return {buf.data() + begin, end - begin}; }
    void consume(std::size_t n) {
        begin += n;
        if (begin == end) begin = end = 0;
    }
    // Room after what is still unparsed; earlier pieces handed out are gone.
    std::span<char> room() {
        if (end == buf.size()) {
            if (begin > 0) {
                std::memmove(buf.data(), buf.data() + begin, end - begin);
                end -= begin;
                begin = 0;
            } else {
                buf.resize(buf.size() * 2);
            }
        }
        return {buf.data() + end, buf.size() - end};
    }
    void commit(std::size_t n) { end += n; }
    void widen(std::size_t n) {
        if (buf.size() < n) buf.resize(n);
    }
    // An idle connection (nothing buffered) keeps no more than the usual
    // buffer.
    void narrow() {
        if (buf.size() <= kReadBuffer || begin != end) return;
        begin = end = 0;
        buf.resize(kReadBuffer);
        buf.shrink_to_fit();
    }

    std::unique_ptr<Transport> io;
    std::vector<char> buf;
    std::size_t begin = 0, end = 0;
};

}  // namespace detail

using detail::Connection;

}  // namespace strell_core::http

// The exchange's frame (about 3 KiB), and the frame of the wait for its
// reply's head, serve the thread's next request.
STRELL_RECYCLED_FRAMES(strell_core::http::Sent, std::shared_ptr<strell_core::http::Client::State>,
                       strell_core::http::Request, strell_core::http::Timing);
STRELL_RECYCLED_FRAMES(std::optional<strell_core::http::ClientError>, strell_core::http::detail::Connection&,
                       strell_core::http::detail::ReplyParser&, strell_core::http::Timing&, const std::string&, bool);

namespace strell_core::http {

namespace {

using PoolKey = std::pair<asio::execution_context*, std::string>;

struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point since;
};

}  // namespace

struct Client::State : std::enable_shared_from_this<State> {
    explicit State(ClientSettings s) : settings(std::move(s)) {}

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

    // The pool, in shards by event loop: each loop's connections stay on
    // it, and the loops' threads, which take and give back a connection per
    // request, would otherwise queue on one lock.
    struct Shard {
        std::mutex mu;
        std::map<PoolKey, std::vector<Idle>> idle;
        // Contexts whose shutdown empties their part of the pool, and those
        // that have shut down (their connections must not come back).
        std::set<asio::execution_context*> watched;
        std::set<asio::execution_context*> gone;
    };
    static constexpr unsigned kShardBits = 3;
    std::array<Shard, std::size_t{1} << kShardBits> shards;
    std::atomic<bool> any_gone = false;

    Shard& shard_of(const asio::execution_context* ctx) {
        const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(ctx));
        return shards[(bits * 0x9E3779B97F4A7C15ull) >> (64 - kShardBits)];
    }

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

    void revive(asio::execution_context* ctx) {
        // Every request passes here; a context shuts down rarely.
        if (!any_gone.load(std::memory_order_acquire)) return;
        Shard& sh = shard_of(ctx);
        std::lock_guard<std::mutex> lock(sh.mu);
        sh.gone.erase(ctx);
    }

    // The most recently used first: it is the likeliest still open. Whether
    // it is, is asked of its socket outside the lock, which the pool's
    // other users on other threads are waiting for.
    std::unique_ptr<Connection> take(const PoolKey& key) {
        Shard& sh = shard_of(key.first);
        for (;;) {
            Idle entry;
            {
                std::lock_guard<std::mutex> lock(sh.mu);
                auto it = sh.idle.find(key);
                if (it == sh.idle.end() || it->second.empty()) return nullptr;
                // The emptied list stays, with its room, for the connection
                // to come back to: the pool's places are few.
                entry = std::move(it->second.back());
                it->second.pop_back();
            }
            if (Clock::now() - entry.since <= settings.idle_timeout && entry.conn->io->reusable_when_idle())
                return std::move(entry.conn);
        }
    }

    void give_back(const PoolKey& key, std::unique_ptr<Connection> conn);

    void drop_context(asio::execution_context* ctx) {
        std::vector<Idle> dropped;
        {
            Shard& sh = shard_of(ctx);
            std::lock_guard<std::mutex> lock(sh.mu);
            sh.gone.insert(ctx);
            any_gone.store(true, std::memory_order_release);
            sh.watched.erase(ctx);
            for (auto it = sh.idle.begin(); it != sh.idle.end();) {
                if (it->first.first != ctx) {
                    ++it;
                    continue;
                }
                for (auto& e : it->second) dropped.push_back(std::move(e));
                it = sh.idle.erase(it);
            }
        }
    }
};

namespace {

// Empties the pools of a context that shuts down, while its sockets can
// still be closed properly.
class PoolCleanup final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit PoolCleanup(asio::execution_context& ctx) : service(ctx) {}

    void watch(std::weak_ptr<Client::State> st) {
        std::lock_guard<std::mutex> lock(mu_);
        states_.push_back(std::move(st));
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<Client::State>> states;
        {
            std::lock_guard<std::mutex> lock(mu_);
            states.swap(states_);
        }
        for (auto& w : states)
            if (auto st = w.lock()) st->drop_context(&context());
    }

    std::mutex mu_;
    std::vector<std::weak_ptr<Client::State>> states_;
};

asio::execution_context::id PoolCleanup::id;

}  // namespace

void Client::State::give_back(const PoolKey& key, std::unique_ptr<Connection> conn) {
    conn->io->disarm();
    conn->narrow();
    std::vector<Idle> dropped;
    bool register_cleanup = false;
    {
        Shard& sh = shard_of(key.first);
        std::lock_guard<std::mutex> lock(sh.mu);
        if (settings.max_idle_per_host == 0 || sh.gone.count(key.first)) return;
        auto& list = sh.idle[key];
        list.push_back(Idle{std::move(conn), Clock::now()});
        while (list.size() > settings.max_idle_per_host) {
            dropped.push_back(std::move(list.front()));
            list.erase(list.begin());
        }
        register_cleanup = sh.watched.insert(key.first).second;
    }
    if (register_cleanup) asio::use_service<PoolCleanup>(*key.first).watch(weak_from_this());
}

const std::string* find_header(const Headers& headers, std::string_view name) {
    for (const auto& h : headers)
        if (iequals_ascii(h.first, name)) return &h.second;
    return nullptr;
}

std::string_view method_name(Method m) {
    switch (m) {
        case Method::Get: return "GET";
        case Method::Head: return "HEAD";
        case Method::Post: return "POST";
        case Method::Put: return "PUT";
        case Method::Patch: return "PATCH";
        case Method::Delete: return "DELETE";
        case Method::Options: return "OPTIONS";
    }
    return "GET";
}

// ---- reply ----

struct Reply::Exchange {
    std::shared_ptr<Client::State> st;
    PoolKey key;
    std::unique_ptr<Connection> conn;
    detail::ReplyParser parser;
    Timing timing;
    std::string url;
    bool reuse = true;
    bool ended = false;
    std::optional<ClientError> failed;
    std::vector<std::string_view> pieces;
    std::string joined;

    Exchange(std::shared_ptr<Client::State> s, PoolKey k, std::unique_ptr<Connection> c, detail::ReplyParser p,
             Timing t, std::string u, bool r)
        : st(std::move(s)), key(std::move(k)), conn(std::move(c)), parser(std::move(p)), timing(t), url(std::move(u)),
          reuse(r) {}
    ~Exchange() { release(); }

    // Back to the pool after a complete reply that leaves the connection
    // open; closed otherwise.
    void release() {
        if (!conn) return;
        if (ended && reuse && parser.keep_alive() && conn->buffered().empty()) st->give_back(key, std::move(conn));
        conn.reset();
    }
    void fail(ClientError e) {
        failed = std::move(e);
        conn.reset();
    }
    std::string_view joined_pieces() {
        if (pieces.size() == 1) return pieces.front();
        joined.clear();
        for (auto p : pieces) joined.append(p);
        return joined;
    }
};

Reply::Reply(std::unique_ptr<Exchange> ex) : ex_(std::move(ex)) {}
Reply::Reply(Reply&&) noexcept = default;
Reply& Reply::operator=(Reply&&) noexcept = default;
Reply::~Reply() = default;

const ReplyHead& Reply::head() const { return ex_->parser.head(); }
const std::string& Reply::url() const { return ex_->url; }

std::optional<CoreError> error_status_of(const Reply& reply) {
    const unsigned status = reply.status();
    if (status < 400 || status > 599) return std::nullopt;
    std::string text = "status " + std::to_string(status);
    if (!reply.head().reason.empty()) text += " " + reply.head().reason;
    return CoreError::http(text + " for " + redacted_url(reply.url()));
}
bool Reply::finished() const { return ex_->ended; }

void Reply::read_in_pieces_of(std::size_t bytes) {
    if (ex_->conn) ex_->conn->widen(bytes);
}

std::optional<Expected<std::string_view, ClientError>> Reply::next_piece_now() {
    Exchange& x = *ex_;
    if (x.failed) return unexpected(*x.failed);
    if (x.ended) {
        x.release();
        return std::string_view();
    }
    x.pieces.clear();
    while (true) {
        std::string_view data = x.conn->buffered();
        if (data.empty()) return std::nullopt;
        boost::system::error_code ec;
        std::size_t used = x.parser.put(data, x.pieces, ec);
        x.conn->consume(used);
        if (ec) {
            x.fail(ClientError{ClientErrorKind::Protocol, "the body is malformed: " + ec.message(), x.url, ec});
            return unexpected(*x.failed);
        }
        if (x.parser.done()) x.ended = true;
        if (!x.pieces.empty()) return x.joined_pieces();
        if (x.ended) {
            x.release();
            return std::string_view();
        }
        if (used == 0) return std::nullopt;
    }
}

asio::awaitable<Expected<std::string_view, ClientError>> Reply::next_piece() {
    Exchange& x = *ex_;
    while (true) {
        if (auto now = next_piece_now()) co_return std::move(*now);
        x.timing.arm(*x.conn->io);
        std::span<char> room = x.conn->room();
        IoResult r = co_await x.conn->io->read_some(room.data(), room.size());
        if (r.ec) {
            if (r.ec == asio::error::eof && x.parser.needs_eof() && !x.conn->io->watchdog_fired()) {
                boost::system::error_code ec;
                x.parser.put_eof(ec);
                if (!ec) {
                    x.ended = true;
                    x.reuse = false;
                    x.release();
                    co_return std::string_view();
                }
            }
            x.fail(io_failure(r, *x.conn->io, x.timing, x.url, ClientErrorKind::ResetAfterStatus, "data from the server"));
            co_return unexpected(*x.failed);
        }
        x.conn->commit(r.bytes);
    }
}

asio::awaitable<Expected<std::string, ClientError>> Reply::read_body(std::optional<std::size_t> cap) {
    std::string out;
    const auto& announced = head().content_length;
    if (cap && announced && *announced > *cap) {
        ex_->fail(ClientError{ClientErrorKind::BodyTooLarge,
                              "the body of " + std::to_string(*announced) + " bytes is over the limit of " +
                                  std::to_string(*cap),
                              ex_->url, {}});
        co_return unexpected(*ex_->failed);
    }
    if (announced) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*announced, 16u << 20)));
    while (true) {
        auto piece = co_await next_piece();
        if (!piece) co_return unexpected(piece.error());
        if (piece->empty()) break;
        if (cap && out.size() + piece->size() > *cap) {
            ex_->fail(ClientError{ClientErrorKind::BodyTooLarge,
                                  "the body is over the limit of " + std::to_string(*cap) + " bytes", ex_->url, {}});
            co_return unexpected(*ex_->failed);
        }
        out.append(*piece);
    }
    ex_->release();
    co_return std::move(out);
}

// ---- client ----

namespace {

struct SendOutcome {
    // Bytes of the first write; 0 means nothing of the request left.
    std::size_t first_write = 0;
    std::optional<ClientError> error;
};

// The head and a whole body as far as the connection takes them at once,
// without a wait: sent when it took all (most requests), else the bytes it
// took, for write_request to go on from.
std::optional<SendOutcome> write_request_now(Connection& c, const std::string& head, const RequestBody& body,
                                             std::size_t& taken) {
    taken = 0;
    if (std::holds_alternative<StreamBody>(body)) return std::nullopt;
    std::array<std::string_view, 2> parts{head};
    std::size_t count = 1;
    const auto* whole = std::get_if<std::string>(&body);
    if (whole && !whole->empty()) parts[count++] = *whole;
    taken = c.io->write_now(std::span<const std::string_view>(parts.data(), count));
    if (taken < head.size() + (count == 2 ? parts[1].size() : 0)) return std::nullopt;
    return SendOutcome{taken, std::nullopt};
}

// The request from its byte `already` on.
asio::awaitable<SendOutcome> write_request(Connection& c, const std::string& head, RequestBody& body, Timing& timing,
                                           const std::string& url, std::size_t already) {
    SendOutcome out;
    auto broken = [&](const IoResult& r) {
        return io_failure(r, *c.io, timing, url, ClientErrorKind::ResetBeforeStatus, "progress sending the request");
    };
    std::array<std::string_view, 3> parts{head};
    std::size_t count = 1;
    auto* whole = std::get_if<std::string>(&body);
    if (whole && !whole->empty()) parts[count++] = *whole;
    std::size_t from = 0;
    for (std::size_t skip = already; skip > 0 && from < count;) {
        const std::size_t n = std::min(skip, parts[from].size());
        parts[from].remove_prefix(n);
        skip -= n;
        if (parts[from].empty()) ++from;
    }
    timing.arm(*c.io);
    IoResult first = co_await c.io->write(std::span<const std::string_view>(parts.data() + from, count - from));
    out.first_write = already + first.bytes;
    if (first.ec) {
        out.error = broken(first);
        co_return out;
    }
    auto* stream = std::get_if<StreamBody>(&body);
    if (!stream) co_return out;

    std::uint64_t sent = 0;
    while (true) {
        auto piece = co_await stream->next();
        if (!piece) {
            out.error = ClientError{ClientErrorKind::RequestBody, piece.error(), url, {}};
            co_return out;
        }
        if (!*piece) break;
        const std::string& bytes = **piece;
        if (bytes.empty()) continue;
        sent += bytes.size();
        if (stream->length && sent > *stream->length) {
            out.error = ClientError{ClientErrorKind::RequestBody,
                                    "the body is longer than the announced " + std::to_string(*stream->length) + " bytes",
                                    url, {}};
            co_return out;
        }
        ChunkSizeRoom size_line;
        std::array<std::string_view, 3> framed{std::string_view(), bytes, std::string_view()};
        if (!stream->length) {
            framed[0] = chunk_size_line(size_line, bytes.size());
            framed[2] = kChunkEnd;
        }
        timing.arm(*c.io);
        IoResult r = co_await c.io->write(framed);
        if (r.ec) {
            out.error = broken(r);
            co_return out;
        }
    }
    if (stream->length && sent != *stream->length) {
        out.error = ClientError{ClientErrorKind::RequestBody,
                                "the body ended after " + std::to_string(sent) + " of the announced " +
                                    std::to_string(*stream->length) + " bytes",
                                url, {}};
        co_return out;
    }
    if (!stream->length) {
        std::array<std::string_view, 1> last{kLastChunk};
        timing.arm(*c.io);
        IoResult r = co_await c.io->write(last);
        if (r.ec) out.error = broken(r);
    }
    co_return out;
}

asio::awaitable<std::optional<ClientError>> read_head(Connection& c, detail::ReplyParser& p, Timing& timing,
                                                      const std::string& url, bool head_request) {
    std::vector<std::string_view> unused;
    while (true) {
        std::string_view data = c.buffered();
        if (!data.empty()) {
            boost::system::error_code ec;
            std::size_t used = p.put(data, unused, ec);
            c.consume(used);
            if (ec) co_return ClientError{ClientErrorKind::Protocol, "the reply is not HTTP/1.1: " + ec.message(), url, ec};
            if (p.header_done()) {
                const unsigned status = p.head().status;
                if (status == 101)
                    co_return ClientError{ClientErrorKind::Protocol, "the server switched protocols", url, {}};
                if (status >= 200) co_return std::nullopt;
                // An interim reply (100 Continue and the like): the real one follows.
                p.reset();
                if (head_request) p.skip_body();
                continue;
            }
            if (used > 0) continue;
        }
        timing.arm(*c.io);
        std::span<char> room = c.room();
        IoResult r = co_await c.io->read_some(room.data(), room.size());
        if (r.ec) co_return io_failure(r, *c.io, timing, url, ClientErrorKind::ResetBeforeStatus, "reply from the server");
        c.commit(r.bytes);
    }
}

}  // namespace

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

std::size_t Client::idle_connections() const {
    std::size_t n = 0;
    for (auto& sh : st_->shards) {
        std::lock_guard<std::mutex> lock(sh.mu);
        for (const auto& [key, list] : sh.idle) n += list.size();
    }
    return n;
}

void Client::clear_idle() const {
    for (auto& sh : st_->shards) {
        std::map<PoolKey, std::vector<Idle>> dropped;
        std::lock_guard<std::mutex> lock(sh.mu);
        dropped.swap(sh.idle);
    }
}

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
        std::erase_if(request.headers, [](const auto& h) { return iequals_ascii(h.first, "authorization"); });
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
    st->revive(ctx);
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

        PoolKey key{ctx, proxy ? target.pool_name + proxy->text : target.pool_name};
        const std::string head = request_head(request, target, proxy);
        const bool head_request = request.method == Method::Head;

        std::unique_ptr<Connection> conn;
        for (int attempt = 0;; ++attempt) {
            conn = attempt == 0 ? st->take(key) : nullptr;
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
            std::size_t taken = 0;
            // The written outcome initialises a local of its own: GCC 12 frees
            // a class-type result awaited inside a conditional expression
            // twice.
            std::optional<SendOutcome> now = write_request_now(*conn, head, request.body, taken);
            if (!now) {
                SendOutcome written = co_await write_request(*conn, head, request.body, timing, url, taken);
                now.emplace(std::move(written));
            }
            SendOutcome& sent = *now;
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
        auto failed = co_await read_head(*conn, parser, timing, url, head_request);
        if (failed) co_return unexpected(std::move(*failed));
        // The head's limit ends with the head: each read of the body arms its own.
        conn->io->disarm();

        const bool reuse = !asks_to_close(request.headers);
        Timing body_timing = timing;
        body_timing.head_phase = false;
        auto exchange = std::make_unique<Reply::Exchange>(st, std::move(key), std::move(conn), std::move(parser),
                                                          body_timing, url, reuse);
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

}  // namespace

// Not a coroutine: the request is checked and its time limits start when
// this is called; the exchange runs in one frame of its own.
asio::awaitable<Expected<Reply, ClientError>> Client::send(Request request) const {
    const ClientSettings& cfg = st_->settings;
    const Clock::time_point start = Clock::now();

    if (auto problem = header_problem(request.headers)) {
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
