// The JSON editor over any text and any sequence of edits. The input is a
// JSON text, optionally followed by a NUL byte and an edit script whose
// first byte picks the syntax (plain, or with comments). A text is either
// refused or kept as itself; a text read plainly reads the same with
// comments allowed; every set and remove either succeeds or fails because
// of the path, never because the text it made failed the read-back check;
// and every text it makes reads again as what the document holds.

#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/jsonc/document.hpp"
#include "fuzz/edit_script.hpp"

namespace jsonc = strell_core::jsonc;

namespace {

using strell_fuzz::Script;

constexpr std::array<std::string_view, 10> kJsonNames = {"model", "a", "b", "x y", "a.b", "", "tarnwick", "é", "0", "\"dq\""};
constexpr std::array<std::string_view, 8> kJsonStrings = {
    "", "quote\"", "back\\slash", "ctl\x01\x7f\t", "two\nlines\r\n", "é日本", "// not a comment", "/* nor */"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nul = input.find('\0');
    const std::string_view text = input.substr(0, nul);
    // Without a script, a few edits every text can take.
    const std::string fallback = std::string("\x01\x00\x01\x80\x03\x01\x01\x00\x00\x02\x01\x00", 12);
    Script s(nul == std::string_view::npos ? std::string_view(fallback) : input.substr(nul + 1));
    const auto syntax = (s.byte() & 1) != 0 ? jsonc::Syntax::WithComments : jsonc::Syntax::Strict;

    auto strict = jsonc::Document::parse(text, jsonc::Syntax::Strict);
    auto lax = jsonc::Document::parse(text, jsonc::Syntax::WithComments);
    if (strict && (!lax || lax->to_json() != strict->to_json())) std::abort();
    auto& doc = syntax == jsonc::Syntax::Strict ? strict : lax;
    if (!doc) return 0;
    if (doc->text() != text) std::abort();

    std::vector<std::string> pool;
    strell_fuzz::collect_names(doc->to_json(), pool);
    const strell_fuzz::Words words{pool, kJsonNames, kJsonStrings};
    for (int op = 0; op < 16 && !s.done(); ++op) {
        const bool remove = s.byte() % 3 == 2;
        std::vector<std::string> keys(1 + s.byte() % 4);
        for (auto& k : keys) k = strell_fuzz::name(s, words);
        if (remove) {
            if (!doc->remove(keys)) std::abort();
        } else {
            auto r = doc->set(keys, strell_fuzz::make_value(s, words));
            if (!r && r.error().kind != jsonc::EditError::Kind::NotAnObject) std::abort();
        }
    }
    auto again = jsonc::Document::parse(doc->text(), syntax);
    if (!again || again->to_json() != doc->to_json()) std::abort();
    return 0;
}
