#include "core/serve/forward/route.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>

#include <variant>

#include "core/http/local_client.hpp"
#include "core/http/tcp_probe.hpp"
#include "core/log/log.hpp"
#include "core/base/text.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/ready.hpp"
#include "core/serve/errors.hpp"
#include "core/serve/forward/peer_trouble.hpp"
#include "core/serve/stall.hpp"
#include "core/runtime/recycled_frames.hpp"

// The route's frame (about 3 KiB) serves the thread's next request.
STRELL_RECYCLED_FRAMES(strell_core::serve::Reply, strell_core::serve::RouteRequest,
                       std::vector<strell_core::routing::PlacedDestination>, strell_core::serve::RouteContext);

namespace strell_core::serve {

namespace asio = boost::asio;
namespace bjson = boost::json;
using namespace asio::experimental::awaitable_operators;
using routing::CloudTarget;
using routing::LocalTarget;
using routing::PeerTarget;
using routing::PlacedDestination;
using Steady = std::chrono::steady_clock;

namespace {

const ApiTranslation kNoTranslation;
// What a route given no reading of this computer's engine knows of it.
const LocalEngine kNoEngine;

constexpr std::string_view kForwardTarget = "strell_core::serve::forward";
constexpr std::string_view kNoneAnswered = "none of the destinations in this computer's route answered";

using Kind = DestinationKind;

Kind kind_of(const routing::RouteTarget& t) {
    if (std::holds_alternative<LocalTarget>(t)) return Kind::Local;
    if (std::holds_alternative<PeerTarget>(t)) return Kind::Peer;
    return Kind::Cloud;
}

std::string_view kind_word(Kind k) {
    switch (k) {
    case Kind::Local: return "local";
    case Kind::Peer: return "peer";
    case Kind::Cloud: return "cloud";
    }
    return "cloud";
}


struct AttemptFailure {
    bool refused = false;
    std::optional<FailedReply> reply;
    FailureClass failure_class = FailureClass::Outage;
    bool counts = false;
    PeerTrouble trouble = PeerTrouble::None;
    bool offline = false;
};

// The analytics category of a failed attempt.
std::string_view failure_category(const AttemptFailure& f) {
    const std::optional<std::uint16_t> status = f.reply ? std::optional<std::uint16_t>(f.reply->status) : std::nullopt;
    if (status == 400 && f.failure_class == FailureClass::Outage) return "request_invalid";
    if (f.offline) return "internet_unavailable";
    if (f.failure_class == FailureClass::PeerOffline) return "peer_offline";
    if (!f.reply) return "connectivity_failure";
    if (f.failure_class == FailureClass::Auth) return "credentials_rejected";
    if (f.failure_class == FailureClass::ModelNotFound || f.failure_class == FailureClass::PeerModelNotOffered)
        return "model_unavailable";
    if (status == 429) return "rate_limited";
    return "destination_unavailable";
}

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};

std::optional<HostPort> host_and_port(std::string_view base) {
    auto url = boost::urls::parse_uri(base);
    if (!url || url->encoded_host().empty()) return std::nullopt;
    HostPort hp{std::string(url->host_name().empty() ? url->encoded_host() : url->host_name()), 0};
    if (url->host_type() == boost::urls::host_type::ipv6) hp.host = url->host_address();
    if (url->has_port()) {
        hp.port = url->port_number();
        return hp;
    }
    const std::string_view scheme = url->scheme();
    if (scheme == "http" || scheme == "ws") hp.port = 80;
    else if (scheme == "https" || scheme == "wss") hp.port = 443;
    else if (scheme == "ftp") hp.port = 21;
    else return std::nullopt;
    return hp;
}

// What ended the wait for a reply's head.
struct Waited {
    enum class Kind : std::uint8_t { Sent, TimedOut, Unreachable } kind = Kind::Sent;
    std::optional<Expected<http::Reply, http::ClientError>> sent;
    bool offline = false;
};

asio::awaitable<Waited> send_op(const http::Client* client, http::Request request) {
    Waited w;
    auto reply = co_await client->send(std::move(request));
    w.sent.emplace(std::move(reply));
    co_return w;
}

// A cancelled wait throws, so that what follows it (a log line, the next
// pass over the destinations) never runs for a request that was dropped.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<Waited> limit_op(std::chrono::milliseconds limit, bool armed) {
    if (!armed) {
        runtime::Notify never;
        co_await never.notified();
    }
    co_await sleep_for(limit);
    LOG_DEBUG(kForwardTarget, "upstream sent nothing in time",
              {"secs", static_cast<unsigned long long>(limit.count() / 1000)});
    Waited w;
    w.kind = Waited::Kind::TimedOut;
    co_return w;
}

