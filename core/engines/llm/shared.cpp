#include "core/engines/llm/shared.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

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

struct PublishedContexts {
    std::shared_mutex mu;
    std::map<std::string, std::uint32_t, std::less<>> by_pipeline;
    std::map<std::string, std::uint32_t, std::less<>> by_alias;
};

PublishedContexts& published() {
    static PublishedContexts* held = new PublishedContexts();  // lives for the process; never destroyed under a reader
    return *held;
}

std::optional<std::uint32_t> lookup(const std::map<std::string, std::uint32_t, std::less<>>& map,
                                    std::string_view key) {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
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

void publish_contexts(const std::map<std::string, std::uint32_t>& contexts,
                      const std::map<std::string, std::string>& aliases) {
    std::map<std::string, std::uint32_t, std::less<>> by_pipeline(contexts.begin(), contexts.end());
    std::map<std::string, std::uint32_t, std::less<>> by_alias;
    for (const auto& [id, tokens] : contexts)
        if (auto a = aliases.find(id); a != aliases.end()) by_alias.insert_or_assign(a->second, tokens);
    PublishedContexts& p = published();
    std::unique_lock lock(p.mu);
    p.by_pipeline.swap(by_pipeline);
    p.by_alias.swap(by_alias);
}

std::optional<std::uint32_t> published_context(std::string_view pipeline_id) {
    PublishedContexts& p = published();
    std::shared_lock lock(p.mu);
    return lookup(p.by_pipeline, pipeline_id);
}

std::optional<std::uint32_t> published_context_of_alias(std::string_view alias) {
    PublishedContexts& p = published();
    std::shared_lock lock(p.mu);
    return lookup(p.by_alias, alias);
}

}  // namespace strell_core::engines::llm
