#pragma once
// Shared pieces of the engine-build tests: a client, a fixture manifest
// with the builds of one component, and a base address of the test's own
// (the manifest record is process-wide, so no two tests may share a base).

#include <atomic>
#include <stdexcept>
#include <string>

#include "core/base/error.hpp"
#include "core/files/fsutil.hpp"
#include "core/http/client.hpp"
#include "core/platform/os.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::store::testing {

inline http::Client store_client() {
    auto c = http::Client::create();
    if (!c) throw std::runtime_error(c.error().text());
    return std::move(*c);
}

// server.base_url() with a path of its own; the server answers below it
// through routes ending in "*".
inline std::string unique_base(const strell_test_support::HttpStandIn& server) {
    static std::atomic<int> n{0};
    return server.base_url() + "/s" + std::to_string(++n);
}

inline std::string tag() { return std::string(platform::platform_tag()); }

// One build entry.
inline std::string build_entry(const std::string& name, const std::string& path, const std::string& sha) {
    return "\"" + name + "\": {\"path\": \"" + path + "\", \"sha256\": \"" + sha + "\"}";
}

// The tests' archive format: "name=content" lines, each written as a file
// (its folders made). A file where a folder should be fails the unpack.
inline Result<void> unpack_lines(const std::filesystem::path& archive, const std::filesystem::path& folder) {
    const std::string text = strell_test_support::read_text(archive);
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (auto err = fsutil::write_file_creating_dirs(folder / line.substr(0, eq), line.substr(eq + 1)))
            return unexpected(CoreError::io(err));
    }
    return {};
}

}  // namespace strell_core::store::testing
