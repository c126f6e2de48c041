#pragma once
// The agent library's error type. Its display text is what users read and what
// every log line shows, so each kind's wording is fixed here and nowhere else.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "core/base/result.hpp"

namespace strell_core {

namespace json {
struct ReadError;
}

// The order is the kinds' numbering; keep it.
enum class CoreErrorKind : std::uint8_t {
    Io = 0,
    Http = 1,
    Json = 2,
    ChecksumMismatch = 3,
    SizeMismatch = 4,
    Cancelled = 5,
    ControlApi = 6,
    Zenoh = 7,
    InvalidCommand = 8,
    Onboarding = 9,
    UnsupportedSessionSchema = 10,
    NotOnboarded = 11,
    UnsupportedPlatform = 12,
    ArtifactStore = 13,
    ArtifactMissing = 14,
    Other = 15,
    Coded = 16,
};

class CoreError {
public:
    using Kind = CoreErrorKind;

    // A file-system or operating-system failure.
    static CoreError io(std::error_code cause);
    // The same, saying what failed ("couldn't start /x/tarnwick"): shown
    // before the system's text.
    static CoreError io(std::error_code cause, std::string what);
    // A failure of the HTTP client; `chain` is its description with its causes
    // already joined (see join_error_chain). `client_kind` is the number of the
    // client's own kind of failure when the error came from one (the http
    // module reads it back as its kind); it never shows in the text.
    static CoreError http(std::string chain, std::optional<std::uint8_t> client_kind = std::nullopt);
    // A failure of the JSON reader or writer, by its own text.
    static CoreError json(std::string reader_text);
    // Defined with the reader, which sits above this type.
    static CoreError json(const json::ReadError& e);
    static CoreError checksum_mismatch(std::string name);
    static CoreError size_mismatch(std::string name, std::uint64_t expected, std::uint64_t got);
    static CoreError cancelled();
    // Control's refusal with its status and body. The body stays whole for
    // the code that reads it (text()); its display shows shown_refusal_body.
    static CoreError control_api(std::uint16_t status, std::string body);
    static CoreError zenoh(std::string message);
    static CoreError invalid_command(std::string message);
    static CoreError onboarding(std::string message);
    // `found` is the JSON text of the schema version found, or "none".
    static CoreError unsupported_session_schema(std::string found);
    static CoreError not_onboarded();
    static CoreError unsupported_platform(std::string what);
    static CoreError artifact_store(std::string message);
    static CoreError artifact_missing(std::string message);
    static CoreError other(std::string message);
    // A failure with a machine-readable code; the code never shows in the text.
    static CoreError coded(std::string code, std::string message);

    Kind kind() const { return kind_; }

    // The display text, exactly as users read it.
    std::string to_string() const;
    std::string message() const { return to_string(); }

    // Io: the operating system's error.
    const std::error_code& io_code() const { return code_; }
    // The kind's text field: the message, name, body, schema found, platform
    // feature, HTTP chain or what an io failure was doing; empty for kinds
    // without one.
    const std::string& text() const { return text_; }
    // Coded: the machine-readable code.
    const std::string& code() const { return label_; }
    // Http: the number of the client's kind of failure, when it came from one.
    std::optional<std::uint8_t> http_client_kind() const { return client_kind_; }
    // ControlApi: the HTTP status.
    std::uint16_t status() const { return status_; }
    // SizeMismatch: the sizes.
    std::uint64_t expected_size() const { return expected_; }
    std::uint64_t got_size() const { return got_; }

    friend bool operator==(const CoreError&, const CoreError&) = default;

private:
    explicit CoreError(Kind k) : kind_(k) {}
    static CoreError with_text(Kind k, std::string text) {
        CoreError e(k);
        e.text_ = std::move(text);
        return e;
    }

    Kind kind_;
    std::error_code code_;
    std::string text_;
    std::string label_;
    std::uint16_t status_ = 0;
    std::uint64_t expected_ = 0;
    std::uint64_t got_ = 0;
    std::optional<std::uint8_t> client_kind_;
};

std::ostream& operator<<(std::ostream& os, const CoreError& e);

template <class T>
using Result = Expected<T, CoreError>;

// What a refusal's display shows of its body, on one line: Control's own
// words (the string `detail` or `message` of a JSON object, or of the object
// in either or in its `error`, or that `error` itself when it is a string;
// the `msg` of each item of a list of details), else the body with
// its white space folded (an HTML page's title, or its text without tags),
// cut after about 200 characters. Empty for an empty body.
std::string shown_refusal_body(std::string_view body);

// The text of a failure and its chain of causes, each piece once: a cause whose
// text already appears in what has been built so far (an empty one always
// does, and letter case aside: "Connection refused" after "connection
// refused") is skipped, the others are appended after ": ".
std::string join_error_chain(std::string_view message, std::span<const std::string> causes);

// The onboarding error for a session whose routes cannot be read.
CoreError invalid_routes_error(std::string_view reading_error_text);

}  // namespace strell_core
