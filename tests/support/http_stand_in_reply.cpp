/*
 * Builds reply scripts and the answers for files; nothing is sent here. Each builder call appends
 * steps to a list that the server's connection coroutine later plays in order, so the order of
 * calls is the order on the wire. Copies of a reply share that list until one of them is changed,
 * while copies of a Gate go on sharing one flag. file_reply uses the same builders after working
 * out the range.
 */
#include "tests/support/http_stand_in.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>

namespace strell_test_support {

namespace {

// Sizes are compared first because std::equal reads as many characters of b as a has. The lambda
// takes unsigned char since std::tolower is undefined for negative values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Codes not listed get a placeholder, so 418 goes out as "HTTP/1.1 418 Status".
std::string reason_for(unsigned code) {
    switch (code) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 407: return "Proxy Authentication Required";
        case 413: return "Payload Too Large";
        case 416: return "Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace

// The pointer leads into `headers`, so it holds only while the request lives and its headers stay
// unchanged.
const std::string* StandInRequest::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.first, name)) return &h.second;
    return nullptr;
}

// ---- gate ----

struct Gate::State {
    // Atomic, as the test's thread sets it while the server's thread polls it.
    std::atomic<bool> open{false};
};

Gate::Gate() : st_(std::make_shared<State>()) {}
// Const because only the shared state changes: opening any copy opens them all. There is no way to
// shut a gate again.
void Gate::open() const { st_->open = true; }
bool Gate::is_open() const { return st_->open; }

// ---- reply scripts ----


StandInReply::StandInReply() : steps_(std::make_shared<std::vector<Step>>()) {}

// A reply that is the sole owner of its list appends in place, so a chain of calls on a fresh
// reply copies no steps.
void StandInReply::add(Step s) {
    // Scripts are values: a copy that is changed no longer shares its steps.
    if (steps_.use_count() > 1) steps_ = std::make_shared<std::vector<Step>>(*steps_);
    steps_->push_back(std::move(s));
}

StandInReply StandInReply::status(unsigned code, std::string reason) {
    StandInReply r;
    r.add(Step(Step::Kind::Status, reason.empty() ? reason_for(code) : std::move(reason), {}, code));
    return r;
}
StandInReply StandInReply::text(std::string body, unsigned code) {
    StandInReply r = status(code);
    r.header("content-type", "text/plain").body(std::move(body));
    return r;
}
StandInReply StandInReply::json(std::string body, unsigned code) {
    StandInReply r = status(code);
    r.header("content-type", "application/json").body(std::move(body));
    return r;
}
StandInReply StandInReply::sse() {
    StandInReply r = status(200);
    r.header("content-type", "text/event-stream").header("cache-control", "no-cache").chunked();
    return r;
}
StandInReply StandInReply::nothing() { return StandInReply(); }

