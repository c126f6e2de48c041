#pragma once
// The device's anonymous machine identity and the small pieces the
// enrolments without a user sign-in share. The machine id is 32 random
// lowercase hexadecimal digits in state/machine-id; only its SHA-256 leaves
// the device, so an enrolment presents the same hash every time.

#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace strell_core::onboard {

// state/machine-id under the data root.
std::filesystem::path machine_id_file(const std::filesystem::path& root);

// The SHA-256 (64 lowercase hexadecimal digits) of the machine id, the file's
// text trimmed of white space. A missing, unreadable, non-UTF-8 or blank file
// is replaced by a fresh id first; when that write fails the fresh id serves
// this call only. Never fails.
std::string machine_id_hash(const std::filesystem::path& root);

// The enrolment fields with the agent facts merged in: a fact whose name the
// fields hold replaces that value in its place, the others are appended.
// Anything but an object comes back unchanged.
boost::json::value enroll_body(boost::json::value fields);

// Control's name when it is present, not blank and not exactly "unknown"
// (returned untrimmed); else the local one.
std::string prefer_known(std::optional<std::string> from_control, std::string local);

}  // namespace strell_core::onboard
