/*
 * Builds errors through named factories and turns them into the one line users read. A factory
 * fills just the fields its kind uses, and to_string picks the wording by kind. A control refusal
 * keeps its body whole, and shown_refusal_body derives the shown words at display time: it tries
 * JSON first, then HTML, then plain text, and shortens the result. join_error_chain prepares the
 * text given to the http factory.
 */
#include "core/base/error.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <optional>
#include <ostream>

#include "core/base/text.hpp"

namespace strell_core {

CoreError CoreError::io(std::error_code cause) {
    CoreError e(Kind::Io);
    e.code_ = cause;
    return e;
}

CoreError CoreError::io(std::error_code cause, std::string what) {
    CoreError e = io(cause);
    e.text_ = std::move(what);
    return e;
}

CoreError CoreError::http(std::string chain, std::optional<std::uint8_t> client_kind) {
    CoreError e = with_text(Kind::Http, std::move(chain));
    e.client_kind_ = client_kind;
    return e;
}

CoreError CoreError::json(std::string reader_text) { return with_text(Kind::Json, std::move(reader_text)); }

CoreError CoreError::checksum_mismatch(std::string name) { return with_text(Kind::ChecksumMismatch, std::move(name)); }

CoreError CoreError::size_mismatch(std::string name, std::uint64_t expected, std::uint64_t got) {
    CoreError e(Kind::SizeMismatch);
    e.text_ = std::move(name);
    e.expected_ = expected;
    e.got_ = got;
    return e;
}

CoreError CoreError::cancelled() { return CoreError(Kind::Cancelled); }

CoreError CoreError::control_api(std::uint16_t status, std::string body) {
    CoreError e(Kind::ControlApi);
    e.status_ = status;
    e.text_ = std::move(body);
    return e;
}

CoreError CoreError::zenoh(std::string message) { return with_text(Kind::Zenoh, std::move(message)); }

CoreError CoreError::invalid_command(std::string message) { return with_text(Kind::InvalidCommand, std::move(message)); }

CoreError CoreError::onboarding(std::string message) { return with_text(Kind::Onboarding, std::move(message)); }

CoreError CoreError::unsupported_session_schema(std::string found) { return with_text(Kind::UnsupportedSessionSchema, std::move(found)); }

CoreError CoreError::not_onboarded() { return CoreError(Kind::NotOnboarded); }

CoreError CoreError::unsupported_platform(std::string what) { return with_text(Kind::UnsupportedPlatform, std::move(what)); }

CoreError CoreError::artifact_store(std::string message) { return with_text(Kind::ArtifactStore, std::move(message)); }

CoreError CoreError::artifact_missing(std::string message) { return with_text(Kind::ArtifactMissing, std::move(message)); }

CoreError CoreError::other(std::string message) { return with_text(Kind::Other, std::move(message)); }

CoreError CoreError::coded(std::string code, std::string message) {
    CoreError e(Kind::Coded);
    e.label_ = std::move(code);
    e.text_ = std::move(message);
    return e;
}

std::string CoreError::to_string() const {
    switch (kind_) {
        // The system's text comes last: with the text "couldn't start x" the line reads "io:
        // couldn't start x: " and then the code's message; without a text the message follows "io:
        // " directly.
        case Kind::Io: return "io: " + (text_.empty() ? "" : text_ + ": ") + code_.message();
        case Kind::Http: return "http: " + text_;
        case Kind::Json: return "json: " + text_;
        case Kind::ChecksumMismatch: return "checksum mismatch for " + text_;
        case Kind::SizeMismatch:
            return "size mismatch for " + text_ + ": expected " + std::to_string(expected_) +
                   ", got " + std::to_string(got_);
        case Kind::Cancelled: return "cancelled";
        case Kind::ControlApi: {
            const std::string status = std::to_string(status_);
            // With status 502, a body shown as "502 Bad Gateway" is printed as it is, "no route"
            // becomes "502 no route", and an empty body leaves "502" without a trailing blank.
            const std::string body = shown_refusal_body(text_);
            // A page that names its own status ("502 Bad Gateway") says it once.
            if (body.starts_with(status + " ")) return "control api: " + body;
            return "control api: " + status + (body.empty() ? "" : " " + body);
        }
        case Kind::Zenoh: return "zenoh: " + text_;
        case Kind::InvalidCommand: return "invalid command: " + text_;
        case Kind::Onboarding: return "onboarding: " + text_;
        case Kind::UnsupportedSessionSchema: return "unsupported session schema: " + text_;
        case Kind::NotOnboarded: return "not onboarded";
        case Kind::UnsupportedPlatform: return "unsupported on this platform: " + text_;
        // Both kinds print alike, so code that must tell a missing artifact from another store
        // failure has to ask kind().
        case Kind::ArtifactStore:
        case Kind::ArtifactMissing: return "artifact store: " + text_;
        case Kind::Other:
        case Kind::Coded: return text_;
    }
    return text_;
}

std::ostream& operator<<(std::ostream& os, const CoreError& e) { return os << e.to_string(); }

namespace {

constexpr std::size_t kShownBodyLength = 200;

// Where `piece` stands in `text`, ASCII letter case aside.
std::size_t find_folded(std::string_view text, std::string_view piece) {
    const auto at = std::search(text.begin(), text.end(), piece.begin(), piece.end(),
                                [](char a, char b) { return text::lower_ascii(a) == text::lower_ascii(b); });
    // Searching an empty text for an empty piece gives an iterator equal to the end, so the test
    // on piece is what makes an empty piece count as found at 0.
    return at == text.end() && !piece.empty() ? std::string_view::npos : static_cast<std::size_t>(at - text.begin());
}

// White space runs as one blank, none at either end.
std::string folded_space(std::string_view text) {
    std::string out;
    bool blank = false;
    for (const char c : text) {
        if (text::is_ascii_space(c)) {
            // A run of blanks is only remembered here and written before the next visible
            // character, so runs at either end leave nothing.
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// An HTML page's title, else its text between the tags.
std::string html_words(std::string_view page) {
    const std::size_t open = find_folded(page, "<title>");
    if (open != std::string_view::npos) {
        // Seven is the length of the opening tag. If the closing tag is missing, close is npos and
        // the title runs to the end of the page.
        const std::string_view rest = page.substr(open + 7);
        const std::size_t close = find_folded(rest, "</title>");
        std::string title = folded_space(rest.substr(0, close));
        if (!title.empty()) return title;
    }
    std::string text;
    bool in_tag = false;
    for (const char c : page) {
        if (c == '<') in_tag = true;
        else if (c == '>') {
            in_tag = false;
            // The blank keeps words of neighbouring elements apart: cells holding "a" and "b" give
            // "a b", not "ab".
            text += ' ';
        } else if (!in_tag) {
            text += c;
        }
    }
    return folded_space(text);
}

// A string member of `object` worth showing.
std::optional<std::string> words_of(const boost::json::object& object) {
    // An empty string, or an object or list without usable words, doesn't end the search: the next
    // key is tried, and error after both. The recursion goes no deeper than the document, whose
    // nesting Boost.JSON limits while parsing.
    for (const std::string_view key : {"detail", "message"}) {
        const boost::json::value* v = object.if_contains(key);
        if (!v) continue;
        if (v->is_string() && !v->as_string().empty()) return std::string(v->as_string());
        if (v->is_object())
            if (auto inner = words_of(v->as_object())) return inner;
        if (v->is_array()) {
            std::string joined;
            for (const boost::json::value& item : v->as_array()) {
                const boost::json::value* msg = item.is_object() ? item.as_object().if_contains("msg") : nullptr;
                if (!msg || !msg->is_string()) continue;
                joined += (joined.empty() ? "" : "; ") + std::string(msg->as_string());
            }
            if (!joined.empty()) return joined;
        }
    }
    if (const boost::json::value* error = object.if_contains("error")) {
        if (error->is_string() && !error->as_string().empty()) return std::string(error->as_string());
        if (error->is_object()) return words_of(error->as_object());
    }
    return std::nullopt;
}

// At most kShownBodyLength bytes, cut at a blank where there is one near,
// never inside a UTF-8 character.
std::string cut_short(std::string text) {
    if (text.size() <= kShownBodyLength) return text;
    // The text is longer than the limit here, so text[end] exists. If the byte at 200 continues a
    // character, end steps back to its lead byte and the whole character is dropped: a three-byte
    // one starting at 199 gives end 199.
    std::size_t end = kShownBodyLength;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    const std::size_t blank = text.rfind(' ', end);
    // A last blank at 190 moves the cut there; one at 80 is ignored, since more than half of the
    // limit would be lost.
    if (blank != std::string::npos && blank > kShownBodyLength / 2) end = blank;
    text.resize(end);
    return text + "\u2026";
}

}  // namespace

std::string shown_refusal_body(std::string_view body) {
    // With an error code to fill, the parser reports a body that isn't JSON instead of throwing.
    // Such a body, like a JSON object without usable words, goes on to the HTML and plain text
    // branches.
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(body, ec);
    if (!ec && parsed.is_object())
        if (auto words = words_of(parsed.as_object())) return cut_short(folded_space(*words));
    // For a body of white space alone the search gives npos; the minimum turns it into the size,
    // where substr gives an empty view instead of throwing.
    const std::string_view trimmed = body.substr(std::min(body.find_first_not_of(" \t\r\n"), body.size()));
    if (trimmed.starts_with('<')) return cut_short(html_words(trimmed));
    return cut_short(folded_space(body));
}

std::string join_error_chain(std::string_view message, std::span<const std::string> causes) {
    std::string out(message);
    for (const std::string& cause : causes) {
        // The comparison runs against the text built so far, not just the message: "send failed"
        // with the causes "Timed out" and "timed out" gives "send failed: Timed out".
        if (cause.empty() || find_folded(out, cause) != std::string_view::npos) continue;
        out += ": ";
        out += cause;
    }
    return out;
}

CoreError invalid_routes_error(std::string_view reading_error_text) {
    return CoreError::onboarding("invalid routes: " + std::string(reading_error_text));
}

}  // namespace strell_core