// Connects to host:port within the limit; none: connected, else whether the
// error shows no network.
asio::awaitable<std::optional<bool>> probe_connect(HostPort hp, std::chrono::milliseconds limit) {
    const boost::system::error_code ec = co_await http::probe_tcp(std::move(hp.host), hp.port, limit);
    if (!ec) co_return std::nullopt;
    if (ec == asio::error::timed_out) co_return false;  // no answer in time: not known to be offline
    const bool offline = ec == asio::error::host_unreachable || ec == asio::error::network_unreachable ||
                         ec == asio::error::network_down || ec == boost::system::errc::address_not_available ||
                         ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again;
    co_return offline;
}

asio::awaitable<Waited> probe_op(std::optional<HostPort> hp, std::chrono::milliseconds after,
                                 std::chrono::milliseconds limit) {
    runtime::Notify never;
    if (!hp) co_await never.notified();
    co_await sleep_for(after);
    std::optional<bool> failed = co_await probe_connect(*hp, limit);
    if (!failed) co_await never.notified();  // reachable: the send goes on
    LOG_INFO(kRequestsTarget, "upstream slow to answer and not reachable", {"offline", *failed});
    Waited w;
    w.kind = Waited::Kind::Unreachable;
    w.offline = *failed;
    co_return w;
}

using Attempt = std::variant<http::Reply, AttemptFailure>;

}  // namespace
}  // namespace strell_core::serve

// The frames of an attempt, whatever it waits for, and of the judging of its
// reply serve the thread's next request.
template <class Wait>
struct std::coroutine_traits<boost::asio::awaitable<strell_core::serve::Attempt>, Wait, strell_core::serve::Kind,
                             std::string_view, std::string_view> {
    using promise_type = strell_core::runtime::RecycledFrame<strell_core::serve::Attempt>;
};

