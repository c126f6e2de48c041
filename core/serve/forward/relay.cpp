#include "core/serve/forward/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/container/static_vector.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/log/log.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/spawn.hpp"
#include "core/runtime/unless_cancelled.hpp"
#include "core/serve/openai_chat.hpp"
#include "core/base/text.hpp"
#include "core/runtime/recycled_frames.hpp"
#include "core/runtime/recycled_room.hpp"

STRELL_RECYCLED_FRAMES(strell_core::serve::Reply, strell_core::http::Reply, std::chrono::system_clock::time_point,
                       std::chrono::steady_clock::time_point, const strell_core::serve::OriginContext&,
                       strell_core::serve::RelayOptions, strell_core::serve::RelayTimings);

namespace strell_core::serve {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::string_view kInterrupted = "response_interrupted";
constexpr std::size_t kWholeAnswerKept = 2 * 1024 * 1024;
constexpr std::size_t kFirstTokenExamined = 65536;
// A whole answer of at most this announced length goes out in one write with
// its length, once read, rather than chunked as it comes.
constexpr std::uint64_t kHeldWholeAnswer = 1024 * 1024;

std::uint64_t saturating_millis(Steady::duration d) {
    if (d < Steady::duration::zero()) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(ms);
}

constexpr std::string_view kEndMarkers[] = {"[DONE]", "message_stop", "response.completed"};
constexpr std::size_t kLongestMarker = 18;

bool holds_end_marker(std::string_view bytes) {
    for (std::string_view marker : kEndMarkers)
        if (bytes.find(marker) != std::string_view::npos) return true;
    return false;
}

// ---- the watches ----

class OutcomeWatch final : public WatchingTransform, public runtime::RecycledRoom<OutcomeWatch> {
public:
    OutcomeWatch(std::shared_ptr<RequestOutcome> outcome, bool sse) : outcome_(std::move(outcome)), sse_(sse) {}
    ~OutcomeWatch() override {
        if (outcome_ && sse_ && scanner_.seen_end()) outcome_->close_request_record(RequestEnd::succeeded());
        // Otherwise the record is let go; it closes itself once nothing holds it.
    }
    void observe(std::string_view in) override {
        if (sse_) scanner_.feed(in);
    }
    void end(std::string&) override {
        close(sse_ && !scanner_.seen_end() ? RequestEnd::failed(kInterrupted) : RequestEnd::succeeded());
    }
    bool error(std::string&) override {
        close(RequestEnd::failed(kInterrupted));
        return false;
    }

private:
    void close(const RequestEnd& end) {
        if (!outcome_) return;
        std::shared_ptr<RequestOutcome> held = std::move(outcome_);
        held->close_request_record(end);
    }
    std::shared_ptr<RequestOutcome> outcome_;
    bool sse_;
    EndMarkerScanner scanner_;
};

// The reply's end, noted when it comes and logged when the watch goes: a
// whole answer's watch goes with its reply, once that has gone out.
class ReplyEndWatch final : public WatchingTransform, public runtime::RecycledRoom<ReplyEndWatch> {
public:
    ReplyEndWatch(std::string label, bool sse, Steady::time_point start)
        : label_(std::move(label)), sse_(sse), start_(start) {}
    ~ReplyEndWatch() override {
        note(sse_ && scanner_.seen_end() ? "reply finished" : "reply abandoned by the app");
        if (!log::enabled(log::Level::Info, kRequestsTarget)) return;
        const std::uint64_t total = saturating_millis(*total_);
        if (first_) {
            LOG_INFO(kRequestsTarget, outcome_, {"destination", label_}, {"first_chunk_ms", saturating_millis(*first_)},
                     {"total_ms", total}, {"bytes", bytes_});
        } else {
            LOG_INFO(kRequestsTarget, outcome_, {"destination", label_}, {"total_ms", total}, {"bytes", bytes_});
        }
    }
    void observe(std::string_view in) override {
        if (!first_) first_ = Steady::now() - start_;
        bytes_ += in.size();
        if (sse_) scanner_.feed(in);
    }
    void end(std::string&) override {
        note(!sse_ || scanner_.seen_end() ? "reply finished" : "reply ended before its finish");
    }
    bool error(std::string&) override {
        note("reply broke off");
        return false;
    }

private:
    // The first end that comes counts, and its time.
    void note(std::string_view outcome) {
        if (total_) return;
        total_ = Steady::now() - start_;
        outcome_ = outcome;
    }
    std::string label_;
    bool sse_;
    Steady::time_point start_;
    std::optional<Steady::duration> first_;
    std::uint64_t bytes_ = 0;
    std::optional<Steady::duration> total_;
    std::string_view outcome_;  // one of the texts above
    EndMarkerScanner scanner_;
};

class UsageMeter final : public WatchingTransform, public runtime::RecycledRoom<UsageMeter> {
public:
    UsageMeter(UsageContext context, std::chrono::system_clock::time_point start_wall, Steady::time_point start)
        : context_(std::move(context)), start_wall_(start_wall), start_(start) {}
    ~UsageMeter() override {
        UsageRecord record;
        const TokenCounts counts = context_.stream ? stream_.finish() : read_usage(answer_);
        record.tokens_prompt = counts.prompt;
        record.tokens_generated = counts.generated;
        record.token_source = std::string(counts.source);
        if (first_token_)
            record.ttft_ms = std::chrono::duration<double, std::milli>(*first_token_ - start_).count();
        record.duration = std::chrono::duration<double>((ended_ ? *ended_ : Steady::now()) - start_).count();
        record.start = start_wall_;
        record.model = std::move(context_.model);
        record.location = std::move(context_.location);
        record.prompt_length = context_.prompt_chars;
        record.stream = context_.stream;
        (void)context_.sender->try_send(std::move(record));  // a full or closed queue drops it
    }
    void observe(std::string_view in) override {
        if (context_.stream) {
            stream_.feed(in);
            if (!first_token_ && examined_ < kFirstTokenExamined) look_for_first_token(in);
        } else if (answer_.size() < kWholeAnswerKept) {
            answer_.append(in.substr(0, kWholeAnswerKept - answer_.size()));
        }
    }
    // The request lasted until here, whenever the record goes.
    void end(std::string&) override { ended_ = Steady::now(); }

private:
    void look_for_first_token(std::string_view in) {
        const std::size_t take = std::min(in.size(), kFirstTokenExamined - examined_);
        examined_ += take;
        lines_.append(in.substr(0, take));
        const std::size_t nl = lines_.rfind('\n');
        if (nl != std::string::npos) {
            const std::string_view done = std::string_view(lines_).substr(0, nl + 1);
            if (text::is_valid_utf8(done) && count_sse_usage(done)) {
                first_token_ = Steady::now();
                release_lines();
                return;
            }
            lines_.erase(0, nl + 1);
        }
        if (examined_ >= kFirstTokenExamined) release_lines();
    }
    void release_lines() {
        lines_.clear();
        lines_.shrink_to_fit();
    }

