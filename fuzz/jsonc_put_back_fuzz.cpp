// Putting settings back out of a JSON file the user has since edited, with
// comments and trailing commas as the tools that read them allow. The input
// is such a text, optionally followed by a NUL byte and a script naming the
// members a connect added (new ones, in objects that aren't empty) and
// members to take out. Any text the put-back reads takes the added members
// and takes them out again, giving back the text byte for byte; and taking
// out any member never fails and leaves a text that reads again, with
// comments, as the document without that member.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/config_doc.hpp"
#include "core/base/text.hpp"
#include "fuzz/edit_script.hpp"

namespace config = strell_core::connect;

namespace {

using strell_fuzz::Script;

std::vector<std::string> path(Script& s, const std::vector<std::string>& pool) {
    static const std::vector<std::string> fresh = {"tarnwick", "provider", "model", "$schema", "env", "é"};
    std::vector<std::string> keys(1 + s.byte() % 3);
    for (auto& k : keys) {
        const std::uint8_t b = s.byte();
        k = b < 0x80 && !pool.empty() ? pool[b % pool.size()] : fresh[b % fresh.size()];
    }
    return keys;
}

// Whether `keys` names a member that isn't there, in objects that are
// there and aren't empty or aren't there at all.
bool addable(const boost::json::value& root, const std::vector<std::string>& keys) {
    const boost::json::value* at = &root;
    for (const std::string& key : keys) {
        const auto* o = at->if_object();
        if (!o) return false;
        if (o->empty()) return false;
        at = o->if_contains(key);
        if (!at) return true;
    }
    return false;
}

boost::json::value value_of(Script& s) {
    switch (s.byte() % 4) {
        case 0: return "http://127.0.0.1:8120/v1";
        case 1: return boost::json::object{{"npm", "@ai-sdk/openai-compatible"}, {"models", boost::json::object{{"m", boost::json::object{}}}}};
        case 2: return boost::json::array{1, "two", nullptr};
        default: return static_cast<std::int64_t>(s.byte());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nul = input.find('\0');
    const std::string_view text = input.substr(0, nul);
    const auto put_back = config::ReadFor::PutBack;
    // Nothing but white space, after a byte-order mark or not: a new document.
    const std::string_view bom = "\xEF\xBB\xBF";
    if (strell_core::text::trim_unicode_space(text.starts_with(bom) ? text.substr(bom.size()) : text).empty()) return 0;
    auto doc = config::load_config_doc(text, "opencode.json", std::nullopt, put_back);
    if (!doc) return 0;
    if (config::config_doc_text(*doc) != text) std::abort();
    const boost::json::value before = config::config_doc_to_json(*doc);
    std::vector<std::string> pool;
    strell_fuzz::collect_names(before, pool);

    const std::string fallback("\x00\x00\x01\x01\x02\x00\x05\x01", 8);
    Script s(nul == std::string_view::npos ? std::string_view(fallback) : input.substr(nul + 1));

    // What a connect added, then the put-back of it from the text read again.
    std::vector<std::vector<std::string>> added;
    for (int n = s.byte() % 4; n > 0; --n) {
        auto keys = path(s, pool);
        if (!addable(config::config_doc_to_json(*doc), keys)) continue;
        if (!config::set_config_key_path(*doc, keys, value_of(s))) std::abort();
        added.push_back(std::move(keys));
    }
    if (!added.empty()) {
        auto connected = config::load_config_doc(config::config_doc_text(*doc), "opencode.json", std::nullopt, put_back);
        if (!connected) std::abort();
        for (auto k = added.rbegin(); k != added.rend(); ++k)
            if (!config::remove_config_key_path(*connected, *k)) std::abort();
        if (config::config_doc_text(*connected) != text) std::abort();
    }

    // Members of the user's taken out.
    auto edited = config::load_config_doc(text, "opencode.json", std::nullopt, put_back);
    for (int n = 0; n < 4 && !s.done(); ++n)
        if (!config::remove_config_key_path(*edited, path(s, pool))) std::abort();
    auto again = config::load_config_doc(config::config_doc_text(*edited), "opencode.json", std::nullopt, put_back);
    if (!again || config::config_doc_to_json(*again) != config::config_doc_to_json(*edited)) std::abort();
    return 0;
}
