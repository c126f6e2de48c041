/*
 * Parses small JSON documents, has the identity functions fill them in place, and compares the
 * whole result with an expected document, so a stray change anywhere also fails. Plain documents
 * go through filled(), which calls templated_identity, while commands are parsed in the loop and
 * handed to templated_command. Most cases share the identity kD1; a case builds its own only where
 * the device name or the order of the steps matters. The API key is held to stricter rules than
 * the device id and the URL, which are also filled outside the transport login.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/transport/identity_template.hpp"

namespace strell_core::transport {
namespace {

// templated_identity edits its argument, so each call parses a fresh value and returns that one
// filled. Malformed JSON makes parse throw, which fails the test instead of comparing nonsense.
boost::json::value filled(std::string_view text, const IdentityValues& id) {
    auto v = boost::json::parse(text);
    templated_identity(v, id);
    return v;
}

// In order: device id, optional device name, API key, API URL. The name is left out so that the
// fallback text "unknown" shows up in the results.
const IdentityValues kD1{"d1", std::nullopt, "k", "u"};

TEST(IdentityPlaceholders, TextsAnywhereInTheDocumentAreFilled) {
    // The URL answers to two spellings, ${api_url} and ${identity.api_url}. One string may hold
    // several placeholders, and numbers, null and booleans pass through untouched.
    auto v = filled(R"({"a":"${identity.device_id}-${api_url}","b":["name: ${identity.device_name}"],"c":5,
                        "d":{"e":"${identity.device_id}@${identity.api_url}"},"f":null,"g":true})",
                    kD1);
    // Both sides are parsed values, so member order and whitespace do not affect the comparison.
    EXPECT_EQ(v, boost::json::parse(R"({"a":"d1-u","b":["name: unknown"],"c":5,"d":{"e":"d1@u"},"f":null,"g":true})"));
    auto named = filled(R"(["${identity.device_name}"])", IdentityValues{"d1", std::string("Desk"), "k", "u"});
    EXPECT_EQ(named, boost::json::parse(R"(["Desk"])"));
}

TEST(IdentityPlaceholders, WhatStaysUnchanged) {
    const char* unchanged[] = {
        R"({"${identity.device_id}":"x"})",       // member names
        R"(["$identity.device_id"])",             // no brace
        R"(["${identity.org_id}"])",              // another identity field
        R"(["${unknown}"])",
    };
    for (const char* text : unchanged) EXPECT_EQ(filled(text, kD1), boost::json::parse(text)) << text;
}

// The device key reaches the transport's credentials and nothing else: not
// a key expression, an endpoint, a policy, nor a configuration nested in a
// command (which is filled on its own when it is applied).
TEST(IdentityPlaceholders, TheDeviceKeyFillsOnlyTheTransportCredentials) {
    // The place in the document decides, not the member name: the outer "username" and the one
    // under agent_config keep the placeholder. In the inbox route the device id is filled although
    // the key beside it, in the same string, is not.
    auto v = filled(R"({"transport":{"username":"${identity.api_key}","password":"p-${identity.api_key}",
                                     "endpoints":["tcp/${identity.api_key}:7447"]},
                        "routes":{"inbox":"x/${identity.api_key}/${identity.device_id}"},
                        "agent_config":{"transport":{"username":"${identity.api_key}"}},
                        "username":"${identity.api_key}"})",
                    kD1);
    EXPECT_EQ(v, boost::json::parse(R"({"transport":{"username":"k","password":"p-k",
                                                     "endpoints":["tcp/${identity.api_key}:7447"]},
                                        "routes":{"inbox":"x/${identity.api_key}/d1"},
                                        "agent_config":{"transport":{"username":"${identity.api_key}"}},
                                        "username":"${identity.api_key}"})"));
}

// With the two steps swapped, the first case would stop at "${api_url}" and the second would end
// as "d1".
TEST(IdentityPlaceholders, EachStepRunsOnceInOrder) {
    // A device id holding a later placeholder is filled by that later step;
    // one holding an earlier one is not filled again.
    EXPECT_EQ(filled(R"(["${identity.device_id}"])", IdentityValues{"${api_url}", std::nullopt, "k", "u"}),
              boost::json::parse(R"(["u"])"));
    EXPECT_EQ(filled(R"(["${api_url}"])", IdentityValues{"d1", std::nullopt, "k", "${identity.device_id}"}),
              boost::json::parse(R"(["${identity.device_id}"])"));
}

TEST(CommandPlaceholders, TheDeviceKeyGoesOnlyIntoAConfigUpdatesTransportLogin) {
    struct Case {
        const char* name;
        const char* command;
        const char* filled;
    } cases[] = {
        {"a config update's router login gets the key",
         R"({"type":"UPDATE_AGENT_CONFIG","agent_config":{"transport":{"username":"${identity.device_id}",)"
         R"("password":"${identity.api_key}","endpoints":["${identity.api_key}"]},"note":"${identity.api_key}"}})",
         R"({"type":"UPDATE_AGENT_CONFIG","agent_config":{"transport":{"username":"d1",)"
         R"("password":"k","endpoints":["${identity.api_key}"]},"note":"${identity.api_key}"}})"},
        {"any other command keeps the key placeholder, the rest is filled",
         R"({"type":"DEPLOY_MODEL","config":{"url":"https://x/?k=${identity.api_key}&d=${identity.device_id}"}})",
         R"({"type":"DEPLOY_MODEL","config":{"url":"https://x/?k=${identity.api_key}&d=d1"}})"},
        {"a transport login elsewhere than a config update keeps it",
         R"({"type":"STATUS","agent_config":{"transport":{"password":"${identity.api_key}"}}})",
         R"({"type":"STATUS","agent_config":{"transport":{"password":"${identity.api_key}"}}})"},
        {"a document that is no object", R"(["${identity.api_key}","${api_url}"])", R"(["${identity.api_key}","u"])"},
    };
    for (const Case& c : cases) {
        auto v = boost::json::parse(c.command);
        // Unlike templated_identity, which leaves a nested agent_config login alone, this call
        // fills the key there, but only when the command's type is UPDATE_AGENT_CONFIG.
        templated_command(v, kD1);
        EXPECT_EQ(v, boost::json::parse(c.filled)) << c.name;
    }
}

}  // namespace
}  // namespace strell_core::transport
