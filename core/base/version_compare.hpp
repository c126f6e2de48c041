#pragma once
// The one lenient comparison of version texts (the store's minimum program
// version, the program that staged a build, the latest agent version): a
// leading "v", missing parts, build metadata and trailing text are taken in
// stride, and nothing fails.

#include <cstdint>
#include <optional>
#include <string_view>

namespace strell_core::version_compare {

struct VersionParts {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // After the first "-" (before any "+"); present but empty for "1.2.3-".
    std::optional<std::string_view> pre_release;

    friend bool operator==(const VersionParts&, const VersionParts&) = default;
};

// White space trimmed, leading lower-case "v"s dropped, "+…" ignored; each
// number the digits its piece starts with (0 when none or too large). The
// pre-release points into `text`.
VersionParts parse_version(std::string_view text);

// True when `a` is strictly newer than `b`; a release is newer than its
// pre-releases, whose dot-separated identifiers compare numerically (by
// length first) when both are digits, digits before text, else by bytes.
bool version_is_newer(std::string_view a, std::string_view b);

}  // namespace strell_core::version_compare
