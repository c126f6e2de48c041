/*
 * Reads token counts out of model replies: whole bodies, parsed values and event streams.
 * read_usage() walks a body with UsageWalk without building a document, usage_of_value() goes
 * through pair_of(), and the two must keep agreeing; both end in token_pair(), which settles which
 * API's names win. StreamUsage gathers state line by line through feed(), and finish() turns it
 * into counts, falling back to counted events when no usage came. count_sse_usage() stands apart
 * and merely tells whether a chunk carries generated text.
 */
#include "core/serve/usage.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <limits>

#include "core/base/text.hpp"
#include "core/json/arena.hpp"

namespace strell_core::serve {

namespace bjson = boost::json;

namespace {

// Compares against the room left above `b` before adding, so the sum sticks at the maximum instead
// of wrapping to a small count.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The six counts of a usage object; none when a named member has another type.
struct UsageCounts {
    // An empty field means the member was absent or null. A member of a wrong type never gets this
    // far, as it voids the whole usage.
    std::optional<std::uint64_t> prompt_tokens, completion_tokens, input_tokens, output_tokens, cache_read, cache_creation;
};

// Negative numbers and doubles give none, so 12 is a count while 12.0 and "12" are not.
std::optional<std::uint64_t> count_of(const bjson::value& v) {
    if (v.is_uint64()) return v.get_uint64();
    if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
    return std::nullopt;
}

// False means a wrong type and makes the caller reject the usage; an absent or null member is fine
// and leaves `out` untouched.
bool read_count(const bjson::object& o, std::string_view name, std::optional<std::uint64_t>& out) {
    auto it = o.find(name);
    if (it == o.end() || it->value().is_null()) return true;
    out = count_of(it->value());
    return out.has_value();
}

// A count or null (absent) in the array form.
bool read_count(const bjson::value& v, std::optional<std::uint64_t>& out) {
    if (v.is_null()) return true;
    out = count_of(v);
    return out.has_value();
}

// A usage object, or the same six counts as an array in their order.
std::optional<UsageCounts> usage_counts(const bjson::value& v) {
    UsageCounts c;
    if (const bjson::array* a = v.if_array()) {
        // Exactly six elements are accepted, with null for a missing count: [12, 5, null, null,
        // null, null] reads as 12 prompt and 5 completion tokens.
        if (a->size() != 6) return std::nullopt;
        // This order is the array form's, and it must match `kNames` and the field list in
        // UsageWalk::pair(), or the two readers would disagree.
        std::optional<std::uint64_t>* fields[] = {&c.prompt_tokens, &c.completion_tokens, &c.input_tokens,
                                                  &c.output_tokens, &c.cache_read, &c.cache_creation};
        for (std::size_t i = 0; i < 6; ++i)
            if (!read_count((*a)[i], *fields[i])) return std::nullopt;
        return c;
    }
    const bjson::object* o = v.if_object();
    if (!o) return std::nullopt;
    if (!read_count(*o, "prompt_tokens", c.prompt_tokens) || !read_count(*o, "completion_tokens", c.completion_tokens) ||
        !read_count(*o, "input_tokens", c.input_tokens) || !read_count(*o, "output_tokens", c.output_tokens) ||
        !read_count(*o, "cache_read_input_tokens", c.cache_read) ||
        !read_count(*o, "cache_creation_input_tokens", c.cache_creation))
        return std::nullopt;
    return c;
}

// Cached tokens are reported beside `input_tokens`, not within it, so they are added: input 10,
// cache read 200 and cache creation 30 give 240. Without `input_tokens` there is no prompt count,
// even if cache counts are present.
std::optional<std::uint64_t> prompt_with_cache(const UsageCounts& c) {
    if (!c.input_tokens) return std::nullopt;
    std::uint64_t p = *c.input_tokens;
    if (c.cache_read) p = saturating_add(p, *c.cache_read);
    if (c.cache_creation) p = saturating_add(p, *c.cache_creation);
    return p;
}

// The prompt/completion names win, but only as a complete pair. Otherwise `output_tokens` alone is
// enough, and the prompt may stay empty; StreamUsage::finish() relies on that to fill it from the
// stream's start.
std::optional<TokenPair> token_pair(const UsageCounts& c) {
    if (c.prompt_tokens && c.completion_tokens) return TokenPair{c.prompt_tokens, *c.completion_tokens};
    if (c.output_tokens) return TokenPair{prompt_with_cache(c), *c.output_tokens};
    return std::nullopt;
}

// Where a body or a line read for its counts is parsed: a small one takes no
// heap memory, a larger one a few blocks, all freed together at the end of
// the reading.
using ParseRoom = strell_core::json::RoomArena<2048>;

// The value lives as long as `room`.
std::optional<bjson::value> parse(std::string_view text, ParseRoom& room) {
    boost::system::error_code ec;
    bjson::value v = bjson::parse(text, ec, &room);
    if (ec) return std::nullopt;
    return v;
}

// `usage` of an object, null counting as missing.
const bjson::value* present_member(const bjson::value& v, std::string_view name) {
    const bjson::object* o = v.if_object();
    if (!o) return nullptr;
    auto it = o->find(name);
    if (it == o->end() || it->value().is_null()) return nullptr;
    return &it->value();
}

// A count member of an object (through `present_member`, so null is missing).
std::optional<std::uint64_t> count_member(const bjson::value* v, std::string_view name) {
    const bjson::value* m = v ? present_member(*v, name) : nullptr;
    return m ? count_of(*m) : std::nullopt;
}

// The top-level `usage`, else `response.usage` (the Responses form).
std::optional<TokenPair> pair_of(const bjson::value& v) {
    const bjson::value* usage = present_member(v, "usage");
    // `response` is consulted only when the top-level usage is missing or null. One that is
    // present but malformed gives no counts and doesn't fall back.
    if (!usage) {
        if (const bjson::value* response = present_member(v, "response")) usage = present_member(*response, "usage");
    }
    if (!usage) return std::nullopt;
    auto counts = usage_counts(*usage);
    if (!counts) return std::nullopt;
    return token_pair(*counts);
}

// The counts of a whole reply as the parser walks its text, without building
// the document: the same as pair_of() of the parsed value. A member given
// twice counts by its last value, as the parsed object keeps it.
class UsageWalk {
public:
    // The parser requires these limits of its handler; the largest size_t leaves sizes unbounded.
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    // Applies pair_of()'s rules to what the walk noted: the top-level usage shadows the one in
    // `response`, even when it is invalid. Call it after the parse has succeeded.
    std::optional<TokenPair> pair() const {
        const Found* usage = present(usage_[kTop]) ? &usage_[kTop] : present(usage_[kResponse]) ? &usage_[kResponse]
                                                                                                : nullptr;
        if (!usage || usage->shape == Shape::Invalid) return std::nullopt;
        // place_of_value() goes on counting past the sixth element, so an array of seven is
        // refused here and not read as its first six.
        if (usage->shape == Shape::Array && usage->elements != 6) return std::nullopt;
        UsageCounts c;
        std::optional<std::uint64_t>* fields[] = {&c.prompt_tokens, &c.completion_tokens, &c.input_tokens,
                                                  &c.output_tokens, &c.cache_read, &c.cache_creation};
        for (std::size_t i = 0; i < 6; ++i) {
            if (usage->counts[i].invalid) return std::nullopt;
            *fields[i] = usage->counts[i].value;
        }
        return token_pair(c);
    }

