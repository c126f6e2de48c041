#pragma once
// The built-in addresses of the outside services the agent talks to, each
// the default of a setting that an environment variable replaces (read
// through facts::base_url_from_env). Kept together so that a change of
// address is one line.

#include <string_view>

namespace strell_core {

// Control's API; its variable is TARNWICK_API_BASE.
inline constexpr std::string_view kApiBaseSetting = "TARNWICK_API_BASE";
inline constexpr std::string_view kDefaultApiBase = "https://api.tarnwick.com/api/v1";

// The release store: a static file tree with one folder "v{version}" per
// release; its variable is TARNWICK_RELEASE_BASE.
inline constexpr std::string_view kReleaseBaseSetting = "TARNWICK_RELEASE_BASE";
inline constexpr std::string_view kDefaultReleaseBase = "https://releases.tarnwick.com/agent";

// The public half of the key that signs each release's checksums file, as a
// PEM block (an ECDSA P-256 SubjectPublicKeyInfo); TARNWICK_RELEASE_KEY, when
// set and not empty, replaces it, as a copy of the store needs its own key.
inline constexpr std::string_view kReleaseKeySetting = "TARNWICK_RELEASE_KEY";
inline constexpr std::string_view kDefaultReleaseKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEvyMKtrOz37pHPSfNJ6Q7F5Lu6QWD\n"
    "EFVCAShQUUvZ+8OVJ4LWMZ1neP3P5vfutOqF/ycs5o78Oyj1qg3x66DIDQ==\n"
    "-----END PUBLIC KEY-----\n";

// Control's web console, opened in the user's browser; its variable is
// TARNWICK_CONTROL_URL.
inline constexpr std::string_view kControlUrlSetting = "TARNWICK_CONTROL_URL";
inline constexpr std::string_view kDefaultControlUrl = "https://control.tarnwick.com";

// The workspace web application: no variable replaces it.
inline constexpr std::string_view kWorkspaceUrl = "https://workspace.tarnwick.com";

}  // namespace strell_core
