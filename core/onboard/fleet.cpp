#include "core/onboard/fleet.hpp"

#include "core/control/client.hpp"
#include "core/control/device_facts.hpp"
#include "core/control/enrolment.hpp"
#include "core/files/fsutil.hpp"
#include "core/json/write.hpp"
#include "core/onboard/machine_id.hpp"
#include "core/base/text.hpp"

namespace strell_core::onboard {

namespace asio = boost::asio;

Result<std::string> resolve_fleet_key(const std::string& value) {
    constexpr std::string_view kFilePrefix = "file:";
    if (value.compare(0, kFilePrefix.size(), kFilePrefix) != 0) return value;
    const std::string path = value.substr(kFilePrefix.size());
    auto read = fsutil::read_whole_file(path);
    std::error_code failure = read ? std::error_code() : read.error();
    if (read && !text::is_valid_utf8(*read)) failure = std::make_error_code(std::errc::illegal_byte_sequence);
    if (failure)
        return unexpected(CoreError::onboarding("could not read fleet key file " + path + ": " + failure.message()));
    const std::string_view key = text::trim_unicode_space(*read);
    if (key.empty()) return unexpected(CoreError::onboarding("fleet key file " + path + " is empty"));
    return std::string(key);
}

asio::awaitable<Result<state::Session>> enroll_device(std::filesystem::path root, std::string fleet_key,
                                                      std::optional<std::string> device_name) {
    auto key = resolve_fleet_key(fleet_key);
    if (!key) co_return unexpected(std::move(key.error()));
    const control::ControlClient client = control::control_client_new(std::nullopt);
    const std::string hash = machine_id_hash(root);
    const std::string name = device_name ? *device_name : control::default_device_name();

    boost::json::object fields;
    fields["machine_id_hash"] = hash;
    fields["device_name"] = name;
    fields["hostname"] = control::computer_name().value_or("");
    boost::json::value body = enroll_body(std::move(fields));
    std::string path = "/devices/enroll";
    std::string bearer = std::move(*key);
    std::string sent_name = name;
    std::string context = "on enrollment";
    co_return co_await enrol_with_key(client, std::move(path), std::move(bearer), std::move(body),
                                      std::move(sent_name), std::move(context));
}

asio::awaitable<Result<state::Session>> enrol_with_key(const control::ControlClient& client, std::string path,
                                                       std::string bearer, boost::json::value body,
                                                       std::string sent_name, std::string context) {
    std::string text = json::to_text(body);
    std::string url = client.base + path;
    std::optional<std::string> key = std::move(bearer);
    auto accepted = co_await control::post_json(client, std::move(url), std::move(key), std::move(text));
    if (!accepted) co_return unexpected(std::move(accepted.error()));
    auto read = co_await control::read_reply_text(std::move(*accepted));
    if (!read) co_return unexpected(std::move(read.error()));
    auto reply = control::read_register_response(*read);
    if (!reply) co_return unexpected(std::move(reply.error()));
    auto blob = control::require_config_blob(std::move(reply->config), context);
    if (!blob) co_return unexpected(std::move(blob.error()));
    std::string kept_name = prefer_known(std::move(reply->device_name), std::move(sent_name));
    co_return control::save_identity(std::move(*blob), std::move(reply->device_id), std::move(reply->api_key),
                                     std::move(kept_name), std::move(reply->org_id), client.base);
}

}  // namespace strell_core::onboard
