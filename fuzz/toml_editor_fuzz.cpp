// The TOML editor over any text and any sequence of edits. The input is a
// TOML text, optionally followed by a NUL byte and an edit script. A text is
// either refused or renders back as itself (a blank one as an empty document);
// every set, remove and put-back of a key as the text first held it either
// succeeds or fails because of the path, never because the text it made
// failed the read-back check, and every text it makes reads again.

#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/config_doc.hpp"
#include "fuzz/edit_script.hpp"
#include "core/base/text.hpp"

namespace config = strell_core::connect;

namespace {

using strell_fuzz::Script;

constexpr std::array<std::string_view, 10> kNames = {"model", "a", "b", "x y", "a.b", "", "tarnwick", "é", "'q'", "\"dq\""};
constexpr std::array<std::string_view, 8> kStrings = {
    "", "quote\"", "back\\slash", "ctl\x01\x7f\t", "two\nlines\r\n", "é日本", "'single'", "both'\"\\"};

// What a document read from `text` renders as: the text itself, white space
// around it included, and nothing for a blank one, which is a new document.
std::string_view rendered_as(std::string_view text) {
    return strell_core::text::trim_unicode_space(text).empty() ? std::string_view() : text;
}

void check_reads_again(const config::ConfigDoc& doc) {
    const std::string text = config::config_doc_text(doc);
    auto again = config::load_config_doc(text, "config.toml");
    if (!again || config::config_doc_text(*again) != rendered_as(text) ||
        config::config_doc_to_json(*again) != config::config_doc_to_json(doc))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nul = input.find('\0');
    const std::string_view text = input.substr(0, nul);
    auto doc = config::load_config_doc(text, "config.toml");
    if (!doc) return 0;
    const config::ConfigDoc first = *doc;
    if (config::config_doc_text(*doc) != rendered_as(text)) std::abort();

    std::vector<std::string> pool;
    strell_fuzz::collect_names(config::config_doc_to_json(*doc), pool);
    const strell_fuzz::Words words{pool, kNames, kStrings};
    // Without a script, a few edits every text can take.
    const std::string fallback = std::string("\x00\x01\x80\x03\x01\x01\x00\x00\x02\x01\x00", 11);
    Script s(nul == std::string_view::npos ? std::string_view(fallback) : input.substr(nul + 1));
    for (int op = 0; op < 16 && !s.done(); ++op) {
        const std::uint8_t kind = s.byte() % 4;
        std::vector<std::string> keys(1 + s.byte() % 4);
        for (auto& k : keys) k = strell_fuzz::name(s, words);
        if (kind == 2) {
            if (!config::remove_config_key_path(*doc, keys)) std::abort();
        } else if (kind == 3) {
            auto r = config::restore_config_key(*doc, keys, strell_fuzz::make_value(s, words), first);
            if (!r && r.error().to_string().find("isn't a table") == std::string::npos) std::abort();
        } else {
            auto value = kind == 1 ? boost::json::value() : strell_fuzz::make_value(s, words);
            auto r = config::set_config_key_path(*doc, keys, value);
            if (!r && r.error().to_string().find("isn't a table") == std::string::npos) std::abort();
        }
    }
    check_reads_again(*doc);
    return 0;
}
