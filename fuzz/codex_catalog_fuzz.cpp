// Codex's own catalogue as any Codex program may print it: the catalogue made
// from it never fails, and when there is one it reads back as JSON whose
// first entries are the serving models in catalogue order, followed only by
// Codex's own models, hidden and none of them named like a serving model.

#include <boost/json/value.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/connect/codex_catalog.hpp"
#include "core/json/node.hpp"

namespace cn = strell_core::connect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto bundled = strell_core::json::parse_value(text);
    if (!bundled) return 0;
    std::vector<cn::ServingModel> models(2);
    models[0].name = "gpt-5";
    models[1].name = "qwen";
    models[1].context_window = 65536;
    models[1].calls_tools = cn::CallsTools::Yes;
    const auto catalogue = cn::build_codex_catalog(*bundled, models);
    if (!catalogue) return 0;
    auto back = strell_core::json::parse_value(*catalogue);
    if (!back || !back->is_object()) std::abort();
    const auto* entries = back->as_object().if_contains("models");
    if (!entries || !entries->is_array() || entries->as_array().size() < 2) std::abort();
    const auto& list = entries->as_array();
    const auto slug = [&](std::size_t i) -> std::string_view {
        const auto* s = list[i].as_object().if_contains("slug");
        if (!s || !s->is_string()) std::abort();
        return s->as_string();
    };
    if (slug(0) != "qwen" || slug(1) != "gpt-5") std::abort();
    for (std::size_t i = 2; i < list.size(); ++i) {
        if (slug(i) == "qwen" || slug(i) == "gpt-5") std::abort();
        const auto* v = list[i].as_object().if_contains("visibility");
        if (!v || !v->is_string() || v->as_string() != "hide") std::abort();
    }
    return 0;
}
