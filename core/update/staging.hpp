#pragma once
// The blocking steps of staging an update and the release store's layout.
//
// The store holds, under its base, a folder "v{version}" per release with one
// release file per mode ("tarnwick-strell-headless-linux-x64.zip", a zip
// holding the program, and "tarnwick-strell-desktop-linux-x64", the program
// itself), "checksums.txt" (sha256sum's layout) and "checksums.txt.sig", the
// base64 DER ECDSA P-256 signature of the checksums file by the release key.
// The signature is what lets the agent trust a digest that comes from the
// same store as the program it then runs and installs.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace strell_core::update {

// The running mode's release file: headless or desktop.
std::string release_file_name(bool headless);
// TARNWICK_RELEASE_BASE when set and not empty, else the built-in store;
// without trailing "/".
std::string release_base();
// "{base}/v{version}/{release file}", the version as Control gave it.
std::string release_package_url(std::string_view version, bool headless);
// "{base}/v{version}/checksums.txt"; the signature is that and ".sig".
std::string checksums_url(std::string_view version);
// TARNWICK_RELEASE_KEY when set and not empty, else the built-in key.
std::string release_key_pem();

// The digest listed for `name` in a checksums text as 64 lower-case hex
// digits: the first line whose second word, without leading "*"s and then
// "./"s, is `name` exactly and whose first word is 64 hex digits. Lines end
// at "\n" (a "\r" before it dropped); further words are ignored.
std::optional<std::string> checksum_for_file(std::string_view checksums, std::string_view name);

// Whether `signature_base64` (blanks around it aside) is a valid signature of
// `checksums` by `key_pem`. Anything unreadable counts as not signed.
bool checksums_signed_by(std::string_view checksums, std::string_view signature_base64, std::string_view key_pem);
// "the checksums of {version} aren't signed by the release key".
CoreError checksums_not_signed(std::string_view version);

// The first zip entry named "tarnwick" (in any folder of the archive; not a
// folder, link, absolute path or one climbing out) into `staged`, mode 0755,
// after deleting what was there. "no tarnwick binary in the update archive"
// when there is none; the archive's errors as unpack_zip_entries gives them.
Result<void> extract_update_binary(const std::filesystem::path& package, const std::filesystem::path& staged);

// Runs `staged --version` (APPIMAGE_EXTRACT_AND_RUN=1 added) for at most
// `limit`: it must exit 0 having printed `version` somewhere, whole (a "v"
// before it aside), not as part of a longer version. What it printed counts
// as it exits, even when a process it left behind still holds its output
// (that process is ended). Otherwise the
// staged file is deleted and the error is "staged binary failed verification
// (reported: {output, trimmed})", with "exit code {}; " (or "ended by signal
// {}; ") before "reported" when it didn't exit 0, or, past the limit (the program ended with
// its group), "staged binary failed verification (no answer within {} s)".
// A program that can't be started fails with that io error and stays.
Result<void> verify_staged_binary(const std::filesystem::path& staged, std::string_view version,
                                  std::chrono::milliseconds limit);

}  // namespace strell_core::update