namespace strell_core::serve {
namespace {

AttemptFailure no_reply_failure(Kind kind, bool offline) {
    AttemptFailure f;
    f.failure_class = FailureClass::Outage;
    f.counts = true;
    f.trouble = kind == Kind::Peer ? PeerTrouble::Silent : PeerTrouble::None;
    f.offline = offline;
    return f;
}

AttemptFailure send_failure(Kind kind, const http::ClientError& error) {
    LOG_INFO(kRequestsTarget, "upstream not reachable", {"error", error.text()},
             {"causes", error.cause ? error.cause.message() : std::string()});
    AttemptFailure f;
    f.failure_class = kind == Kind::Peer ? FailureClass::PeerOffline : FailureClass::Outage;
    // The engine not listening says nothing of its health; a destination
    // that took the request and closed on it was answering that request,
    // not failing everyone's.
    f.counts = !(kind == Kind::Local && error.kind == http::ClientErrorKind::ConnectRefused) &&
               error.kind != http::ClientErrorKind::ResetBeforeStatus;
    f.offline = kind == Kind::Cloud && shows_no_network(error);
    if (kind == Kind::Peer) f.trouble = classify_peer_failure(error);
    return f;
}

// Sorts a reply other than a 2xx one, which is answered as it stands, into
// failed or refused. `sent` is the client's body, which a provider's error
// text may quote; `secret` is what this gateway added to the request (the
// provider's key, this device's credential), which the answer may quote
// too and which never goes on to the client, nor to the log.
asio::awaitable<Attempt> judge_reply(http::Reply reply, Kind kind, std::string_view sent, std::string_view secret) {
    const unsigned status = reply.status();
    AttemptFailure f;
    const bool gate = status == 503 && kind == Kind::Peer && reply.header(kPeerGateHeader) != nullptr;
    FailedReply failed;
    failed.status = static_cast<std::uint16_t>(status);
    if (const std::string* ct = reply.header("content-type")) failed.content_type = *ct;
    failed.body = co_await read_capped_body(reply, kErrorBodyLimit);
    if (remove_secret(failed, secret))
        LOG_INFO(kRequestsTarget, "removed this gateway's credential from the destination's answer",
                 {"destination", kind_word(kind)}, {"status", status});
    const bool cloud = kind == Kind::Cloud;
    const bool counted_status = (status >= 500 && status <= 599) || (status == 402 && cloud) ||
                                (cloud && (status == 401 || status == 403 || status == 404 || status == 408 ||
                                           status == 429));
    if (gate || counted_status || status == 401 || status == 403 || status == 404 || status == 408 || status == 429) {
        f.counts = gate || counted_status;
        if (gate) f.failure_class = FailureClass::PeerModelNotOffered;
        else if (status == 401 || status == 403) f.failure_class = FailureClass::Auth;
        else if (status == 404) f.failure_class = FailureClass::ModelNotFound;
        else f.failure_class = FailureClass::Outage;
    } else if (status == 400 && cloud) {
        // A rejection of the key in words the client wrote itself is only
        // the provider quoting the request back.
        const bool key = is_key_rejection(failed.body) && !is_key_rejection(sent);
        f.failure_class = key ? FailureClass::Auth : FailureClass::Outage;
        f.counts = key;
    } else if (status == 400 && is_context_size_error(failed.body)) {
        f.failure_class = FailureClass::Outage;
    } else {
        f.refused = true;
    }
    f.reply = std::move(failed);
    co_return Attempt(std::move(f));
}

// What the wait ended with, as far as it can be told without reading the
// reply: the attempt's outcome, or a reply outside 2xx for `judge_reply`.
std::variant<Attempt, http::Reply> settle(Waited waited, Kind kind) {
    if (waited.kind != Waited::Kind::Sent) return Attempt(no_reply_failure(kind, waited.offline));
    // Called off because the request was dropped: nothing is known of the
    // destination, so nothing counts against it.
    if (!*waited.sent && waited.sent->error().kind == http::ClientErrorKind::Cancelled)
        throw boost::system::system_error(asio::error::operation_aborted);
    if (!*waited.sent) return Attempt(send_failure(kind, waited.sent->error()));
    http::Reply reply = std::move(**waited.sent);
    if (reply.status() >= 200 && reply.status() <= 299) return Attempt(std::move(reply));
    return reply;
}

Waited waited_of(Expected<http::Reply, http::ClientError> sent) {
    Waited w;
    w.sent.emplace(std::move(sent));
    return w;
}

template <class... Ways>
Waited waited_of(std::variant<Ways...> first) {
    return std::visit([](auto& w) -> Waited { return std::move(w); }, first);
}

// The attempt once `wait` (the send, or the send raced with its limits) ends.
template <class Wait>
asio::awaitable<Attempt> attempt_after(Wait wait, Kind kind, std::string_view sent, std::string_view secret) {
    std::variant<Attempt, http::Reply> settled = settle(waited_of(co_await std::move(wait)), kind);
    if (auto* done = std::get_if<Attempt>(&settled)) co_return std::move(*done);
    Attempt judged = co_await judge_reply(std::move(std::get<http::Reply>(settled)), kind, sent, secret);
    co_return judged;
}

// Not a coroutine: the request goes on at once into the wait, whose frame
// holds no more than the wait and its reply. `up` is taken from the caller,
// not copied.
asio::awaitable<Attempt> attempt(UpstreamRequest&& up, Kind kind, bool first_reply_limit, std::optional<HostPort> probe,
                                 const RouteSettings& settings, std::string_view sent, std::string_view secret) {
    if (up.unsendable) return runtime::ready(Attempt(send_failure(kind, *up.unsendable)));
    if (!first_reply_limit && !probe) return attempt_after(up.client->send(std::move(up.request)), kind, sent, secret);
    auto sending = send_op(up.client, std::move(up.request));
    auto limit = limit_op(settings.first_reply_limit, first_reply_limit);
    auto probing = probe_op(std::move(probe), settings.probe_after, settings.probe_limit);
    return attempt_after(std::move(sending) || std::move(limit) || std::move(probing), kind, sent, secret);
}

// What the request to `target` carries that this gateway put in: the
// provider's key, this device's credential, the engine's key.
std::string_view added_secret(const routing::RouteTarget& target, const ClientRequest& client,
                              const LocalEngine& engine) {
    if (const auto* cloud = std::get_if<CloudTarget>(&target)) return cloud->api_key;
    if (std::holds_alternative<PeerTarget>(target)) return client.peer_credential ? std::string_view(*client.peer_credential) : std::string_view{};
    return engine.key;
}

bool body_stream_true(const bjson::value* body) {
    const bjson::object* o = body ? body->if_object() : nullptr;
    const bjson::value* v = o ? o->if_contains("stream") : nullptr;
    return v && v->is_bool() && v->get_bool();
}

const bjson::string* body_model(const bjson::value* body) {
    const bjson::object* o = body ? body->if_object() : nullptr;
    const bjson::value* v = o ? o->if_contains("model") : nullptr;
    return v && v->is_string() ? &v->get_string() : nullptr;
}

// Of the destinations held off, the one whose hold ends first (the first of
// them when none is held any more).
std::size_t held_off_longest(const Breaker& breaker, const std::vector<PlacedDestination>& destinations,
                             const std::vector<std::size_t>& held) {
    std::size_t best = held.front();
    std::optional<SteadyTime> best_until;
    for (std::size_t i : held) {
        const std::optional<SteadyTime> until = breaker_held_until(breaker, breaker_key(destinations[i]));
        if (!until) return i;
        if (!best_until || *until < *best_until) {
            best = i;
            best_until = until;
        }
    }
    return best;
}

// The model `d` asks its destination for: the one it names in place of the
// client's, else the body's.
std::optional<std::string_view> model_asked(const PlacedDestination& d, const bjson::value* body) {
    if (d.model_override) return std::string_view(*d.model_override);
    if (const bjson::string* m = body_model(body)) return std::string_view(*m);
    return std::nullopt;
}

// The stall watch's target for this computer's engine.
std::optional<StallTarget> stall_watch_target(const PlacedDestination& d, const bjson::value* body,
                                              std::string_view path, const LocalEngine& engine) {
    const auto* local = std::get_if<LocalTarget>(&d.target);
    if (!local) return std::nullopt;
    const std::optional<std::string_view> model = model_asked(d, body);
    if (!model) return std::nullopt;
    return StallTarget{std::string(*model), engine.port_for(local->port), &http::shared_local_http_client(),
                       client_api_of_path(path), engine.key};
}

}  // namespace

bool is_key_rejection(std::string_view reply_text) {
    const std::string t = text::lower_ascii(reply_text);
    return text::contains(t, "api_key_invalid") || text::contains(t, "invalid_api_key") || text::contains(t, "valid api key") ||
           text::contains(t, "incorrect api key");
}

bool shows_no_network(const http::ClientError& error) {
    if (error.kind == http::ClientErrorKind::Dns || error.kind == http::ClientErrorKind::Unreachable) return true;
    const std::string shown = error.text();
    if (text::contains(shown, "dns error") || text::contains(shown, "failed to lookup address")) return true;
    const std::error_code c = error.cause;
    return c == std::errc::host_unreachable || c == std::errc::network_unreachable ||
           c == std::errc::address_not_available || c == std::errc::network_down;
}

PeerTrouble classify_peer_failure(const http::ClientError& error) {
    const std::error_code c = error.cause;
    if (c == std::errc::host_unreachable || c == std::errc::network_unreachable ||
        error.kind == http::ClientErrorKind::Unreachable)
        return PeerTrouble::Blocked;
    if (c == std::errc::connection_refused || error.kind == http::ClientErrorKind::ConnectRefused)
        return PeerTrouble::Refused;
    if (text::contains(error.detail, "No route to host") || text::contains(error.detail, "Host is down")) return PeerTrouble::Blocked;
    if (text::contains(error.detail, "Connection refused")) return PeerTrouble::Refused;
    return PeerTrouble::Silent;
}

asio::awaitable<std::string> read_capped_body(http::Reply& reply, std::size_t limit) {
    std::string out;
    for (;;) {
        auto piece = co_await reply.next_piece();
        if (!piece || piece->empty()) break;
        if (out.size() < limit) out.append(piece->substr(0, limit - out.size()));
    }
    co_return out;
}

// ---- the skip verdict ----

std::optional<SkipReason> skip_verdict(const StepFacts& facts) {
    if (!facts.forced && !facts.breaker_allows) return SkipReason::HeldOff;
    switch (facts.kind) {
    case DestinationKind::Peer:
        if (!facts.peer_credential) return SkipReason::NoPeerCredential;
        break;
    case DestinationKind::Local:
        if (facts.engine_cant_run) return SkipReason::EngineCantRun;
        if (facts.over_context) return SkipReason::OverContext;
        break;
    case DestinationKind::Cloud: break;
    }
    if (facts.continues_stored_response) return SkipReason::StoredResponse;
    return std::nullopt;
}

std::string_view skip_words(SkipReason reason) {
    switch (reason) {
    case SkipReason::HeldOff: return "skipped: failing repeatedly, held off for now";
    case SkipReason::NoPeerCredential: return "skipped: no credential for peers yet";
    case SkipReason::EngineCantRun: return "skipped: this computer's model engine can't run";
    case SkipReason::OverContext: return "skipped: the request is longer than this model's context";
    case SkipReason::StoredResponse: return "skipped: it continues a stored response, which only OpenAI keeps";
    }
    return "skipped";
}

bool longer_than_context(std::string_view body_text, std::uint32_t context_tokens) {
    const std::uint64_t limit = std::uint64_t{context_tokens} * 5;
    return non_space_bytes(body_text) > limit && !carries_media(body_text);
}

// ---- the walk over the destinations ----

namespace {

// The reply's translators for one destination.
struct Translators {
    ReplyTranslatorFactory messages;
    ReplyTranslatorFactory responses;
    // The answer is translated, whether or not the gateway has the translator.
    bool translated = false;
};

// One request's walk over its destinations: what each step reads, and what
// the walk keeps for the client's error in case none answers.
struct RouteWalk {
    RouteWalk(const RouteRequest& r, const std::vector<PlacedDestination>& ds, const RouteContext& c)
        : request(r), destinations(ds), context(c), breaker(*c.breaker),
          engine(c.local_engine ? *c.local_engine : kNoEngine), path(r.client.path),
          parsed(r.body ? &*r.body : nullptr),
          anthropic_client(path == "/v1/messages" || path == "/v1/messages/count_tokens"),
          counting(path == "/v1/messages/count_tokens" || path == "/v1/responses/input_tokens") {}

