#pragma once
// What the shell tests share: a stored session, the window requests and
// small readers of the shell's answers.

#include <boost/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/daemon/status/snapshot.hpp"
#include "tests/support/desktop_shell.hpp"

namespace shell_fixture {

using strell_test_support::ShellOptions;
using strell_test_support::ShellRun;
namespace json = boost::json;

// A device with a session: no set-up window at start.
inline const std::string kSession =
    R"({"schema_version":3,"identity":{"device_id":"d1","api_key":"key-d1","api_url":"http://127.0.0.1:9"},)"
    R"("transport":{"kind":"zenoh","endpoints":["tcp/127.0.0.1:9"],"username":"u","password":"p"},)"
    R"("routes":{},"created_unix":1})";

inline const std::string kFailedLine =
    R"(WARN tarnwick::ui::windows: window didn't open page="preferences" error="no room on the screen")";

// A shell started with these arguments, on a device with a session or without.
inline ShellOptions with_session(std::vector<std::string> args = {}) {
    ShellOptions o;
    o.args = std::move(args);
    o.files["session.json"] = kSession;
    return o;
}
inline ShellOptions without_session(std::vector<std::string> args = {}) {
    ShellOptions o;
    o.args = std::move(args);
    return o;
}

inline json::object open(const std::string& what) { return {{"op", "open"}, {"what", what}}; }

// The request that has the stand-in agent publish this status.
inline json::object publish(const strell_core::daemon::status::StatusSnapshot& status) {
    std::string text;
    strell_core::daemon::status::write_status_snapshot(status, text);
    return {{"op", "publish"}, {"snapshot", json::parse(text)}};
}

inline std::int64_t loads(ShellRun& shell, const std::string& label) {
    auto w = shell.window(label);
    return w.is_null() ? -1 : w.at("loads").as_int64();
}

// The page's own modules have run: its frame is mounted, if only with the
// preferences' "Starting…" before any status. (WebKit may report a page
// loaded a moment before its module scripts have run.)
inline bool page_ready(ShellRun& shell, const std::string& label) {
    return shell.eventually([&] {
        if (loads(shell, label) < 1) return false;
        try {
            return shell.eval(label, "return document.querySelector('#app > *') !== null;").as_bool();
        } catch (const std::exception&) {
            return false;  // the page is still on its way
        }
    });
}

inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

inline std::size_t count(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace shell_fixture