    using error_code = boost::system::error_code;
    // Each callback returns true, so the walk runs to the end of the text and a syntax error after
    // the usage still makes read_usage() discard it.
    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { return open(true); }
    bool on_object_end(std::size_t, error_code&) { return close(); }
    bool on_array_begin(error_code&) { return open(false); }
    bool on_array_end(std::size_t, error_code&) { return close(); }
    // The parser may deliver a key in pieces, for example around an escape; they gather in `key_`
    // until on_key() brings the last one.
    bool on_key_part(bjson::string_view s, std::size_t, error_code&) {
        key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(bjson::string_view s, std::size_t n, error_code&) {
        std::string_view key(s.data(), s.size());
        // `n` is the length of the whole key. If the last piece is shorter, the earlier ones are
        // in `key_` and the name is completed there; otherwise the parser's text is used without a
        // copy.
        if (n != s.size()) {
            key_.append(s.data(), s.size());
            key = key_;
        }
        // Must come before the clear, since `key` may be a view of `key_`.
        next_ = role_of_member(key);
        key_.clear();
        return true;
    }
    bool on_string_part(bjson::string_view, std::size_t, error_code&) { return true; }
    bool on_string(bjson::string_view, std::size_t, error_code&) { return scalar(Value::Other); }
    bool on_number_part(bjson::string_view, error_code&) { return true; }
    bool on_int64(std::int64_t i, bjson::string_view, error_code&) {
        // The cast of a negative number does no harm: it is passed on as Other, and scalar() reads
        // `count_` for Count alone.
        count_ = static_cast<std::uint64_t>(i);
        return scalar(i >= 0 ? Value::Count : Value::Other);
    }
    bool on_uint64(std::uint64_t u, bjson::string_view, error_code&) {
        count_ = u;
        return scalar(Value::Count);
    }
    bool on_double(double, bjson::string_view, error_code&) { return scalar(Value::Other); }
    bool on_bool(bool, error_code&) { return scalar(Value::Other); }
    bool on_null(error_code&) { return scalar(Value::Null); }
    bool on_comment_part(bjson::string_view, error_code&) { return true; }
    bool on_comment(bjson::string_view, error_code&) { return true; }

private:
    // Indexes into `usage_`: the document's own usage and the one inside `response`.
    static constexpr std::size_t kTop = 0, kResponse = 1;
    // The position of a name here is its index in Found::counts, and so its field in pair().
    static constexpr std::string_view kNames[] = {"prompt_tokens",  "completion_tokens",       "input_tokens",
                                                  "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"};

    // What a value is to the reading: the top-level object, `response`, a
    // `usage` (of the top or of `response`), one of a usage's counts, or
    // nothing it looks at.
    enum class Role : std::uint8_t { Top, Response, Usage, Count, Other };
    struct Place {
        Role role = Role::Other;
        std::size_t which = kTop;  // whose usage: for Usage and Count
        std::size_t index = 0;     // which count: for Count
    };
    // Missing covers both an absent and a null usage, which allow the fallback to `response`.
    // Invalid is a usage that is a string, number or boolean, which blocks it.
    enum class Shape : std::uint8_t { Missing, Object, Array, Invalid };
    enum class Value : std::uint8_t { Null, Count, Other };
    struct Count {
        // Empty with `invalid` false means absent or null; `invalid` true means a wrong type,
        // which voids the usage.
        std::optional<std::uint64_t> value;
        bool invalid = false;
    };
    struct Found {
        Shape shape = Shape::Missing;
        std::array<Count, 6> counts{};
        // Kept here as well as in Open, because pair() needs the array's length after the array
        // has closed.
        std::size_t elements = 0;
    };
    // An open object or array, and what it is.
    struct Open {
        Place place;
        bool object = true;
        std::size_t elements = 0;
    };

    static bool present(const Found& f) { return f.shape != Shape::Missing; }

    // The place of the next value inside the innermost open container.
    Place role_of_member(std::string_view key) const {
        // Past kKept levels the innermost container has no entry in `open_`, so its members are
        // ignored.
        if (depth_ == 0 || depth_ > kKept) return {};
        const Open& in = open_[depth_ - 1];
        switch (in.place.role) {
            case Role::Top:
                if (key == "usage") return {Role::Usage, kTop, 0};
                if (key == "response") return {Role::Response, kTop, 0};
                return {};
            case Role::Response:
                if (key == "usage") return {Role::Usage, kResponse, 0};
                return {};
            case Role::Usage:
                for (std::size_t i = 0; i < 6; ++i)
                    if (key == kNames[i]) return {Role::Count, in.place.which, i};
                return {};
            case Role::Count:
            case Role::Other: return {};
        }
        return {};
    }

    // Where the value starting now goes: an object's member was placed by its
    // key; an array's element by its position (the array form of usage).
    Place place_of_value() {
        // Depth 0 means the document's own value is starting.
        if (depth_ == 0) return {Role::Top, kTop, 0};
        if (depth_ > kKept) return {};
        Open& in = open_[depth_ - 1];
        // on_key() ran just before this value and left its place in `next_`.
        if (in.object) return next_;
        // Must be called once per value, as it advances the position within an array.
        const std::size_t i = in.elements++;
        if (in.place.role == Role::Usage) {
            ++usage_[in.place.which].elements;
            if (i < 6) return {Role::Count, in.place.which, i};
        }
        return {};
    }

    bool open(bool object) {
        Place p = place_of_value();
        // A document that is an array has no members to read, so everything in it is ignored.
        if (p.role == Role::Top && !object) p.role = Role::Other;
        if (p.role == Role::Response) usage_[kResponse] = Found{};  // a later response replaces the earlier one
        if (p.role == Role::Usage) {
            // A repeated usage starts afresh, so counts from the earlier one can't mix with the
            // later one's.
            usage_[p.which] = Found{};
            usage_[p.which].shape = object ? Shape::Object : Shape::Array;
        }
        // An object or array where a number belongs makes the count invalid. Its place then turns
        // to Other, so nothing inside it is taken for a count.
        if (p.role == Role::Count) usage_[p.which].counts[p.index] = Count{std::nullopt, true};
        if (p.role == Role::Count) p.role = Role::Other;
        // Deeper containers are not stored, but `depth_` still rises for them so that each close()
        // matches its open(). In {"response":{"usage":{...}}} the usage is the third level, in
        // open_[2], the last one kept.
        if (depth_ < kKept) open_[depth_] = Open{p, object, 0};
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    bool scalar(Value v) {
        const Place p = place_of_value();
        switch (p.role) {
            // A `response` that is null or another scalar also wipes the usage of an earlier
            // `response`, since the last value of a repeated member counts.
            case Role::Response: usage_[kResponse] = Found{}; break;
            case Role::Usage:
                usage_[p.which] = Found{};
                // Null leaves the usage Missing, as present_member() treats it.
                if (v != Value::Null) usage_[p.which].shape = Shape::Invalid;
                break;
            case Role::Count:
                // Null resets the count to absent, while text, booleans, doubles and negative
                // numbers mark it invalid.
                usage_[p.which].counts[p.index] =
                    v == Value::Count ? Count{count_, false} : Count{std::nullopt, v != Value::Null};
                break;
            case Role::Top:
            case Role::Other: break;
        }
        return true;
    }

    // Only the outer three levels can hold what is read (the top, its
    // `response` and a `usage`); whatever opens deeper is nothing to it.
    static constexpr std::size_t kKept = 3;
    std::array<Open, kKept> open_{};
    std::size_t depth_ = 0;
    // Set by on_key() and used up by the value that follows.
    Place next_;
    std::string key_;
    // The latest number, written by on_int64() or on_uint64() right before scalar() reads it.
    std::uint64_t count_ = 0;
    std::array<Found, 2> usage_{};
};

std::string_view trim(std::string_view s) { return text::trim_ascii_space(s); }

bool non_empty_string(const bjson::object& o, std::string_view name) {
    auto it = o.find(name);
    return it != o.end() && it->value().is_string() && !it->value().get_string().empty();
}

// One line of a stream: yes when it carries generated text.
bool line_has_text(std::string_view line) {
    if (line.size() <= 4 || !line.starts_with("data:")) return false;
    std::string_view payload = trim(line.substr(5));
    // The end marker and payloads that don't open an object are turned away before the cost of a
    // parse.
    if (payload.empty() || payload == "[DONE]" || payload.front() != '{') return false;
    ParseRoom room;
    auto v = parse(payload, room);
    if (!v || !v->is_object()) return false;
    const bjson::object& o = v->get_object();
    if (auto t = o.find("type"); t != o.end() && t->value().is_string() && t->value().get_string().size() > 8) {
        std::string_view type = t->value().get_string();
        // Takes any delta event of the Responses form, such as "response.output_text.delta", as
        // long as its `delta` is a non-empty string.
        if (type.starts_with("response.") && type.ends_with(".delta")) return non_empty_string(o, "delta");
        if (type == "content_block_delta") {
            auto d = o.find("delta");
            if (d == o.end() || !d->value().is_object()) return false;
            const bjson::object& delta = d->value().get_object();
            return non_empty_string(delta, "text") || non_empty_string(delta, "thinking") ||
                   non_empty_string(delta, "partial_json");
        }
    }
    // Reached for chat and plain completion chunks, and for events whose type matched nothing
    // above; the latter normally have no `choices` and give false.
    auto c = o.find("choices");
    if (c == o.end() || !c->value().is_array()) return false;
    for (const bjson::value& choice : c->value().get_array()) {
        const bjson::object* co = choice.if_object();
        if (!co) continue;
        if (non_empty_string(*co, "text")) return true;
        auto d = co->find("delta");
        if (d != co->end() && d->value().is_object() && non_empty_string(d->value().get_object(), "content"))
            return true;
    }
    return false;
}

}  // namespace

// Each count is read on its own: a wrong type empties that one field and leaves the others, unlike
// usage_counts(), which gives up the whole usage. A `usage` that is no object yields all fields
// empty.
ChatUsage read_chat_usage(const bjson::value& usage) {
    ChatUsage c;
    c.prompt_tokens = count_member(&usage, "prompt_tokens");
    c.completion_tokens = count_member(&usage, "completion_tokens");
    c.total_tokens = count_member(&usage, "total_tokens");
    // If the details object is missing, present_member() gives null, which count_member() accepts
    // and turns into an empty count.
    c.cached_tokens = count_member(present_member(usage, "prompt_tokens_details"), "cached_tokens");
    c.reasoning_tokens = count_member(present_member(usage, "completion_tokens_details"), "reasoning_tokens");
    return c;
}

// Malformed text, or text after the document, leaves the counts at their defaults, even if a usage
// was already seen.
TokenCounts read_usage(std::string_view body) {
    TokenCounts counts;
    bjson::basic_parser<UsageWalk> parser{bjson::parse_options{}};
    boost::system::error_code ec;
    // The whole text is one document, as parse() wants it.
    if (parser.write_some(false, body.data(), body.size(), ec) != body.size() || ec) return counts;
    if (auto pair = parser.handler().pair()) {
        counts.prompt = pair->prompt;
        counts.generated = pair->generated;
    }
    return counts;
}

// For a reply the caller has already parsed; read_usage() gives the same counts from the text.
TokenCounts usage_of_value(const bjson::value& reply) {
    TokenCounts counts;
    if (auto pair = pair_of(reply)) {
        counts.prompt = pair->prompt;
        counts.generated = pair->generated;
    }
    return counts;
}

// Stops at the first line with generated text. A last line without a newline is examined too, so a
// chunk cut in mid-line can miss text whose JSON is incomplete.
bool count_sse_usage(std::string_view chunk) {
    while (!chunk.empty()) {
        const std::size_t nl = chunk.find('\n');
        std::string_view line = chunk.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line_has_text(line)) return true;
        if (nl == std::string_view::npos) break;
        chunk.remove_prefix(nl + 1);
    }
    return false;
}

// Call it with the chunks in stream order, then finish() once after the last.
void StreamUsage::feed(std::string_view chunk) {
    lines_.feed(chunk, [this](std::string_view line) {
        line_done(line);
        return true;
    });
}

// Runs for each line of the stream, so it searches the payload's characters for telling words and
// parses just the few events that may hold counts.
void StreamUsage::line_done(std::string_view line) {
    if (line.size() > 4 && line.starts_with("data:")) {
        const std::string_view payload = trim(line.substr(5));
        if (!payload.empty() && payload != "[DONE]") {
            // Counts each data event except the end marker, whatever it holds; finish() falls back
            // on this for chat streams.
            ++data_events_;
            // The words with a '_' in one walk over the payload's, those
            // with a '.' in another.
            bool start = false, block_delta = false, created = false, dotted_delta = false;
            // Each flag is set at most once per event, so an event that names a word twice still
            // adds one to its counter.
            for (std::size_t at = payload.find('_'); at != std::string_view::npos; at = payload.find('_', at + 1)) {
                start = start || text::quoted_at(payload, at, "message_start");
                block_delta = block_delta || text::quoted_at(payload, at, "content_block_delta");
            }
            for (std::size_t at = payload.find('.'); at != std::string_view::npos; at = payload.find('.', at + 1)) {
                created = created || text::quoted_at(payload, at, "response.created");
                // Matches the end of any quoted name, so every "….delta" type counts without a
                // list of them.
                dotted_delta = dotted_delta || payload.compare(at, 7, ".delta\"") == 0;
            }
            // The prompt count comes in the first message_start, under `message.usage`, where
            // pair_of() doesn't look. Later ones are ignored, even if the first couldn't be read.
            if (!message_start_ && start) {
                message_start_ = true;
                ParseRoom room;
                if (auto v = parse(payload, room)) {
                    if (const bjson::value* message = present_member(*v, "message"))
                        if (const bjson::value* usage = present_member(*message, "usage"))
                            if (auto counts = usage_counts(*usage)) start_prompt_ = prompt_with_cache(*counts);
                }
            }
            if (created) response_created_ = true;
            if (block_delta) ++block_deltas_;
            if (dotted_delta) ++dotted_deltas_;
            // The latest readable usage wins, so running totals end at their final value. An event
            // whose usage is null or unreadable leaves the earlier pair in place.
            if (text::contains_quoted(payload, "usage")) {
                ParseRoom room;
                if (auto v = parse(payload, room))
                    if (auto pair = pair_of(*v)) pair_ = pair;
            }
        }
    }
}

TokenCounts StreamUsage::finish() {
    // A stream may end without a final newline; its last line is handled here, before clear()
    // drops the text it points into.
    if (!lines_.rest().empty()) line_done(lines_.rest());
    lines_.clear();
    TokenCounts counts;
    if (pair_) {
        counts.source = kSourceUsage;
        counts.generated = pair_->generated;
        // A closing usage may hold `output_tokens` alone. With input 25 at message_start and
        // output 15 at the end, the result is prompt 25 and generated 15.
        counts.prompt = pair_->prompt ? pair_->prompt : start_prompt_;
        return counts;
    }
    // No usage came, so the number of delta events stands in for the generated tokens, and
    // `source` tells the reader that it is an estimate.
    counts.source = kSourceDeltaCount;
    if (message_start_) {
        counts.prompt = start_prompt_;
        counts.generated = block_deltas_;
    } else {
        // A Responses stream also has events that carry no output, so just its deltas count; in a
        // chat stream every data event does.
        counts.generated = response_created_ ? dotted_deltas_ : data_events_;
    }
    return counts;
}

}  // namespace strell_core::serve