    const RouteRequest& request;
    const std::vector<PlacedDestination>& destinations;
    const RouteContext& context;
    Breaker& breaker;
    const LocalEngine& engine;
    const std::string& path;
    const bjson::value* parsed;
    const bool anthropic_client;
    const bool counting;  // token counting, which any model's context takes

    // The most telling failure so far, its category and a peer's trouble.
    std::optional<FailedReply> kept;
    std::optional<std::string> category;
    std::optional<std::pair<std::string, PeerTrouble>> peer_detail;
    // A destination's failure counts against it once per request, however
    // many passes meet it. Sized at the first failure: most requests have none.
    std::vector<bool> counted;
    bool any_tried = false;
    // Each destination's facts besides its breaker, once worked out.
    mutable std::vector<std::optional<StepFacts>> facts_seen;

    void note_received() const {
        LOG_INFO(kRequestsTarget, "received", {"path", path}, {"streamed", body_stream_true(parsed)},
                 {"bytes", static_cast<unsigned long long>(request.client.body.size())});
    }

    // What the verdict on `d` reads as its turn comes. Its breaker is asked
    // unless the destination is tried all the same (the answer may let one
    // trial request through).
    StepFacts facts_of(std::size_t i, const BreakerKey& key, bool forced) {
        StepFacts f = facts_but_breaker(i);
        f.forced = forced;
        f.breaker_allows = forced || breaker_allow(breaker, key);
        return f;
    }