    UsageContext context_;
    std::chrono::system_clock::time_point start_wall_;
    Steady::time_point start_;
    StreamUsage stream_;
    std::string answer_;
    std::string lines_;
    std::size_t examined_ = 0;
    std::optional<Steady::time_point> first_token_;
    std::optional<Steady::time_point> ended_;
};

// ---- the reply body ----

// One item of the answer's body as the producer hands it on.
struct Piece {
    // Stalled and Idle: the relay's own timers fired instead.
    enum class Kind : std::uint8_t { Data, End, Error, Stalled, Idle } kind = Kind::Data;
    std::string bytes;
};

// Reads the answer's body ahead into a short queue, so that the relay can
// wait for it and for its timers at once without cutting a read short.
asio::awaitable<void> read_ahead(std::shared_ptr<http::Reply> answer, runtime::Sender<Piece> out) {
    for (;;) {
        auto piece = co_await answer->next_piece();
        Piece item;
        if (!piece) {
            item.kind = Piece::Kind::Error;
        } else if (piece->empty()) {
            item.kind = Piece::Kind::End;
        } else {
            item.bytes.assign(piece->data(), piece->size());
        }
        const bool last = item.kind != Piece::Kind::Data;
        const bool sent = co_await out.send(std::move(item));
        if (!sent || last) co_return;
    }
}

asio::awaitable<void> read_ahead_until(std::shared_ptr<http::Reply> answer, runtime::Sender<Piece> out,
                                       runtime::CancellationToken stop) {
    auto reading = runtime::unless_cancelled(read_ahead(std::move(answer), std::move(out)), stop);
    co_await std::move(reading);
}

// Every layer a relay can have: the meter, the chat chunks' rewriter, the two
// translations, the keep-alive, and the outcome's and the log's watches. Held
// in the relay itself rather than on the heap.
constexpr std::size_t kMostLayers = 7;
using Layers = boost::container::static_vector<std::unique_ptr<ChunkTransform>, kMostLayers>;

class RelayBody final : public ReplyStream, public DrainWaiter, public runtime::RecycledRoom<RelayBody> {
public:
    // `drain`, for an event stream relayed on `loop`: its cut enters at layer
    // `client_side_at`, past the translations, in `api`'s shape.
    RelayBody(http::Reply answer, Layers layers, std::size_t keep_alive_at,
              std::optional<StallTarget> stall, RelayTimings timings, std::shared_ptr<GatewayDrain> drain = {},
              asio::any_io_executor loop = {}, std::size_t client_side_at = 0, ClientApi api = ClientApi::Chat)
        : answer_(std::allocate_shared<http::Reply>(runtime::RecycledAllocator<http::Reply>(), std::move(answer))),
          layers_(std::move(layers)),
          scratch_(layers_.size()), keep_alive_at_(keep_alive_at), stall_(std::move(stall)), timings_(timings),
          drain_(std::move(drain)), client_side_at_(client_side_at), api_(api) {
        if (keep_alive_at_ < layers_.size()) keep_due_ = Steady::now() + timings_.keep_alive_idle;
        if (drain_) join(*drain_, std::move(loop));
    }
    ~RelayBody() override {
        leave();  // before the answer the wake calls off goes
        if (stop_) stop_->cancel();
        // Outermost first, as the layers were stacked.
        while (!layers_.empty()) layers_.pop_back();
    }

