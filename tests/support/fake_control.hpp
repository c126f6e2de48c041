#pragma once
// Control's enrolment replies as the fake Control sends them: a configuration
// blob whose transport credentials and routes are templates naming the
// device, and the registration reply that carries it.

#include <string>
#include <string_view>

namespace strell_test_support {

// schema 3, a zenoh transport to `endpoint` (by default one nobody listens
// on) whose user is "${identity.device_id}" and password
// "${identity.api_key}", an inbox route with the device id, and one further
// member ("agent") for first_config.
inline constexpr std::string_view kUnheardEndpoint = "tcp/127.0.0.1:9";
std::string config_blob_json(std::string_view endpoint = kUnheardEndpoint);

// {"device_id", "api_key", <extra members>, "config": config_blob_json(endpoint)}.
// `extra` is inserted as given, e.g. R"("org_id":"o1",)".
std::string register_reply_json(std::string_view device_id, std::string_view api_key, std::string_view extra = "",
                                std::string_view endpoint = kUnheardEndpoint);

// A stored session of device `device_id` (key "key-{device_id}") whose
// Control is at `api_url`.
std::string session_json(std::string_view device_id, std::string_view api_url);

}  // namespace strell_test_support