    // What the verdict on destination `i` reads besides its breaker, worked
    // out once for the request: a look ahead and the destination's own turn
    // read the same. The request's length is read only of this computer's
    // engine when it can run and the request isn't a token count.
    StepFacts facts_but_breaker(std::size_t i) const {
        if (facts_seen.empty()) facts_seen.resize(destinations.size());
        if (facts_seen[i]) return *facts_seen[i];
        const PlacedDestination& d = destinations[i];
        StepFacts f;
        f.kind = kind_of(d.target);
        f.peer_credential = request.client.peer_credential.has_value();
        if (f.kind == Kind::Local) {
            f.engine_cant_run = engine.port_notice.has_value();
            if (!f.engine_cant_run && !counting) f.over_context = over_context_of(d);
        }
        f.continues_stored_response = continues_stored_response(path, parsed, d.target);
        facts_seen[i] = f;
        return f;
    }

    // The planned context of the model `d` asks this computer's engine for,
    // when the request is longer than it.
    std::optional<std::uint32_t> over_context_of(const PlacedDestination& d) const {
        const std::optional<std::string_view> model = model_asked(d, parsed);
        if (!model) return std::nullopt;
        const std::optional<std::uint32_t> tokens = engine.planned_context(*model);
        if (!tokens || !longer_than_context(request.client.body, *tokens)) return std::nullopt;
        return tokens;
    }