    asio::awaitable<bool> next(std::string& out) override {
        for (;;) {
            if (broke_) throw std::runtime_error("the destination's reply broke off");
            if (finished_) co_return false;
            if (cut_by_stop(out)) co_return true;
            if (!timed()) {
                // Nothing to wait for beside the answer: each piece goes
                // through the layers where the answer's reader holds it.
                auto got = co_await answer_->next_piece();
                if (!got) {
                    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
                        throw std::runtime_error("the client went away");
                    if (cut_by_stop(out)) co_return true;  // the wait the cut called off
                    take(Piece::Kind::Error, {}, out);
                } else {
                    take(got->empty() ? Piece::Kind::End : Piece::Kind::Data, *got, out);
                }
                if (!out.empty()) co_return true;
                continue;
            }
            Piece piece = co_await pull();
            // A read called off because the client went away: the reply is
            // abandoned, not broken, and the layers note that when it goes.
            if (piece.kind == Piece::Kind::Error &&
                (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
                throw std::runtime_error("the client went away");
            if (piece.kind == Piece::Kind::Error && cut_by_stop(out)) co_return true;
            if (piece.kind == Piece::Kind::Stalled) {
                finished_ = true;
                auto ex = co_await asio::this_coro::executor;
                (void)note_stall(*stall_, ex);
                const std::string event = stall_event(stall_->api);
                through(0, event, out);
                end_from(0, out);
            } else {
                take(piece.kind, piece.bytes, out);
            }
            if (!out.empty()) co_return true;
        }
    }

    // An orderly stop whose limit passed ends the stream as its API ends a
    // failed one. Looked at between pieces: one relaxed load. A stream that
    // waits for its upstream's next piece then is woken: its wait is called
    // off, and ends here.
    bool cut_by_stop(std::string& out) {
        if (!drain_ || !drain_->cutting.load(std::memory_order_relaxed)) return false;
        finished_ = true;
        through(client_side_at_, stream_error_event(api_, kStoppingText, "agent_stopping"), out);
        end_from(client_side_at_, out);
        drain_->cut.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    // The same at once while the answer's bytes read so far give the next
    // piece, which spares a whole answer that came with its head every wait;
    // none once it takes one. Only for a relay without timers.
    std::optional<bool> next_now(std::string& out) {
        if (timed()) return std::nullopt;
        for (;;) {
            if (broke_) throw std::runtime_error("the destination's reply broke off");
            if (finished_) return false;
            auto piece = answer_->next_piece_now();
            if (!piece) return std::nullopt;
            if (!*piece) take(Piece::Kind::Error, {}, out);
            else if ((*piece)->empty()) take(Piece::Kind::End, {}, out);
            else take(Piece::Kind::Data, **piece, out);
            if (!out.empty()) return true;
        }
    }

    // For a whole answer once it has ended: the status a layer chose for it.
    std::optional<std::uint16_t> status_override() const {
        for (const auto& layer : layers_)
            if (auto status = layer->status_override()) return status;
        return std::nullopt;
    }

private:
    bool timed() const { return stall_.has_value() || keep_due_.has_value(); }

    // The pending read of the answer, the relay's own or its read-ahead's.
    void wake_by_cut() override { answer_->cancel_wait(); }

    // A piece of any kind but Stalled.
    void take(Piece::Kind kind, std::string_view bytes, std::string& out) {
        switch (kind) {
        case Piece::Kind::Data:
            if (stall_ && inspector_.inspect(bytes)) stall_due_ = Steady::now() + timings_.stall_limit;
            if (keep_due_) keep_due_ = Steady::now() + timings_.keep_alive_idle;
            through(0, bytes, out);
            break;
        case Piece::Kind::End:
            finished_ = true;
            end_from(0, out);
            break;
        case Piece::Kind::Error:
            if (error_from(0, out)) {
                finished_ = true;
            } else {
                broke_ = true;
                if (out.empty()) throw std::runtime_error("the destination's reply broke off");
            }
            break;
        case Piece::Kind::Idle: {
            keep_due_ = Steady::now() + timings_.keep_alive_idle;
            std::string ping;
            static_cast<KeepAliveRelay&>(*layers_[keep_alive_at_]).idle(ping);
            through(keep_alive_at_ + 1, ping, out);
            break;
        }
        case Piece::Kind::Stalled: break;  // the caller's, which notes the stall
        }
    }

    // The next piece of a relay with timers: the answer is read ahead, so
    // that a timer can fire while a read waits.
    asio::awaitable<Piece> pull() {
        Piece item;
        if (!pieces_) {
            auto ex = co_await asio::this_coro::executor;
            auto made = runtime::channel<Piece>(4);
            pieces_.emplace(std::move(made.second));
            timer_.emplace(ex);
            stop_.emplace();
            runtime::spawn(ex, "reply relay", read_ahead_until(answer_, std::move(made.first), *stop_));
        }
        for (;;) {
            std::optional<Steady::time_point> due;
            if (stall_due_) due = *stall_due_;
            if (keep_due_ && (!due || *keep_due_ < *due)) due = *keep_due_;
            if (!due) {
                std::optional<Piece> got = co_await pieces_->recv();
                if (!got) item.kind = Piece::Kind::Error;
                else item = std::move(*got);
                co_return item;
            }
            timer_->expires_at(*due);
            auto recv = pieces_->recv();
            auto wait = timer_->async_wait(asio::as_tuple(asio::use_awaitable));
            auto first = co_await (std::move(recv) || std::move(wait));
            if (first.index() == 0) {
                std::optional<Piece> got = std::move(std::get<0>(first));
                if (!got) item.kind = Piece::Kind::Error;
                else item = std::move(*got);
                co_return item;
            }
            const auto now = Steady::now();
            if (stall_due_ && now >= *stall_due_) {
                item.kind = Piece::Kind::Stalled;
                co_return item;
            }
            if (keep_due_ && now >= *keep_due_) {
                item.kind = Piece::Kind::Idle;
                co_return item;
            }
        }
    }

    // A piece entering the stack at layer `i`. The layers that only look
    // see it where it lies.
    void through(std::size_t i, std::string_view in, std::string& out) {
        if (in.empty()) return;
        while (i < layers_.size() && layers_[i]->passes_through()) layers_[i++]->observe(in);
        if (i == layers_.size()) {
            out.append(in);
            return;
        }
        std::string& mine = scratch_[i];
        mine.clear();
        layers_[i]->chunk(in, mine);
        through(i + 1, mine, out);
    }
    void end_from(std::size_t i, std::string& out) {
        for (std::size_t j = i; j < layers_.size(); ++j) {
            std::string& mine = scratch_[j];
            mine.clear();
            layers_[j]->end(mine);
            through(j + 1, mine, out);
        }
    }
    // True when a layer ended the reply cleanly in answer to the break.
    bool error_from(std::size_t i, std::string& out) {
        for (std::size_t j = i; j < layers_.size(); ++j) {
            std::string& mine = scratch_[j];
            mine.clear();
            const bool ended = layers_[j]->error(mine);
            through(j + 1, mine, out);
            if (ended) {
                end_from(j + 1, out);
                return true;
            }
        }
        return false;
    }

    std::shared_ptr<http::Reply> answer_;
    Layers layers_;
    boost::container::static_vector<std::string, kMostLayers> scratch_;
    std::size_t keep_alive_at_;
    std::optional<StallTarget> stall_;
    RelayTimings timings_;
    StallInspector inspector_;
    std::optional<Steady::time_point> stall_due_;
    std::optional<Steady::time_point> keep_due_;
    std::optional<runtime::Receiver<Piece>> pieces_;
    std::optional<asio::steady_timer> timer_;
    // Made with the read-ahead task it stops.
    std::optional<runtime::CancellationToken> stop_;
    std::shared_ptr<GatewayDrain> drain_;
    std::size_t client_side_at_;
    ClientApi api_;
    bool finished_ = false;
    bool broke_ = false;
};

// What a held whole answer gave before it broke off, then the break itself.
class BrokenTail final : public ReplyStream {
public:
    explicit BrokenTail(std::string bytes) : bytes_(std::move(bytes)) {}
    asio::awaitable<bool> next(std::string& out) override {
        if (bytes_.empty()) throw std::runtime_error("the destination's reply broke off");
        out = std::move(bytes_);
        bytes_.clear();
        co_return true;
    }

private:
    std::string bytes_;
};

}  // namespace

bool is_event_stream(const std::string* content_type) noexcept {
    if (!content_type || !is_header_text(*content_type)) return false;
    return std::string_view(*content_type).starts_with("text/event-stream");
}

void EndMarkerScanner::feed(std::string_view chunk) {
    if (seen_ || chunk.empty()) return;
    static_assert(kCarried >= kLongestMarker - 1);
    // The carried tail with the chunk's first bytes catches a marker split
    // across the two; the chunk itself is searched where it lies.
    char seam[kCarried + kLongestMarker - 1];
    const std::size_t head = std::min(chunk.size(), kLongestMarker - 1);
    std::copy_n(carry_, carried_, seam);
    std::copy_n(chunk.data(), head, seam + carried_);
    seen_ = holds_end_marker(std::string_view(seam, carried_ + head)) || holds_end_marker(chunk);
    if (seen_) return;
    if (chunk.size() >= kCarried) {
        std::copy_n(chunk.data() + chunk.size() - kCarried, kCarried, carry_);
        carried_ = kCarried;
        return;
    }
    const std::size_t kept = std::min(carried_, kCarried - chunk.size());
    std::copy(carry_ + carried_ - kept, carry_ + carried_, carry_);
    std::copy_n(chunk.data(), chunk.size(), carry_ + kept);
    carried_ = kept + chunk.size();
}

asio::awaitable<Reply> forward_and_relay(http::Reply answer, std::chrono::system_clock::time_point start_wall,
                                         std::chrono::steady_clock::time_point start, const OriginContext& origin,
                                         RelayOptions options, RelayTimings timings) {
    Reply reply;
    reply.status = static_cast<std::uint16_t>(answer.status());
    // Room for every header the reply can get: the type, the three of CORS
    // and the four that name the destination (`stamp_destination_headers`).
    reply.headers.reserve(8);
    // The answer's own type moves to the reply: nothing reads it in the
    // answer's head after this.
    std::optional<std::string> content_type = answer.take_header("content-type");
    const bool sse = is_event_stream(content_type ? &*content_type : nullptr);
    if (content_type) reply.headers.add("content-type", std::move(*content_type));
    cors_headers(origin, reply.headers);
    const std::optional<std::uint64_t> announced = answer.head().content_length;
    const bool held = !sse && (options.messages_translator || options.responses_translator ||
                               (announced && *announced <= kHeldWholeAnswer));

    Layers layers;
    auto meter = [&] {
        if (options.usage_context)
            layers.push_back(std::make_unique<UsageMeter>(std::move(*options.usage_context), start_wall, start));
    };
    if (sse && options.rewrite_chat_chunks) layers.push_back(std::make_unique<ChatChunkRewriter>());
    // A translated answer is metered as the destination sent it: the
    // Anthropic form writes zero counts where the destination gave none,
    // which would read as true figures and keep the delta count from
    // standing in for them.
    const bool translated = options.messages_translator || options.responses_translator;
    if (translated) meter();
    if (options.messages_translator) layers.push_back(options.messages_translator(sse));
    if (options.responses_translator) layers.push_back(options.responses_translator(sse));
    const std::size_t client_side_at = layers.size();
    std::size_t keep_alive_at = std::numeric_limits<std::size_t>::max();
    if (sse && options.anthropic_client) {
        keep_alive_at = layers.size();
        layers.push_back(std::make_unique<KeepAliveRelay>());
    }
    if (options.outcome) layers.push_back(std::make_unique<OutcomeWatch>(std::move(options.outcome), sse));
    if (options.destination_label)
        layers.push_back(std::make_unique<ReplyEndWatch>(std::move(*options.destination_label), sse, start));
    if (!translated) meter();
    std::optional<StallTarget> stall;
    if (sse) stall = std::move(options.stall_target);
    std::shared_ptr<GatewayDrain> drain;
    asio::any_io_executor loop;
    if (sse && options.drain) {
        drain = std::move(options.drain);
        loop = co_await asio::this_coro::executor;
    }
    auto body = std::make_unique<RelayBody>(std::move(answer), std::move(layers), keep_alive_at, std::move(stall),
                                            timings, std::move(drain), std::move(loop), client_side_at,
                                            options.client_api);
    if (!held) {
        reply.stream = std::move(body);
        co_return reply;
    }
    // A translated whole answer may become an error object whose status the
    // head must carry, so nothing goes out before the translation is done; a
    // small whole answer is read first too, so that it leaves in one write.
    bool broke = false;
    // The first piece becomes the body, with room for the rest: most whole
    // answers are one piece.
    std::string piece;
    if (announced && *announced <= kHeldWholeAnswer) piece.reserve(static_cast<std::size_t>(*announced));
    for (;;) {
        piece.clear();
        bool more = false;
        try {
            std::optional<bool> now = body->next_now(piece);
            if (!now) now = co_await body->next(piece);
            more = *now;
        } catch (const std::exception&) {
            broke = true;
        }
        if (broke || !more) break;
        if (reply.body.empty()) reply.body.swap(piece);
        else reply.body += piece;
    }
    if (broke) {
        reply.stream = std::make_unique<BrokenTail>(std::move(reply.body));
        reply.body.clear();
        co_return reply;
    }
    if (const std::optional<std::uint16_t> status = body->status_override()) reply.status = *status;
    reply.finished = std::move(body);
    co_return reply;
}

static_assert(runtime::frames_recycled(&forward_and_relay));

std::string peer_failure_text(std::string_view endpoint, PeerTrouble trouble) {
    std::string host(endpoint);
    std::uint16_t port = 8100;
    auto url = boost::urls::parse_uri_reference(endpoint);
    if (url && url->has_authority() && !url->encoded_host().empty()) {
        std::optional<std::uint16_t> p;
        if (url->has_port()) p = url->port_number();
        else {
            const std::string_view scheme = url->scheme();
            if (scheme == "http" || scheme == "ws") p = 80;
            else if (scheme == "https" || scheme == "wss") p = 443;
            else if (scheme == "ftp") p = 21;
        }
        if (p) {
            host = std::string(url->encoded_host());
            port = *p;
        }
    }
    const std::string ps = std::to_string(port);
    switch (trouble) {
    case PeerTrouble::Refused:
        return "the other computer at " + host +
               " turned the connection away: check that Tarnwick Strell is running there with sharing on, and that "
               "its firewall allows port " + ps;
    case PeerTrouble::Blocked:
        return "couldn't reach the other computer at " + host +
               " on your network: if it's on, check that its firewall allows port " + ps + " from this computer.";
    case PeerTrouble::Silent:
    case PeerTrouble::None:
        break;
    }
    return "the other computer at " + host + " isn't answering: it may be off, asleep or on another network, or its "
           "firewall may block port " + ps;
}

}  // namespace strell_core::serve
