/*
 * Asks Control for the latest agent version and reports it only when it is newer than the running
 * one. check_latest_version sends the request and reads a bounded body; read_latest_version then
 * parses, checks and normalises the text before the comparison. Each stage hands its failure back
 * as a CoreError, and no state is kept between checks.
 */
#include "core/update/check.hpp"

#include "core/control/device_call.hpp"
#include "core/http/error.hpp"
#include "core/platform/app_identity.hpp"
#include "core/settings/facts.hpp"
#include "core/json/record.hpp"
#include "core/json/write.hpp"
#include "core/base/version_compare.hpp"

namespace strell_core::update {
namespace {
struct Latest {
    std::string latest_version;
};
}  // namespace
}  // namespace strell_core::update

namespace strell_core::json {
// Specialised before read_latest_version uses it, which is why namespace update is closed and
// reopened around it.
template <>
struct Record<update::Latest> {
    using T = update::Latest;
    static constexpr std::string_view name = "Latest";
    static constexpr auto members = std::make_tuple(req("latest_version", &T::latest_version));
};
}  // namespace strell_core::json

namespace strell_core::update {

namespace asio = boost::asio;

namespace {

// A reply is a few dozen bytes; more than this is not one.
constexpr std::size_t kLatestReplyLimit = 64 * 1024;

// Ranges are spelled out so that the answer doesn't depend on the locale, as isalnum's would.
bool version_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '+';
}

CoreError unusable_version(std::string_view version) {
    std::string quoted;
    json::append_quoted(quoted, version);
    return CoreError::other("Control offered an unusable version " + quoted);
}

}  // namespace

std::string_view running_version() { return STRELL_VERSION; }

std::string latest_version_url(const control::ControlClient& control) {
    return facts::base_url_from_env(kVersionCheckSetting, control.base + "/devices/agent/latest-version");
}

Result<void> check_version_text(std::string_view version) {
    bool usable = !version.empty() && version.size() <= kVersionTextLimit &&
                  version.find("..") == std::string_view::npos;
    // One bad character makes the result false for good; later ones can't restore it.
    for (char c : version) usable = usable && version_char(c);
    if (usable) return {};
    return unexpected(unusable_version(version));
}

std::string normal_version_text(std::string_view version) {
    while (version.starts_with('v')) version.remove_prefix(1);
    // Without a "+", find gives npos and substr keeps the whole text. "v1.4.0+7" becomes "1.4.0",
    // while "+7" becomes empty.
    return std::string(version.substr(0, version.find('+')));
}

Result<std::string> read_latest_version(std::string_view body) {
    auto latest = control::read_reply_record<Latest>(body);
    if (!latest) return unexpected(std::move(latest.error()));
    const std::string& offered = latest->latest_version;
    // The raw text is checked, so leading "v"s and the build part count towards the length limit.
    if (auto usable = check_version_text(offered); !usable) return unexpected(std::move(usable.error()));
    std::string normal = normal_version_text(offered);
    // "v" passes the character check but has nothing left once normalised. The error quotes the
    // text as offered.
    if (normal.empty()) return unexpected(unusable_version(offered));
    return normal;
}

// The client handle is taken by value, so the coroutine's frame holds it across every co_await.
asio::awaitable<Result<std::optional<std::string>>> check_latest_version(control::SharedControlClient control) {
    http::Request request;
    request.url = latest_version_url(*control);
    auto sent = co_await control->http.send(std::move(request));
    if (!sent) co_return unexpected(control::http_error(sent.error()));
    auto accepted = co_await control::read_control_reply(std::move(*sent));
    if (!accepted) co_return unexpected(std::move(accepted.error()));
    auto body = co_await accepted->read_body(kLatestReplyLimit);
    if (!body) co_return unexpected(control::http_error(body.error()));
    auto offered = read_latest_version(*body);
    if (!offered) co_return unexpected(std::move(offered.error()));
    std::optional<std::string> newer;
    // An equal or older version leaves this empty, which is still a success: callers must test the
    // Result first, then the optional inside it.
    if (version_compare::version_is_newer(*offered, running_version())) newer = std::move(*offered);
    Result<std::optional<std::string>> out(std::move(newer));
    co_return out;
}

// The advice is added only when no server was reached; other failures keep their own words alone.
std::string update_failure_text(const CoreError& error, std::string_view again) {
    std::string text = error.to_string();
    if (http::reached_no_server(error))
        text += "; nothing answered there: check this computer's network connection (and its proxy, if it needs one), "
                "then run `" + platform::program_invocation(again) + "` again";
    return text;
}

}  // namespace strell_core::update
