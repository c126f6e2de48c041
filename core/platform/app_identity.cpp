/*
 * Builds command lines to show users from one environment marker, read afresh on each call, so the
 * shown command and the developer-build answer follow the same test.
 */
#include "core/platform/app_identity.hpp"

#include "core/platform/env.hpp"

namespace strell_core::platform {

namespace {
constexpr std::string_view kDeveloperMarker = "TARNWICK_DEV_INVOCATION";
}  // namespace

std::string program_invocation(std::string_view words) {
    std::string text = env_nonempty_text(kDeveloperMarker).value_or(std::string(kCommandName));
    text += ' ';
    text += words;
    return text;
}

bool developer_build() { return env_nonempty_text(kDeveloperMarker).has_value(); }

}  // namespace strell_core::platform
