// Credentials masked in texts that leave the agent, and the category words
// of log targets.

#include "core/log/redact.hpp"

#include <gtest/gtest.h>

namespace {

using strell_core::log::error_kind_name;
using strell_core::log::redact_secrets;

TEST(RedactSecrets, Table) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        // keywords, with the rest of the text kept as it is
        {"password=hunter2 then more", "password=*** then more"},
        {"PassWD: abc", "PassWD: ***"},
        {"password =   spaced", "password =   ***"},
        {R"({"apiKey":"sk-123","n":1})", R"({"apiKey":"***","n":1})"},
        {R"({"APIKEY" : "sk"})", R"({"APIKEY" : "***"})"},
        {"x-api-key: k1, api_key=k2", "x-api-key: ***, api_key=***"},
        {"client_secret=s&grant=1", "client_secret=***&grant=1"},
        {"access_token=t1;x id_token: t2}", "access_token=*** id_token: ***}"},
        {"credential:'c' sig=abc) signature=v", "credential:'c' sig=***) signature=***"},
        // Bearer and Basic
        {"Authorization: Bearer eyJhbGci.x-y", "Authorization: Bearer ***"},
        {"authorization: BEARER tok rest", "authorization: BEARER *** rest"},
        {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic ***"},
        {"sent bearer abc123 to it", "sent bearer *** to it"},
        // address user info: the scheme and the host stay
        {"https://user:p%40ss@example.com:8443/path?token=abc&x=1#f",
         "https://***@example.com:8443/path?token=***&x=1#f"},
        {"ws://a@b@host/x and ftp://plain.host/y", "ws://***@host/x and ftp://plain.host/y"},
        {"http://host/user@x", "http://host/user@x"},
        {"http://host?q=a@b", "http://host?q=a@b"},
        {"see http://a b@c", "see http://a b@c"},
        {R"({"url":"http://u:p@h"})", R"({"url":"http://***@h"})"},
        {"proxy http://u:p@h\xC2\xA0@x", "proxy http://***@h\xC2\xA0@x"},
        // what is left alone
        {"monkey=1", "monkey=1"},
        {"keyboard: 2", "keyboard: 2"},
        {"secrets: x", "secrets: x"},
        {"token=&x=1", "token=&x=1"},
        {"the key is lost", "the key is lost"},
        {"token", "token"},
        {"", ""},
        // the value ends only at its terminators, not at a line break
        {"token=abc\ndef ghi", "token=*** ghi"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(redact_secrets(in), out) << in;
}

TEST(ErrorKindName, ByModulePrefix) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"strell_core::onboard::fleet", "authentication"},
        {"strell_core::update", "deployment"},
        {"strell_core::daemon::reconciler", "deployment"},
        {"strell_core::daemon::metrics", "execution"},
        {"strell_core::state::desired", "configuration"},
        {"strell_core::engines::llm", "execution"},
        {"strell_core::transport::zenoh", "health"},
        {"strell_core::serve::forward", "system"},
        {"tarnwick::ui::prompt", "system"},
        {"", "system"},
    };
    for (const auto& [target, kind] : cases) EXPECT_EQ(error_kind_name(target), kind) << target;
}

}  // namespace