StandInReply& StandInReply::header(std::string name, std::string value) {
    add(Step(Step::Kind::Header, std::move(name), std::move(value)));
    return *this;
}
StandInReply& StandInReply::body(std::string bytes) {
    // Length first: it belongs to the head, which is sent as soon as a piece is reached, and the
    // size must be read before the bytes are moved away.
    length(bytes.size());
    return send(std::move(bytes));
}
StandInReply& StandInReply::length(std::uint64_t n) {
    add(Step(Step::Kind::Length, {}, {}, n));
    return *this;
}
StandInReply& StandInReply::chunked() {
    add(Step(Step::Kind::Chunked));
    return *this;
}
StandInReply& StandInReply::send(std::string bytes) {
    add(Step(Step::Kind::Piece, std::move(bytes)));
    return *this;
}
// Each line of the data needs a "data: " of its own, as a bare newline would end the field. Data
// "a\nb" with the name "x" becomes "event: x\ndata: a\ndata: b\n\n"; empty data still gives one
// "data: " line. The whole event is one piece, so it travels as one chunk.
StandInReply& StandInReply::event(std::string data, std::string name) {
    std::string frame = name.empty() ? "" : "event: " + name + "\n";
    std::size_t start = 0;
    while (true) {
        std::size_t nl = data.find('\n', start);
        frame += "data: " + data.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    frame += "\n";
    return send(std::move(frame));
}
StandInReply& StandInReply::raw(std::string bytes) {
    add(Step(Step::Kind::Raw, std::move(bytes)));
    return *this;
}
StandInReply& StandInReply::delay(std::chrono::milliseconds d) {
    Step s(Step::Kind::Delay);
    s.d = d;
    add(std::move(s));
    return *this;
}
StandInReply& StandInReply::wait(Gate gate) {
    Step s(Step::Kind::Wait);
    s.gate = std::move(gate);
    add(std::move(s));
    return *this;
}
// The server leaves the script at this step, as at reset() and close(), so steps added after it
// are not played.
StandInReply& StandInReply::silence() {
    add(Step(Step::Kind::Silence));
    return *this;
}
StandInReply& StandInReply::reset() {
    add(Step(Step::Kind::Reset));
    return *this;
}
StandInReply& StandInReply::close() {
    add(Step(Step::Kind::Close));
    return *this;
}

StandInReply file_reply(const StandInRequest& request, const std::string& content, const std::string& content_type) {
    const std::uint64_t total = content.size();
    const bool head = request.method == "HEAD";
    // Both ends are inclusive. Empty content gets 0 rather than 0 - 1, which would wrap around.
    std::uint64_t first = 0, last = total == 0 ? 0 : total - 1;
    unsigned code = 200;
    // Another unit or a list of ranges is ignored, and the whole content is sent with 200.
    if (const std::string* range = request.header("range"); range && range->starts_with("bytes=") &&
                                                            range->find(',') == std::string::npos) {
        std::string_view range_text = std::string_view(*range).substr(6);
        std::size_t dash = range_text.find('-');
        // True only if the whole text is one number: empty text, a sign, trailing characters or a
        // value beyond 64 bits all fail.
        auto number = [](std::string_view s, std::uint64_t& out) {
            auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
            return !s.empty() && ec == std::errc() && p == s.data() + s.size();
        };
        std::uint64_t a = 0, b = 0;
        bool ok = dash != std::string_view::npos;
        if (ok && dash == 0) {
            // The last b bytes.
            ok = number(range_text.substr(1), b) && b > 0;
            if (ok) {
                // Of 10 bytes, "bytes=-3" gives 7 to 9; asking for more than there is gives
                // everything.
                first = b >= total ? 0 : total - b;
                last = total - 1;
                // For empty content `last` has just wrapped around, but the 416 below leaves it
                // unused.
                ok = total > 0;
            }
        } else if (ok) {
            ok = number(range_text.substr(0, dash), a) && a < total;
            // Without an end the range runs to the last byte: of 10 bytes, "bytes=4-" gives 4 to
            // 9. An end before the start, as in "bytes=7-3", fails.
            if (ok && dash + 1 < range_text.size()) ok = number(range_text.substr(dash + 1), b) && b >= a;
            else b = total - 1;
            if (ok) {
                first = a;
                // An end past the content is cut back, so "bytes=4-99" of 10 bytes also gives 4 to
                // 9.
                last = std::min(b, total - 1);
            }
        }
        if (!ok) {
            StandInReply r = StandInReply::status(416);
            r.header("content-range", "bytes */" + std::to_string(total)).length(0);
            return r;
        }
        code = 206;
    }
    StandInReply r = StandInReply::status(code);
    r.header("content-type", content_type).header("accept-ranges", "bytes");
    if (code == 206)
        r.header("content-range",
                 "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total));
    // Inclusive ends need the + 1: 4 to 9 are 6 bytes. Empty content is set apart, as 0 to 0 would
    // count as one.
    const std::uint64_t n = total == 0 ? 0 : last - first + 1;
    r.length(n);
    // For HEAD the length is announced but no piece follows; the server then sends the head alone
    // when the script ends.
    if (!head && n > 0) r.send(content.substr(first, n));
    return r;
}

}  // namespace strell_test_support