    // Destination `i` passed over: noted, held for a try all the same when
    // its breaker held it off, and what the client would be told of it kept.
    void pass_over(std::size_t i, const StepFacts& facts, SkipReason reason, std::vector<std::size_t>& held) {
        const PlacedDestination& d = destinations[i];
        note_route_step(d, parsed, skip_words(reason), std::nullopt, nullptr, std::nullopt);
        if (context.outcome) context.outcome->note_primary_passed_over();
        switch (reason) {
        case SkipReason::HeldOff:
            held.push_back(i);
            if (const auto* peer = std::get_if<PeerTarget>(&d.target)) {
                const PeerTrouble mark = peer_trouble(peer->endpoint);
                if (mark != PeerTrouble::None) peer_detail.emplace(peer->endpoint, mark);
            }
            break;
        case SkipReason::NoPeerCredential: break;
        case SkipReason::EngineCantRun:
            kept = engine_unavailable_reply(*engine.port_notice);
            category = "strell_unavailable";
            break;
        case SkipReason::OverContext:
            kept = context_size_reply(request.client.body, *facts.over_context);
            category = "request_invalid";
            break;
        case SkipReason::StoredResponse:
            kept = stored_response_reply();
            category = "request_invalid";
            break;
        }
    }

    // The attempt on `d` begins: noted in the request's record; the reply's
    // translators for it.
    Translators begin_attempt(const PlacedDestination& d) {
        any_tried = true;
        if (context.outcome) {
            std::optional<std::string_view> provider;
            if (const auto* cloud = std::get_if<CloudTarget>(&d.target)) provider = cloud->provider->id;
            context.outcome->begin_attempt(kind_word(kind_of(d.target)), provider, d.position);
        }
        Translators t;
        std::optional<std::string> anthropic_model = anthropic_translation_model(path, parsed, d.target);
        const bool to_responses = translates_responses(path, d.target);
        t.translated = anthropic_model.has_value() || to_responses;
        const ReplyTranslation* made = context.reply_translation;
        if (anthropic_model && made && made->anthropic) t.messages = made->anthropic(std::move(*anthropic_model));
        if (to_responses && made && made->responses) t.responses = made->responses(parsed);
        return t;
    }

    // A destination after `i` could still take the request, by the same
    // verdict its turn would meet (its breaker only looked at, so that no
    // trial request is spent): a cloud destination's silence is then cut
    // short (the first reply's limit, the connect probe).
    bool later_eligible(std::size_t i) const {
        for (std::size_t j = i + 1; j < destinations.size(); ++j) {
            StepFacts f = facts_but_breaker(j);
            f.breaker_allows = breaker_peek(breaker, BreakerKey(destinations[j]));
            if (!skip_verdict(f)) return true;
        }
        return false;
    }

    // The body without the settings `d`'s provider and model refused before;
    // none when it holds none of them.
    std::optional<bjson::value> without_settings_refused_before(const PlacedDestination& d) const {
        const auto* cloud = std::get_if<CloudTarget>(&d.target);
        if (!cloud || !parsed || !parsed->is_object()) return std::nullopt;
        const auto refused = settings_refused_by(*context.refused, cloud->provider->id, cloud->model);
        for (std::string_view s : refused)
            if (parsed->get_object().contains(s)) return copy_without_keys(*parsed, refused);
        return std::nullopt;
    }

    // Destination `d` answered: its breaker and its peer's trouble cleared.
    void note_answer(const PlacedDestination& d, const BreakerKey& key, Steady::time_point start) {
        breaker_reset(breaker, key);
        if (const auto* peer = std::get_if<PeerTarget>(&d.target)) set_peer_trouble(peer->endpoint, PeerTrouble::None);
        note_route_step(d, parsed, "answered", std::nullopt, nullptr, start);
    }

    // How `d`'s answer is relayed: its usage record, its translators, the
    // stall watch and the label of the destination, the client's API.
    RelayOptions relay_options(const PlacedDestination& d, std::optional<UsageContext> usage, Translators t) const {
        RelayOptions options;
        options.usage_context = std::move(usage);
        options.messages_translator = std::move(t.messages);
        options.responses_translator = std::move(t.responses);
        if (context.usage) {
            options.stall_target = stall_watch_target(d, parsed, path, engine);
            options.destination_label = destination_label(d.target);
        }
        options.outcome = context.outcome;
        options.anthropic_client = anthropic_client;
        options.rewrite_chat_chunks = t.translated || path == "/v1/chat/completions";
        options.drain = context.drain;
        options.client_api = client_api_of_path(path);
        return options;
    }

