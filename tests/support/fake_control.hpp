#pragma once
// Control's enrolment replies as the fake Control sends them: a configuration
// blob whose transport credentials and routes are templates naming the
// device, and the registration reply that carries it.

#include <string>
#include <string_view>

namespace strell_test_support {

// schema 3, a zenoh transport to an endpoint nobody listens on whose user is
// "${identity.device_id}" and password "${identity.api_key}", an inbox route
// with the device id, and one further member ("agent") for first_config.
std::string config_blob_json();

// {"device_id", "api_key", <extra members>, "config": config_blob_json()}.
// `extra` is inserted as given, e.g. R"("org_id":"o1",)".
std::string register_reply_json(std::string_view device_id, std::string_view api_key, std::string_view extra = "");

// A stored session of device `device_id` (key "key-{device_id}") whose
// Control is at `api_url`.
std::string session_json(std::string_view device_id, std::string_view api_url);

}  // namespace strell_test_support
