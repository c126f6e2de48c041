#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/transport/identity_template.hpp"

namespace strell_core::transport {
namespace {

boost::json::value filled(std::string_view text, const IdentityValues& id) {
    auto v = boost::json::parse(text);
    templated_identity(v, id);
    return v;
}

const IdentityValues kD1{"d1", std::nullopt, "k", "u"};

TEST(IdentityPlaceholders, TextsAnywhereInTheDocumentAreFilled) {
    auto v = filled(R"({"a":"${identity.device_id}-${api_url}","b":["name: ${identity.device_name}"],"c":5,
                        "d":{"e":"${identity.device_id}@${identity.api_url}"},"f":null,"g":true})",
                    kD1);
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

TEST(IdentityPlaceholders, EachStepRunsOnceInOrder) {
    // A device id holding a later placeholder is filled by that later step;
    // one holding an earlier one is not filled again.
    EXPECT_EQ(filled(R"(["${identity.device_id}"])", IdentityValues{"${api_url}", std::nullopt, "k", "u"}),
              boost::json::parse(R"(["u"])"));
    EXPECT_EQ(filled(R"(["${api_url}"])", IdentityValues{"d1", std::nullopt, "k", "${identity.device_id}"}),
              boost::json::parse(R"(["${identity.device_id}"])"));
}

}  // namespace
}  // namespace strell_core::transport
