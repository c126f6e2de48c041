// What the update reads from outside: Control's latest-version reply, a
// release's checksums list and its signature. A taken version is one the
// store's addresses can hold; a digest found is always 64 lower-case hex
// digits; no text passes as a signature by the release key.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/update/check.hpp"
#include "core/update/staging.hpp"

namespace update = strell_core::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    if (auto version = update::read_latest_version(body)) {
        if (version->empty() || version->size() > update::kVersionTextLimit) std::abort();
        if (version->find_first_of("/?#% \\") != std::string::npos || version->find("..") != std::string::npos)
            std::abort();
    }
    for (bool headless : {true, false}) {
        auto digest = update::checksum_for_file(body, update::release_file_name(headless));
        if (!digest) continue;
        if (digest->size() != 64 || digest->find_first_not_of("0123456789abcdef") != std::string::npos) std::abort();
    }
    if (update::checksums_signed_by(body, body, update::release_key_pem())) std::abort();
    return 0;
}