    void stamp_destination(Reply& reply, const PlacedDestination& d) const {
        static const std::vector<ModelEntry> kNoNames;
        stamp_destination_headers(reply.headers, context.display_names ? *context.display_names : kNoNames, d, parsed);
    }

    // Destination `d` refused the request itself: the route ends with its
    // answer, and nothing counts against it.
    Reply refusal(const PlacedDestination& d, const BreakerKey& key, AttemptFailure& failure,
                  Steady::time_point start) {
        if (const auto* peer = std::get_if<PeerTarget>(&d.target)) set_peer_trouble(peer->endpoint, PeerTrouble::None);
        breaker_reset(breaker, key);
        note_route_step(d, parsed, "refused", "request_invalid", failure.reply ? &*failure.reply : nullptr, start);
        if (context.outcome) {
            context.outcome->note_attempt_failure("request_invalid");
            context.outcome->close_request_record(RequestEnd::failed("request_invalid"));
        }
        FailedReply refused = failure.reply ? std::move(*failure.reply) : FailedReply{};
        return upstream_error_reply(std::move(refused), context.origin, anthropic_client);
    }

    // Destination `i` failed: its peer's trouble marked, the failure counted
    // against its breaker once per request (only marked as trouble when the
    // request itself brought it about), and its reply kept.
    void count_failure(std::size_t i, const BreakerKey& key, AttemptFailure& failure, Steady::time_point start) {
        const PlacedDestination& d = destinations[i];
        if (const auto* peer = std::get_if<PeerTarget>(&d.target)) {
            set_peer_trouble(peer->endpoint, failure.trouble);
            if (failure.trouble != PeerTrouble::None) peer_detail.emplace(peer->endpoint, failure.trouble);
        }
        const std::string_view failed_category = failure_category(failure);
        category = std::string(failed_category);
        if (context.outcome) context.outcome->note_attempt_failure(failed_category);
        if (failure.counts && counted.empty()) counted.resize(destinations.size());
        if (failure.counts && !counted[i]) {
            counted[i] = true;
            breaker_record_failure(breaker, key.text(), d.destination, d.rule_id,
                                   failure.offline ? FailureClass::Outage : failure.failure_class, failure.offline,
                                   start);
        } else if (!failure.counts) {
            breaker_mark_trouble(breaker, key.text(), failure.reply.has_value());
        }
        note_route_step(d, parsed, "failed", failed_category, failure.reply ? &*failure.reply : nullptr, start);
        if (failure.reply) kept = std::move(failure.reply);
    }

    // No destination answered: the most telling error kept, else a 502 that
    // names a peer's trouble when there was one.
    Reply no_answer() {
        const std::string reason = category ? *category : std::string("no_eligible_destination");
        if (context.usage) {
            if (kept) LOG_INFO(kRequestsTarget, "no destination answered", {"reason", reason}, {"status", unsigned{kept->status}});
            else LOG_INFO(kRequestsTarget, "no destination answered", {"reason", reason});
        }
        if (context.outcome) context.outcome->close_request_record(RequestEnd::failed(reason));
        if (kept) return upstream_error_reply(std::move(*kept), context.origin, anthropic_client);
        if (!peer_detail) return plain_error_reply(anthropic_client, 502, kNoneAnswered, context.origin);
        return error_reply(anthropic_client, 502,
                           std::string(kNoneAnswered) + "; " + peer_failure_text(peer_detail->first, peer_detail->second),
                           context.origin);
    }
};

// What sending to a destination came to, and the usage record its answer
// fills.
struct Sent {
    Attempt tried;
    std::optional<UsageContext> usage;
};

}  // namespace
}  // namespace strell_core::serve

// The frame of the sending to one destination serves the thread's next
// request.
STRELL_RECYCLED_FRAMES(strell_core::serve::Sent, strell_core::serve::RouteWalk&, std::size_t,
                       std::chrono::steady_clock::time_point);

