/*
 * Follows llama-swap's event stream and turns its status lines into SwapEvents. The spawned task
 * loops over connections, pausing between them as WatchBackoff says, until the event channel
 * closes or it is cancelled. Within a connection, pieces of the stream become lines, lines become
 * status lists, and each list is worked through before the next line is taken, so events leave in
 * the stream's order. Log reading and build records block, so they run on the pool with copies of
 * what they need, and the connection's own state is touched only by the coroutine.
 */
#include "core/engines/llm/watch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstring>

#include "core/engines/llm/backend.hpp"
#include "core/engines/llm/shared.hpp"
#include "core/settings/facts.hpp"
#include "core/log/log.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/spawn.hpp"
#include "core/store/build_pin.hpp"
#include "core/base/text.hpp"

namespace strell_core::engines::llm {

namespace asio = boost::asio;
namespace bjson = boost::json;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Whether `text` is `word`, compared in a few instructions: the status
// lines' scan asks this several times a line.
template <std::size_t N>
bool is_word(std::string_view text, const char (&word)[N]) {
    // The length is compared first, so memcmp never reads past the text. N counts the literal's
    // closing NUL: "ready" has N = 6 and five bytes are compared.
    return text.size() == N - 1 && std::memcmp(text.data(), word, N - 1) == 0;
}

// Used by both readers of the status line, which keeps their states alike. An unknown word gives
// nothing, and the readers then leave out that entry and not the whole list.
std::optional<SwapModelState> state_of_word(std::string_view word) {
    if (is_word(word, "stopped") || is_word(word, "shutdown")) return SwapModelState::Stopped;
    if (is_word(word, "starting")) return SwapModelState::Starting;
    if (is_word(word, "ready")) return SwapModelState::Ready;
    if (is_word(word, "stopping")) return SwapModelState::Stopping;
    return std::nullopt;
}

// Null both for a missing key and for a value that isn't a string, so callers have one case to
// test.
const bjson::string* string_member(const bjson::object& o, std::string_view key) {
    const bjson::value* v = o.if_contains(key);
    return v ? v->if_string() : nullptr;
}

// What one connection knows; made afresh each time the stream opens.
struct Connection {
    std::string base;
    SwapLogs logs;
    SwapStates states;
    LogOffsets offsets;
    // The swap log's length when the last status message was handled or, before the first one,
    // when the connection opened.
    std::uint64_t prev_len = 0;
    // A GpuBuildFailed went out on this connection.
    bool switched = false;
};

// What the pool job hands back. The job works on copies, and on_status moves the results into the
// connection once it has finished.
struct TextsRead {
    ModelTexts texts;
    LogOffsets offsets;
    std::uint64_t cur_len = 0;
};

// Only Granted lets GpuBuildFailed go out; each of the others leaves the engine running as it is
// and differs in what is logged.
enum class Switch { Granted, RecordedBefore, NotThatKind, NotSaved };

struct SwitchVerdict {
    // The default refuses the restart, so a verdict that no branch filled in can't grant one.
    Switch outcome = Switch::NotSaved;
    std::string flavour;
    std::string save_error;
};

// Decides on the blocking pool whether the failing build is the one in use
// and records it. Only a new record grants a restart: a build recorded
// before is still being chosen, so restarting would start it once more.
SwitchVerdict record_failing_build(EngineBuildStore& store, const fs::path& root, GpuKind kind,
                                   const std::string& reason) {
    const fs::path folder = paths::engines_dir(root, "llm") / "llama";
    SwitchVerdict v;
    v.flavour = std::string(store::build_flavour(store.read_artifact_build(folder).value_or("")));
    // Vulkan must match exactly while CUDA matches by prefix, so any flavour that begins with
    // "cuda" counts as the CUDA kind.
    const bool of_kind = kind == GpuKind::Vulkan ? v.flavour == "vulkan" : v.flavour.rfind("cuda", 0) == 0;
    if (!of_kind) {
        v.outcome = Switch::NotThatKind;
        return v;
    }
    const std::string sha256 = store.read_artifact_sha256(folder).value_or("");
    // The same driver is used to look up the records and to write the new one, so a later look-up
    // under that driver can find it.
    const std::optional<std::string> driver = store.device_builds().driver;
    const std::vector<SkipEntry> records = store.unusable_builds(root, driver);
    // Flavour and digest must both match: another download of the same flavour with a different
    // digest counts as a new failure.
    if (std::find(records.begin(), records.end(), SkipEntry{v.flavour, sha256}) != records.end()) {
        v.outcome = Switch::RecordedBefore;
        return v;
    }
    // The record has to be stored before the restart is granted, since it is what makes the next
    // start pass over this build. Without it the engine would restart into the same failure.
    auto written = store.record_unusable_build(root, v.flavour, sha256, driver, reason);
    if (!written) {
        v.save_error = written.error().to_string();
        return v;
    }
    v.outcome = Switch::Granted;
    return v;
}

// The build switch for one candidate: true when it goes out as GpuBuildFailed.
asio::awaitable<bool> weigh_candidate(Connection& conn, const GpuBuildCandidate& candidate, const fs::path& root,
                                      const SwapWatchContext& ctx) {
    // One switch per connection: further candidates are dropped here without a log line. The flag
    // goes away with the connection, so a reconnect may grant another.
    if (conn.switched) co_return false;
    // A pin is checked before anything is recorded, so a pinned build's failure leaves no record
    // behind.
    if (const std::optional<std::string> pin = store::engine_build_pin()) {
        LOG_WARN(kWatchTarget, "the engine's GPU build failed; it's pinned by TARNWICK_ENGINE_BUILD, so it isn't switched",
                 {"model", candidate.model}, {"error", candidate.reason}, {"build", *pin});
        co_return false;
    }
    SwitchVerdict verdict;
    std::shared_ptr<EngineBuildStore> store = ctx.store;
    if (!store || !ctx.pool) {
        verdict.save_error = "no engine-build store";
    } else {
        // The job owns copies of all it uses, the store's shared pointer included. It may still be
        // running on a pool thread when this coroutine has been cancelled and its frame is gone.
        auto job = [store, root, kind = candidate.kind, reason = candidate.reason] {
            return record_failing_build(*store, root, kind, reason);
        };
        try {
            verdict = co_await ctx.pool->run(std::move(job));
        } catch (const std::exception& e) {
            // A job that threw may or may not have written its record, so it counts as not saved
            // and no restart follows.
            verdict = SwitchVerdict{Switch::NotSaved, {}, e.what()};
        }
    }
    switch (verdict.outcome) {
    case Switch::Granted:
        LOG_WARN(kWatchTarget, "this engine build can't run on this computer's GPU; restarting the engine with the next one",
                 {"model", candidate.model}, {"build", verdict.flavour}, {"error", candidate.reason});
        conn.switched = true;
        co_return true;
    case Switch::RecordedBefore:
        LOG_WARN(kWatchTarget,
                 "this engine build can't run on this computer's GPU, and it was recorded so before; the engine isn't "
                 "restarted, as it would start in the same build",
                 {"model", candidate.model}, {"build", verdict.flavour}, {"error", candidate.reason});
        co_return false;
    case Switch::NotThatKind:
        LOG_WARN(kWatchTarget,
                 "the engine failed as a GPU build that can't run here does, but the build in use isn't that kind, so it "
                 "isn't switched",
                 {"model", candidate.model}, {"build", verdict.flavour}, {"error", candidate.reason});
        co_return false;
    case Switch::NotSaved:
        LOG_WARN(kWatchTarget,
                 "the engine's GPU build can't run here, but that couldn't be saved; the engine isn't restarted, as it "
                 "would start in the same build",
                 {"model", candidate.model}, {"build", verdict.flavour}, {"error", candidate.reason},
                 {"save_error", verdict.save_error});
        co_return false;
    }
    co_return false;
}

struct ListedModel {
    std::string id;
    bool function_calling = false;
};

// The model list's entries that carry capabilities or a context length;
// empty when the body doesn't read as a list.
std::vector<ListedModel> parse_model_list(std::string_view body) {
    boost::system::error_code ec;
    const bjson::value doc = bjson::parse(body, ec);
    const bjson::object* root = ec ? nullptr : doc.if_object();
    const bjson::value* data = root ? root->if_contains("data") : nullptr;
    if (!data || !data->is_array()) return {};
    std::vector<ListedModel> out;
    for (const bjson::value& e : data->get_array()) {
        const bjson::object* entry = e.if_object();
        const bjson::string* id = entry ? string_member(*entry, "id") : nullptr;
        // One entry without a string id voids the whole list, including entries already collected.
        // The same goes for capabilities that aren't an object and a function_calling that isn't a
        // boolean.
        if (!id) return {};
        const bjson::value* caps = entry->if_contains("capabilities");
        const bjson::value* context = entry->if_contains("context_length");
        const bool has_caps = caps && !caps->is_null();
        // An entry with neither member says nothing about tools, so it is left out and not
        // reported as lacking them. With {"id":"a"} nothing comes out, with
        // {"id":"a","context_length":4096} comes "a" with function_calling false.
        if (!has_caps && !(context && !context->is_null())) continue;
        ListedModel m{std::string(*id), false};
        if (has_caps) {
            const bjson::object* c = caps->if_object();
            if (!c) return {};
            if (const bjson::value* fc = c->if_contains("function_calling")) {
                if (!fc->is_bool()) return {};
                m.function_calling = fc->get_bool();
            }
        }
        out.push_back(std::move(m));
    }
    return out;
}

// A request that fails or a body that can't be read gives an empty list. The caller then sends no
// tool support, and the connection goes on.
asio::awaitable<std::vector<ListedModel>> read_model_list(const http::Client& client, const std::string& base,
                                                          std::size_t cap) {
    http::Request request;
    request.url = base + "/v1/models";
    request = with_engine_key(std::move(request));
    auto reply = co_await client.send(std::move(request));
    std::vector<ListedModel> out;
    if (!reply) co_return out;
    auto body = co_await reply->read_body(cap);
    if (body) out = parse_model_list(*body);
    co_return out;
}

// One status message: reads the logs, sends its events and the tool support
// of its ready models. False once the channel is closed.
asio::awaitable<bool> on_status(Connection& conn, SwapStatusList list, const http::Client& client,
                                const EngineEventSender& events, const fs::path& root, const SwapWatchContext& ctx) {
    // Everything is captured by copy: the connection stays as it was if the job throws, and the
    // job needs nothing from this frame if the coroutine is cancelled meanwhile.
    auto read_texts = [list, states = conn.states, offsets = conn.offsets, prev = conn.prev_len,
                       logs = conn.logs]() mutable {
        TextsRead out;
        // Measured before the texts are read. If the log is 1000 bytes long here and grows by 50
        // during the reading, 1000 is kept, so those 50 bytes still lie past the mark at the next
        // message. Measuring afterwards could skip them.
        out.cur_len = log_length(logs.swap_log());
        out.texts = collect_model_texts(list, states, offsets, prev, logs);
        out.offsets = std::move(offsets);
        return out;
    };
    TextsRead read;
    try {
        read = co_await ctx.pool->run(std::move(read_texts));
    } catch (const std::exception&) {
        // After a failed read the old offsets and length stay, so nothing unread is marked as
        // read. The states still go out, only without texts.
        read = TextsRead{{}, conn.offsets, conn.prev_len};
    }
    conn.offsets = std::move(read.offsets);
    conn.prev_len = read.cur_len;
    ModelEvents found = collect_model_events(list, conn.states, read.texts);

    // Failures go out ahead of the state list and offload reports after it; the order of the three
    // sends is what the receiver sees.
    for (auto& item : found.before) {
        std::optional<SwapEvent> event;
        if (auto* failed = std::get_if<swap_event::LoadFailed>(&item)) {
            event.emplace(std::move(*failed));
        } else {
            const GpuBuildCandidate& candidate = std::get<GpuBuildCandidate>(item);
            const bool granted = co_await weigh_candidate(conn, candidate, root, ctx);
            // A candidate that isn't granted sends nothing in its place, not even a LoadFailed;
            // weigh_candidate has logged why, unless this connection had switched already.
            if (granted) event.emplace(swap_event::GpuBuildFailed{candidate.model, candidate.reason, "llm"});
        }
        if (!event) continue;
        const bool sent = co_await events.send(std::move(*event));
        if (!sent) co_return false;
    }
    SwapEvent states_event(std::move(found.states));
    const bool states_sent = co_await events.send(std::move(states_event));
    if (!states_sent) co_return false;
    for (auto& offload : found.after) {
        SwapEvent offload_event(std::move(offload));
        const bool sent = co_await events.send(std::move(offload_event));
        if (!sent) co_return false;
    }

    const bool any_ready = std::any_of(list.begin(), list.end(),
                                       [](const auto& e) { return e.second == SwapModelState::Ready; });
    // The model list is requested only when this message shows a ready model, which spares an HTTP
    // request for the other messages.
    if (!any_ready) co_return true;
    std::vector<ListedModel> listed = co_await read_model_list(client, conn.base, ctx.settings.list_cap);
    for (const ListedModel& m : listed) {
        // The list may name models that aren't loaded, so each one is checked against this
        // message's states and only ready ones are reported.
        const bool ready = std::any_of(list.begin(), list.end(), [&](const auto& e) {
            return e.first == m.id && e.second == SwapModelState::Ready;
        });
        if (!ready) continue;
        SwapEvent tools(swap_event::ToolSupport{m.id, m.function_calling});
        const bool sent = co_await events.send(std::move(tools));
        if (!sent) co_return false;
    }
    co_return true;
}

// The read limit stands for "none". Its 876,000 hours are about 3.15e18 ns, which still fits a
// signed 64-bit nanosecond count (about 9.22e18); three times as much would overflow it. The proxy
// is cleared because the address is loopback, which a proxy would take to mean its own machine.
Expected<http::Client, http::ClientError> make_watch_client() {
    http::ClientSettings s;
    // The stream stays open while llama-swap runs, quiet for as long as no
    // model changes: no limit between pieces.
    s.read_timeout = std::chrono::hours(24 * 365 * 100);
    s.proxy.reset();
    return http::Client::create(s);
}

// Returns when a send finds the channel closed or the client can't be built; a lost or unreachable
// stream only leads to another round.
asio::awaitable<void> watch_until_closed(fs::path root, EngineEventSender events, SwapWatchContext ctx) {
    auto made = make_watch_client();
    if (!made) {
        LOG_ERROR(kWatchTarget, "build the llama-swap watcher's HTTP client", {"error", made.error().text()});
        co_return;
    }
    const http::Client client = std::move(*made);
    const auto ex = co_await asio::this_coro::executor;
    WatchBackoff backoff(ctx.settings);
    for (;;) {
        bool reached = false;
        // The port and its notice are read anew each round, so a changed port is used at the next
        // attempt. While a notice stands, `reached` stays false and the pause grows as it does for
        // an unreachable engine.
        if (!ctx.port->notice()) {
            const WatchOutcome outcome = co_await watch_llama_swap(client, root, events, ctx.port->current(), ctx);
            if (outcome == WatchOutcome::ChannelClosed) co_return;
            reached = outcome == WatchOutcome::Ended;
        }
        const WatchBackoff::Step step = backoff.after(reached);
        // Told before the pause, so the main loop doesn't wait out the back-off to hear of the
        // loss. A watcher that has never connected also tells it once, after its first failed
        // round.
        if (step.tell_gone) {
            SwapEvent gone(swap_event::EngineGone{});
            const bool sent = co_await events.send(std::move(gone));
            if (!sent) co_return;
        }
        asio::steady_timer timer(ex, step.delay);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Marks the watcher ended however its coroutine ends.
struct DoneMark {
    // Must not be null: the destructor stores through it unchecked.
    std::shared_ptr<std::atomic<bool>> done;
    ~DoneMark() { done->store(true); }
};

asio::awaitable<void> watcher_task(fs::path root, EngineEventSender events, SwapWatchContext ctx,
                                   runtime::CancellationToken stop, std::shared_ptr<std::atomic<bool>> done) {
    // Declared before the watcher is awaited, so its destructor runs on a normal return, on an
    // exception and when the frame is destroyed.
    DoneMark mark{std::move(done)};
    co_await run_swap_watcher(std::move(root), std::move(events), std::move(ctx), std::move(stop));
}

// llama-swap writes its events with Go's encoder: no white space inside the
// object, "type" then "data", and in the list's text only its quotes
// escaped, with members whose values are strings or words. Such a line is
// read in one pass over its bytes; a line the pass can't vouch for goes to
// the JSON parser, whose reading it always matches.
class CompactStatusScan {
public:
    // `rest`: the line after "data:". The line's reading, or nothing when
    // the parser must decide.
    static std::optional<std::optional<SwapStatusList>> read(std::string_view rest) {
        const char* p = rest.data();
        const char* const end = p + rest.size();
        skip_space(p, end);
        if (!take(p, end, R"({"type":")")) return std::nullopt;
        const char* type_at = p;
        while (p != end && *p != '"') ++p;
        if (p == end) return std::nullopt;
        const std::string_view type(type_at, static_cast<std::size_t>(p - type_at));
        ++p;
        if (!is_word(type, "modelStatus")) {
            // Another event, unless its type has escapes or a later "type"
            // (plain or with \u escapes) replaces this one.
            const std::string_view after(p, static_cast<std::size_t>(end - p));
            if (!plain_text(type) || after.find(R"("type")") != std::string_view::npos ||
                after.find("\\u") != std::string_view::npos)
                return std::nullopt;
            // The outer optional is set and the inner one empty: this is surely no status list, so
            // the parser isn't asked. A bare nullopt elsewhere in this function means the parser
            // must decide.
            return std::optional<SwapStatusList>{};
        }
        if (!take(p, end, R"(,"data":")")) return std::nullopt;
        // The list is read straight from the data string's text, which ends
        // where the list does.
        const char* data_at = p;
        // Moves p to just past the list's closing bracket, so data_at to p is exactly the list's
        // text. The UTF-8 check has to come before the take that follows it, which moves p on. It
        // is needed because the JSON parser refuses invalid UTF-8.
        auto list = read_list(p, end);
        if (!list || !text::is_valid_utf8(std::string_view(data_at, static_cast<std::size_t>(p - data_at))) ||
            !take(p, end, "\"}"))
            return std::nullopt;
        skip_space(p, end);
        if (p != end) return std::nullopt;
        return std::optional<SwapStatusList>(std::move(*list));
    }

private:
    static void skip_space(const char*& p, const char* end) {
        while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    }
    // On a mismatch p stays where it was, which lets callers try one alternative after another.
    // The same holds for the word form below.
    static bool take(const char*& p, const char* end, char c) {
        if (p == end || *p != c) return false;
        ++p;
        return true;
    }
    template <std::size_t N>
    static bool take(const char*& p, const char* end, const char (&word)[N]) {
        constexpr std::size_t n = N - 1;
        // The remaining length is tested first, so memcmp can't run past the end of the line.
        if (static_cast<std::size_t>(end - p) < n || std::memcmp(p, word, n) != 0) return false;
        p += n;
        return true;
    }
    // No escape and no control character.
    static bool plain_text(std::string_view text) {
        bool plain = true;
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // count as control characters, so ordinary UTF-8 text would fail.
        for (const char c : text) plain &= c != '\\' && static_cast<unsigned char>(c) >= 0x20;
        return plain;
    }
    // A quoted string of the list, written \"text\" in the data string: its
    // text runs to the next backslash, which must open the closing \", so
    // the text holds no escape; a bare quote there would end the data string.
    static bool take_quoted(const char*& p, const char* end, std::string_view& text) {
        // For \"id\" the text is id. For \"a\\nb\" it stops after a, where the next two bytes are
        // two backslashes and not \", so the result is false and the line goes to the parser.
        if (!take(p, end, "\\\"")) return false;
        const char* from = p;
        bool plain = true;
        for (; p != end && *p != '\\'; ++p) plain &= *p != '"' && static_cast<unsigned char>(*p) >= 0x20;
        text = std::string_view(from, static_cast<std::size_t>(p - from));
        return plain && take(p, end, "\\\"");
    }

    // The list as it stands in the data string, members' values strings or
    // words. Only a repeated "id" or "state" can change the reading, so only
    // those two are watched for repeats.
    static std::optional<SwapStatusList> read_list(const char*& p, const char* end) {
        // Reading [{\"id\":\"m1\",\"state\":\"ready\"}] gives one pair, m1 and Ready. An empty
        // list is a valid reading and comes back as an empty vector, not as nothing.
        SwapStatusList out;
        if (!take(p, end, '[')) return std::nullopt;
        if (take(p, end, ']')) return out;
        out.reserve(4);
        for (;;) {
            if (!take(p, end, '{')) return std::nullopt;
            std::string_view id, state;
            bool has_id = false, has_state = false;
            for (;;) {
                std::string_view key, value;
                if (!take_quoted(p, end, key) || !take(p, end, ':')) return std::nullopt;
                // A backslash here can only begin an escaped quote, so the value is a string.
                // Numbers, objects and arrays match neither branch and are left to the parser.
                const bool is_text = p != end && *p == '\\';
                if (is_text) {
                    if (!take_quoted(p, end, value)) return std::nullopt;
                } else if (!take(p, end, "true") && !take(p, end, "false") && !take(p, end, "null")) {
                    return std::nullopt;
                }
                if (is_word(key, "id")) {
                    if (has_id || !is_text) return std::nullopt;
                    id = value;
                    has_id = true;
                } else if (is_word(key, "state")) {
                    if (has_state || !is_text) return std::nullopt;
                    state = value;
                    has_state = true;
                }
                if (take(p, end, '}')) break;
                if (!take(p, end, ',')) return std::nullopt;
            }
            // The views are reset for each entry, so an id or state can't carry over from the one
            // before.
            if (!has_id || !has_state) return std::nullopt;
            // The id is copied because the views point into the line, whose buffer changes with
            // the next append.
            if (auto word = state_of_word(state)) out.emplace_back(std::string(id), *word);
            if (take(p, end, ']')) return out;
            if (!take(p, end, ',')) return std::nullopt;
        }
    }
};

}  // namespace

std::optional<SwapStatusList> parse_model_status_line(std::string_view line) {
    if (line.size() < 5 || line.substr(0, 5) != "data:") return std::nullopt;
    // Only an empty outer optional falls through to the parser; a set one is returned as it is,
    // whether it holds a list or nothing.
    if (auto read = CompactStatusScan::read(line.substr(5))) return std::move(*read);
    return parse_model_status_json(line);
}

std::optional<SwapStatusList> parse_model_status_json(std::string_view line) {
    if (line.size() < 5 || line.substr(0, 5) != "data:") return std::nullopt;
    // Both documents are small: they live in one buffer on the stack, not a
    // heap allocation per member.
    unsigned char buffer[4096];
    // Declared before both documents, as they live in its memory and must be destroyed first. When
    // the 4096 bytes are used up it takes more from the heap, so a long list still parses.
    bjson::monotonic_resource scratch(buffer, sizeof buffer);
    boost::system::error_code ec;
    const bjson::value event = bjson::parse(line.substr(5), ec, &scratch);
    const bjson::object* e = ec ? nullptr : event.if_object();
    const bjson::string* type = e ? string_member(*e, "type") : nullptr;
    const bjson::string* data = e ? string_member(*e, "data") : nullptr;
    if (!type || !data || *type != "modelStatus") return std::nullopt;
    // "data" is a string that itself holds JSON, so it takes a second parse; the first one has
    // already removed the escapes around its quotes.
    const bjson::value models = bjson::parse(*data, ec, &scratch);
    if (ec || !models.is_array()) return std::nullopt;
    SwapStatusList out;
    for (const bjson::value& m : models.get_array()) {
        const bjson::object* entry = m.if_object();
        const bjson::string* id = entry ? string_member(*entry, "id") : nullptr;
        const bjson::string* state = entry ? string_member(*entry, "state") : nullptr;
        // An entry without a string id or state voids the whole list, whereas an unknown state
        // word below drops just that entry.
        if (!id || !state) return std::nullopt;
        if (auto s = state_of_word(*state)) out.emplace_back(std::string(*id), *s);
    }
    return out;
}

// With the default settings, an engine that is never reached gives pauses of 200, 400, 800, 1600
// and 3200 ms, then 5000 as 6400 is over the most. A stream that ended brings it back to 100.
WatchBackoff::Step WatchBackoff::after(bool reached) {
    if (reached) {
        delay_ = first_;
        gone_told_ = false;
    } else {
        delay_ = std::min(delay_ * 2, most_);
    }
    // The step is made before the flag is set; the other way round no loss would ever be told.
    Step step{delay_, !gone_told_};
    gone_told_ = true;
    return step;
}

void StreamLines::append(std::string_view bytes) {
    // The lines taken are let go of before more come, so the buffer holds
    // only what is still to be read.
    if (taken_ > 0) {
        // This moves the bytes that earlier lines from next() point into, which is why they are
        // valid only until this call. tail_ counts from the buffer's start, so it moves by the
        // same amount.
        bytes_.erase(0, taken_);
        tail_ -= taken_;
        taken_ = 0;
    }
    if (dropping_) {
        const auto nl = bytes.find('\n');
        // Still inside the line that is too long: the whole piece belongs to it and is skipped.
        if (nl == std::string_view::npos) return;
        bytes.remove_prefix(nl + 1);
        dropping_ = false;
    }
    // Whole lines that outgrew the cap are passed over as they are taken;
    // only the unfinished one is watched here.
    const auto last = bytes.rfind('\n');
    bytes_.append(bytes);
    // With "ab" held and "c\nde" arriving, last is 1 and the buffer is 6 long, so tail_ = 6 - (4 -
    // 1 - 1) = 4: "abc\n" is complete and "de" unfinished.
    if (last != std::string_view::npos) tail_ = bytes_.size() - (bytes.size() - last - 1);
    if (bytes_.size() - tail_ > cap_) {
        // Cuts off the unfinished line alone; the complete lines in front of tail_ are still there
        // for next().
        bytes_.resize(tail_);
        dropping_ = true;
    }
}

std::optional<std::string_view> StreamLines::next() {
    for (;;) {
        if (taken_ == tail_) return std::nullopt;
        // Everything before tail_ ends in a newline, so the search finds one whenever taken_
        // hasn't reached tail_.
        const std::size_t end = bytes_.find('\n', taken_) + 1;
        const std::string_view line = std::string_view(bytes_).substr(taken_, end - taken_);
        taken_ = end;
        // The cap counts the text without its newline, as the check on the unfinished line does.
        if (line.size() - 1 > cap_) continue;
        if (text::is_valid_utf8(line)) return line;
        // Kept in a member because the view returned must outlive this call; a valid line needs no
        // copy and points into bytes_.
        decoded_ = platform::utf8_lossy(line);
        return decoded_;
    }
}

asio::awaitable<WatchOutcome> watch_llama_swap(http::Client client, fs::path root, EngineEventSender events,
                                               std::uint16_t port, SwapWatchContext ctx) {
    Connection conn;
    conn.base = "http://127.0.0.1:" + std::to_string(port);
    conn.logs = SwapLogs{root};
    http::Request request;
    request.url = conn.base + "/api/events";
    request = with_engine_key(std::move(request));
    auto reply = co_await client.send(std::move(request));
    if (!reply) {
        LOG_DEBUG(kWatchTarget, "llama-swap's event stream not reached", {"error", reply.error().text()});
        co_return WatchOutcome::Unreachable;
    }
    const unsigned status = reply->status();
    // An error status counts as unreachable, so the pause keeps growing; returning Ended would
    // reset it to the first one.
    if (status >= 400 && status <= 599) {
        LOG_DEBUG(kWatchTarget, "llama-swap's event stream not reached", {"error", "status " + std::to_string(status)});
        co_return WatchOutcome::Unreachable;
    }
    // Taken once the stream is open and before its first piece is read, so the first status
    // message has a length to start from. If that fails, it starts from 0.
    auto measure = [logs = conn.logs] { return log_length(logs.swap_log()); };
    try {
        conn.prev_len = co_await ctx.pool->run(std::move(measure));
    } catch (const std::exception&) {
        conn.prev_len = 0;
    }
    StreamLines lines(ctx.settings.line_cap);
    for (;;) {
        auto piece = co_await reply->next_piece();
        // An error and an empty piece both mean the stream is over, and an unfinished line is
        // dropped with it. The outcome is Ended as the stream had been open, so the back-off
        // starts afresh.
        if (!piece || piece->empty()) co_return WatchOutcome::Ended;
        lines.append(*piece);
        for (;;) {
            const std::optional<std::string_view> line = lines.next();
            if (!line) break;
            std::optional<SwapStatusList> list = parse_model_status_line(*line);
            if (!list) continue;
            const bool open = co_await on_status(conn, std::move(*list), client, events, root, ctx);
            if (!open) co_return WatchOutcome::ChannelClosed;
        }
    }
}

asio::awaitable<void> run_swap_watcher(fs::path root, EngineEventSender events, SwapWatchContext ctx,
                                       runtime::CancellationToken stop) {
    // Neither awaitable runs until the line that joins them. The first to complete cancels the
    // other, so a cancelled `stop` ends the watcher at whatever it is waiting for, be it a piece,
    // a send or the pause.
    auto watching = watch_until_closed(std::move(root), std::move(events), std::move(ctx));
    auto cancelled = stop.cancelled();
    (void)co_await (std::move(watching) || std::move(cancelled));
}

SwapWatcherStart swap_watcher_start(asio::any_io_executor ex, SwapWatchContext ctx) {
    // Can be called repeatedly: each call copies the context and makes its own SwapWatcher. The
    // task is given that watcher's token and done flag, which tie the returned handle to the
    // running task.
    return [ex, ctx](fs::path data_root, EngineEventSender events) {
        SwapWatcher watcher;
        runtime::spawn(ex, "llama-swap watcher",
                       watcher_task(std::move(data_root), std::move(events), ctx, watcher.token, watcher.done));
        return watcher;
    };
}

}  // namespace strell_core::engines::llm
