#include "core/engines/llm/shared.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>

#include "core/base/text.hpp"

namespace strell_core::engines::llm {

namespace {

std::string make_engine_key() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // Without the system's generator the engine would run open to any
        // local program; that is no state to go on in.
        std::abort();
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace

const std::string& engine_key() {
    static const std::string key = make_engine_key();
    return key;
}

http::Request with_engine_key(http::Request request) {
    std::erase_if(request.headers, [](const auto& h) { return text::lower_ascii(h.first) == "authorization"; });
    request.headers.emplace_back("authorization", "Bearer " + engine_key());
    return request;
}

}  // namespace strell_core::engines::llm
