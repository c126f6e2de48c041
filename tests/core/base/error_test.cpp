/*
 * Checks the text, kind and equality of CoreError values and the functions that prepare their
 * texts. A factory function fixes the kind, and to_string and message both give the finished text,
 * with a prefix for the kinds that have one. For a failed request, join_error_chain first folds
 * the causes into one message, which then goes into CoreError::http. A refusal by Control takes
 * the other way round: the error holds the whole body, and the short form is worked out for
 * display by the rules of shown_refusal_body. The tests share no state and can run in any order.
 */
#include "core/base/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/error.hpp"

namespace strell_core {
namespace {

TEST(CoreError, DisplayTextOfEveryKind) {
    struct Case {
        CoreError error;
        CoreErrorKind kind;
        std::string text;
    };
    // Other and Coded have no prefix, and the code of a Coded error doesn't show in its text. The
    // expected size is 2^64 - 1, which would come out negative if it were printed as a signed
    // number. A refusal with an empty body ends right after the status, without a trailing space.
    const std::vector<Case> cases = {
        {CoreError::io(std::make_error_code(std::errc::no_such_file_or_directory)), CoreErrorKind::Io,
         "io: No such file or directory"},
        {CoreError::http("connection refused"), CoreErrorKind::Http, "http: connection refused"},
        {CoreError::json("expected value at line 1 column 1"), CoreErrorKind::Json,
         "json: expected value at line 1 column 1"},
        {CoreError::checksum_mismatch("model.gguf"), CoreErrorKind::ChecksumMismatch,
         "checksum mismatch for model.gguf"},
        {CoreError::size_mismatch("model.gguf", 18446744073709551615ull, 7), CoreErrorKind::SizeMismatch,
         "size mismatch for model.gguf: expected 18446744073709551615, got 7"},
        {CoreError::cancelled(), CoreErrorKind::Cancelled, "cancelled"},
        {CoreError::control_api(404, "{\"detail\":\"nope\"}"), CoreErrorKind::ControlApi, "control api: 404 nope"},
        {CoreError::control_api(502, ""), CoreErrorKind::ControlApi, "control api: 502"},
        {CoreError::zenoh("link closed"), CoreErrorKind::Zenoh, "zenoh: link closed"},
        {CoreError::invalid_command("missing field `type`"), CoreErrorKind::InvalidCommand,
         "invalid command: missing field `type`"},
        {CoreError::onboarding("device code expired"), CoreErrorKind::Onboarding, "onboarding: device code expired"},
        {CoreError::unsupported_session_schema("none"), CoreErrorKind::UnsupportedSessionSchema,
         "unsupported session schema: none"},
        {CoreError::unsupported_session_schema("\"2\""), CoreErrorKind::UnsupportedSessionSchema,
         "unsupported session schema: \"2\""},
        {CoreError::not_onboarded(), CoreErrorKind::NotOnboarded, "not onboarded"},
        {CoreError::unsupported_platform("start menu"), CoreErrorKind::UnsupportedPlatform,
         "unsupported on this platform: start menu"},
        {CoreError::artifact_store("no build"), CoreErrorKind::ArtifactStore, "artifact store: no build"},
        {CoreError::artifact_missing("no build"), CoreErrorKind::ArtifactMissing, "artifact store: no build"},
        {CoreError::other("Strell is busy"), CoreErrorKind::Other, "Strell is busy"},
        {CoreError::coded("config_unreadable", "the file can't be read"), CoreErrorKind::Coded,
         "the file can't be read"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind) << c.text;
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(c.error.message(), c.text);
    }
}

TEST(CoreError, SameTextDifferentKindsAreDifferentErrors) {
    // Both read "artifact store: x", so the text can't tell them apart; the kind has to count in
    // the comparison. The same goes for the code of two Coded errors with one message.
    EXPECT_NE(CoreError::artifact_store("x"), CoreError::artifact_missing("x"));
    EXPECT_NE(CoreError::coded("a", "m"), CoreError::coded("b", "m"));
    EXPECT_EQ(CoreError::coded("a", "m").code(), "a");
}

TEST(CoreError, JsonFromReaderErrorUsesItsText) {
    // The expected text is built from the error's own text(), so this test holds however the
    // position 3, 4 is worded.
    json::ReadError e{"trailing characters", json::Position{3, 4}};
    const CoreError err = CoreError::json(e);
    EXPECT_EQ(err.kind(), CoreErrorKind::Json);
    EXPECT_EQ(err.to_string(), "json: " + e.text());
}

TEST(CoreError, InvalidRoutesIsAnOnboardingError) {
    // The words "invalid routes: " belong to the message and follow the prefix of the kind, so
    // callers that sort by kind see an ordinary Onboarding error.
    const CoreError e = invalid_routes_error("missing field `kind` at line 1 column 2");
    EXPECT_EQ(e.kind(), CoreErrorKind::Onboarding);
    EXPECT_EQ(e.to_string(), "onboarding: invalid routes: missing field `kind` at line 1 column 2");
}

TEST(JoinErrorChain, EachPieceOnce) {
    struct Case {
        std::string message;
        std::vector<std::string> causes;
        std::string joined;
    };
    // Causes are taken in order, and one is appended after ": " only if the text so far doesn't
    // contain it. With "a" and the causes "bc", "b", "c d", the text becomes "a: bc"; "b" is
    // already in it and is skipped; "c d" isn't there as a whole, so it is added. An empty cause
    // is contained in any text and so leaves no stray colon.
    const std::vector<Case> cases = {
        {"error sending request", {}, "error sending request"},
        {"error sending request", {"connection refused"}, "error sending request: connection refused"},
        {"error sending request for url (http://h/)",
         {"client error (Connect)", "tcp connect error", "Connection refused (os error 111)"},
         "error sending request for url (http://h/): client error (Connect): tcp connect error: "
         "Connection refused (os error 111)"},
        // A cause repeating the outer description verbatim shows once.
        {"operation timed out", {"operation timed out"}, "operation timed out"},
        // A cause contained in what was built so far, anywhere, is skipped;
        // later causes are still looked at.
        {"tls handshake: certificate expired", {"certificate expired", "", "peer closed"},
         "tls handshake: certificate expired: peer closed"},
        // Containment is checked against the text built so far, causes included.
        {"a", {"bc", "b", "c d"}, "a: bc: c d"},
        // Letter case aside: the system's words after the client's say it twice.
        {"connection refused for http://h/", {"Connection refused"}, "connection refused for http://h/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(join_error_chain(c.message, c.causes), c.joined);
    }
    const std::vector<std::string> causes = {"timed out"};
    // The chain is joined before the error is made, so the prefix stands once at the front and not
    // before each cause.
    EXPECT_EQ(CoreError::http(join_error_chain("request failed", causes)).to_string(),
              "http: request failed: timed out");
}

// Control's refusal shows Control's own words, or a short cut of a body that
// has none (a proxy's error page), on one line; the body itself stays whole
// for the code that reads it.
TEST(CoreError, ARefusalShowsControlsOwnWordsOrAShortCutOfItsBody) {
    // A long page with line breaks and its title tag in capitals. Only the title may show, so tags
    // have to be matched whatever their case and the padding must not appear.
    std::string page = "<!DOCTYPE html>\n<html>\n<head><TITLE>502 Bad Gateway</TITLE></head>\n<body>";
    while (page.size() < 4694) page += "<p>padding the proxy's page with words</p>\n";
    page += "</body></html>\n";
    // Control's words are looked for in "detail", "message" and "error.message", and a list gives
    // its "msg" texts joined by "; ". JSON without such words is shown as it stands. A page
    // without a title loses its tags, and each run of white space becomes one space. The limit is
    // 200 characters before the ellipsis: 30 w, the space and 169 y make exactly 200.
    const struct {
        std::string body;
        std::string shown;
    } cases[] = {
        {R"({"detail": "invalid registration key"})", "invalid registration key"},
        {R"({"message":"the quota is used up"})", "the quota is used up"},
        {R"({"error":{"message":"bad key","type":"auth"}})", "bad key"},
        {R"({"detail":[{"loc":["body"],"msg":"field required"},{"msg":"not a device id"}]})",
         "field required; not a device id"},
        {R"({"detail":{"code":7}})", R"({"detail":{"code":7}})"},
        {page, "502 Bad Gateway"},
        {"<html><body><h1>Down</h1>\n<p>try again   later</p></body></html>", "Down try again later"},
        {"busy\n", "busy"},
        {std::string(1000, 'x'), std::string(200, 'x') + "\u2026"},
        {std::string(30, 'w') + " " + std::string(300, 'y'), std::string(30, 'w') + " " + std::string(169, 'y') + "\u2026"},
        {"", ""},
    };
    // The start of the body is enough to name the case; the page alone would put thousands of
    // characters into the failure message.
    for (const auto& c : cases) EXPECT_EQ(shown_refusal_body(c.body), c.shown) << c.body.substr(0, 60);

    // Display and data part here: to_string gives only the words inside the JSON, while text()
    // returns the body unchanged for code that parses it.
    const CoreError refused = CoreError::control_api(401, R"({"detail": "invalid registration key"})");
    EXPECT_EQ(refused.to_string(), "control api: 401 invalid registration key");
    EXPECT_EQ(refused.text(), R"({"detail": "invalid registration key"})");
    EXPECT_EQ(CoreError::control_api(502, "").to_string(), "control api: 502");
    EXPECT_EQ(CoreError::control_api(502, page).to_string(), "control api: 502 Bad Gateway");
    // The body opens with the status itself, which is shown once and not twice.
    EXPECT_EQ(CoreError::control_api(404, "404 page not found\n").to_string(), "control api: 404 page not found");
    // The counterpart: "5000" begins with the digits of the status 500 but is a different number,
    // so the body has to stay whole. Comparing only the leading characters would leave "0 rows".
    EXPECT_EQ(CoreError::control_api(500, "5000 rows").to_string(), "control api: 500 5000 rows");
}

}  // namespace
}  // namespace strell_core
