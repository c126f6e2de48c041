/*
 * Builds JSON texts by joining raw string literals with the caller's values. The configuration
 * blob is the inner piece: the registration reply embeds it whole, while the session text stands
 * alone. Values go in without JSON escaping, so a quote or backslash in an argument would break
 * the document.
 */
#include "tests/support/fake_control.hpp"

namespace strell_test_support {

std::string config_blob_json(std::string_view endpoint) {
    // The ${...} parts are literal text here; nothing in this function fills them in.
    return R"({"schema_version":3,"transport":{"kind":"zenoh","endpoints":[")" + std::string(endpoint) + R"("],)"
           R"("username":"${identity.device_id}","password":"${identity.api_key}"},)"
           R"("routes":{"inbox":"devices/${identity.device_id}/inbox"},"agent":{"serve":true}})";
}

std::string register_reply_json(std::string_view device_id, std::string_view api_key, std::string_view extra,
                                std::string_view endpoint) {
    return R"({"device_id":")" + std::string(device_id) + R"(","api_key":")" + std::string(api_key) + R"(",)" +
           std::string(extra) + R"("config":)" + config_blob_json(endpoint) + "}";
}

std::string session_json(std::string_view device_id, std::string_view api_url) {
    const std::string id(device_id);
    return R"({"schema_version":3,"identity":{"device_id":")" + id + R"(","api_key":"key-)" + id +
           R"(","api_url":")" + std::string(api_url) +
           R"("},"transport":{"kind":"zenoh","endpoints":["tcp/127.0.0.1:9"],"username":"u","password":"p"},)"
           R"("routes":{},"created_unix":1})";
}

}  // namespace strell_test_support
