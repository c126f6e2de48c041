/*
 * Builds and recognises addresses within the app's own origin and wraps events as page scripts.
 */
#include "app/ui/toolkit.hpp"

#include "core/json/write.hpp"

namespace tarnwick::ui {

std::string app_address(std::string_view page) {
    std::string out(kAppOrigin);
    out += '/';
    out += page;
    return out;
}

bool is_app_address(std::string_view uri) {
    // substr stops at the end of a shorter address, so that one simply compares unequal.
    if (uri.substr(0, kAppOrigin.size()) != kAppOrigin) return false;
    // "strell://app.other/" or "strell://app@host/" name another origin.
    return uri.size() == kAppOrigin.size() || uri[kAppOrigin.size()] == '/';
}

std::string event_script(std::string_view event, std::string_view payload_json) {
    // The && makes the script do nothing in a page that hasn't defined strellEvent yet.
    std::string out = "window.strellEvent && window.strellEvent(";
    strell_core::json::append_quoted(out, event);
    out += ", ";
    out += payload_json;
    out += ")";
    return out;
}

}  // namespace tarnwick::ui