namespace strell_core::serve {
namespace {

// Sends the request to destination `i`, again without each setting its model
// refuses (which the gateway learns for the next request too), until the
// destination answers, fails or refuses the request itself. `start`: when
// the attempt on it began.
asio::awaitable<Sent> send_without_refused_settings(RouteWalk& walk, std::size_t i, Steady::time_point start) {
    const PlacedDestination& d = walk.destinations[i];
    const RouteContext& context = walk.context;
    const auto* cloud = std::get_if<CloudTarget>(&d.target);
    // A cloud destination's silence is cut short while a later one could
    // still take the request.
    const bool cut_short = cloud && walk.later_eligible(i);
    std::optional<bjson::value> stripped = walk.without_settings_refused_before(d);
    // When this destination's latest sending began: the first at its start.
    Steady::time_point sent_at = start;
    for (;;) {
        const bjson::value* to_send = stripped ? &*stripped : walk.parsed;
        UpstreamRequest up = build_upstream_request(*context.forwarding, walk.request.client, to_send, d.target,
                                                    walk.engine, d.model_override, context.usage,
                                                    context.translation ? *context.translation : kNoTranslation,
                                                    context.provider_bases, stripped.has_value());
        std::optional<UsageContext> usage = std::move(up.usage);
        bool limit_armed = false;
        std::optional<HostPort> probe;
        if (cut_short) {
            limit_armed = body_stream_true(to_send);
            const bool proxied = context.outbound_proxy ? *context.outbound_proxy : outbound_proxy_configured();
            std::string read_now;
            if (!proxied) probe = host_and_port(provider_base(*cloud->provider, context.provider_bases, read_now));
        }
        Attempt tried = co_await attempt(std::move(up), kind_of(d.target), limit_armed, std::move(probe),
                                         context.settings, walk.request.client.body,
                                         added_secret(d.target, walk.request.client, walk.engine));
        const auto* failure = std::get_if<AttemptFailure>(&tried);
        std::optional<std::string_view> setting;
        if (cloud && failure && !failure->refused && failure->reply)
            setting = refused_setting_in_reply(failure->reply->status, failure->reply->body, to_send);
        if (!setting) co_return Sent{std::move(tried), std::move(usage)};
        save_refused_settings(*context.refused, cloud->provider->id, cloud->model, *setting);
        note_route_step(d, walk.parsed, "sending again without a setting the model doesn't take", *setting, nullptr,
                        sent_at);
        stripped = copy_without_keys(*to_send, {*setting});
        sent_at = Steady::now();
    }
}

static_assert(runtime::frames_recycled(&send_without_refused_settings));

}  // namespace

asio::awaitable<Reply> run_route(RouteRequest request, std::vector<PlacedDestination> destinations,
                                 RouteContext context) {
    RouteWalk walk(request, destinations, context);
    if (context.usage) walk.note_received();
    const unsigned passes = unsigned{context.retry_passes} + 1;
    for (unsigned pass = 0; pass < passes; ++pass) {
        if (pass > 0) co_await sleep_for(context.settings.pass_pause * pass);
        std::vector<std::size_t> held;
        for (std::size_t step = 0; step <= destinations.size(); ++step) {
            // When the first pass tried none of the destinations and breakers
            // held some of them off, the one held off longest is tried rather
            // than none, so that a destination that has recovered serves at
            // once instead of after its hold.
            const bool forced = step == destinations.size();
            if (forced && (pass != 0 || walk.any_tried || held.empty())) break;
            const std::size_t i = forced ? held_off_longest(walk.breaker, destinations, held) : step;
            const PlacedDestination& d = destinations[i];
            const BreakerKey key(d);
            if (forced)
                note_route_step(d, walk.parsed, "trying it all the same: every destination is held off", std::nullopt,
                                nullptr, std::nullopt);
            const StepFacts facts = walk.facts_of(i, key, forced);
            if (const std::optional<SkipReason> skip = skip_verdict(facts)) {
                walk.pass_over(i, facts, *skip, held);
                continue;
            }

            Translators translators = walk.begin_attempt(d);
            const auto start_wall = std::chrono::system_clock::now();
            const auto start = Steady::now();
            Sent sent = co_await send_without_refused_settings(walk, i, start);
            if (auto* answered = std::get_if<http::Reply>(&sent.tried)) {
                walk.note_answer(d, key, start);
                RelayOptions options = walk.relay_options(d, std::move(sent.usage), std::move(translators));
                Reply reply = co_await forward_and_relay(std::move(*answered), start_wall, start, context.origin,
                                                         std::move(options), context.settings.relay);
                walk.stamp_destination(reply, d);
                co_return reply;
            }
            AttemptFailure& failure = std::get<AttemptFailure>(sent.tried);
            if (failure.refused) co_return walk.refusal(d, key, failure, start);
            walk.count_failure(i, key, failure, start);
        }
    }
    co_return walk.no_answer();
}

static_assert(runtime::frames_recycled(&run_route));

}  // namespace strell_core::serve
