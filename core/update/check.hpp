#pragma once
// Which agent version Control offers this device, and whether it is newer
// than the running one. Changes nothing on the device; the update-check task
// shows the answer in the status, and the update task stages it.
//
//   auto latest = co_await check_latest_version(control);
//   if (!latest) ... latest.error() ...
//   else if (*latest) ... **latest is newer than the running version ...

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/control/client.hpp"
#include "core/base/error.hpp"

namespace strell_core::update {

// Replaces the whole address of the check, path included.
inline constexpr std::string_view kVersionCheckSetting = "TARNWICK_VERSION_CHECK_URL";
inline constexpr std::size_t kVersionTextLimit = 64;

// The version this program is, as `--version` prints it.
std::string_view running_version();

// TARNWICK_VERSION_CHECK_URL when set and not empty, else
// "{api base}/devices/agent/latest-version"; without trailing "/".
std::string latest_version_url(const control::ControlClient& control);

// The offered text goes into the release store's addresses and the update
// record, so only 1 to 64 ASCII letters, digits, ".", "-" and "+" are taken,
// never "..": "Control offered an unusable version {}" with the text quoted.
Result<void> check_version_text(std::string_view version);

// The one form a version text takes everywhere it is used (the store's
// addresses, the proof, the record, the status, the refusal of a version
// rolled back here): leading "v"s dropped, and the "+…" of a build, which
// the program's own version never carries and the comparison ignores.
std::string normal_version_text(std::string_view version);

// One GET of latest_version_url without the device key. The offered text in
// its normal form when it is newer than running_version(); none when it is not; the
// ControlApi kind for a refusal, the Http kind for a body that isn't
// {"latest_version": "..."}, or the unusable-version error.
boost::asio::awaitable<Result<std::optional<std::string>>> check_latest_version(control::SharedControlClient control);

// A failed check's or staging's words: the failure's, and where nothing
// answered at the address, what to look at and the command that tries again
// (`again`: the subcommand's words, "update --check").
std::string update_failure_text(const CoreError& error, std::string_view again);

// The reply's body read: the offered text, checked, in its normal form, not
// compared. A text with nothing left of it ("v", "+7") is unusable too.
Result<std::string> read_latest_version(std::string_view body);

}  // namespace strell_core::update
