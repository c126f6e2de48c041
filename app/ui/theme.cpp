/*
 * Resolves the light, dark or system choice and turns it into page addresses and page scripts.
 * current_theme asks the environment first, then ui.json, and passes both through fixed_choice, so
 * text that names no fixed theme falls to the next source and at last to System. save_theme writes
 * the file that saved_choice reads; nothing is cached, so a saved choice counts from the next
 * read.
 */
#include "app/ui/theme.hpp"

#include "core/base/error.hpp"
#include "core/files/fsutil.hpp"
#include "core/json/node.hpp"
#include "core/json/write.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/env.hpp"

namespace tarnwick::ui::theme {

namespace sc = strell_core;

std::string_view theme_name(ThemeSetting setting) {
    switch (setting) {
        case ThemeSetting::Light: return "light";
        case ThemeSetting::Dark: return "dark";
        case ThemeSetting::System: return "system";
    }
    // Reached only by a value outside the three enumerators, such as one cast from a number.
    return "system";
}

std::optional<ThemeSetting> parse_theme(std::string_view text) {
    if (text == "light") return ThemeSetting::Light;
    if (text == "dark") return ThemeSetting::Dark;
    if (text == "system") return ThemeSetting::System;
    return std::nullopt;
}

std::filesystem::path ui_json_path(const std::filesystem::path& root) { return sc::paths::state_dir(root) / "ui.json"; }

namespace {

// Only the two fixed choices count from the environment or the file; every
// other text, "system" included, leaves the desktop's scheme in force.
std::optional<ThemeSetting> fixed_choice(std::string_view text) {
    auto setting = parse_theme(text);
    if (setting == ThemeSetting::System) return std::nullopt;
    return setting;
}

std::optional<ThemeSetting> saved_choice(const std::filesystem::path& root) {
    auto bytes = sc::fsutil::read_whole_file(ui_json_path(root));
    if (!bytes) return std::nullopt;
    auto doc = sc::json::parse_document(*bytes);
    if (!doc || doc->root.kind != sc::json::Node::Kind::Object) return std::nullopt;
    // A repeated member reads as its last value, as JSON readers commonly do.
    std::optional<ThemeSetting> found;
    for (const auto& member : doc->root.members) {
        if (member.key != "theme") continue;
        // Assigned even when the value is unusable, so a later member clears an earlier one:
        // "dark" followed by the number 5 leaves no choice.
        found = member.value.kind == sc::json::Node::Kind::String ? fixed_choice(member.value.string) : std::nullopt;
    }
    return found;
}

}  // namespace

ThemeSetting current_theme(const std::filesystem::path& root) {
    // TARNWICK_THEME=system doesn't override: with "dark" saved, the answer is still Dark.
    if (auto env = sc::platform::env_text("TARNWICK_THEME"))
        if (auto fixed = fixed_choice(*env)) return *fixed;
    return saved_choice(root).value_or(ThemeSetting::System);
}

std::optional<std::string> save_theme(const std::filesystem::path& root, ThemeSetting setting) {
    sc::json::Writer w(/*pretty=*/true);
    w.begin_object();
    w.key("theme");
    w.string(theme_name(setting));
    w.end_object();
    if (auto ec = sc::fsutil::write_file_creating_dirs(ui_json_path(root), w.text()))
        return sc::CoreError::io(ec).to_string();
    return std::nullopt;
}

std::string page_url(std::string_view label, ThemeSetting setting) {
    // For example, `preferences` with Dark gives "app.html?theme=dark", and a label `setup` with
    // System gives "setup.html".
    std::string page = label == "preferences" ? std::string("app.html") : std::string(label) + ".html";
    if (setting != ThemeSetting::System) page += "?theme=" + std::string(theme_name(setting));
    return page;
}

std::string page_theme_script(ThemeSetting setting) {
    if (setting == ThemeSetting::System) return "document.documentElement.removeAttribute('data-theme')";
    // theme_name yields only fixed words, so the quoted script text needs no escaping.
    return "document.documentElement.dataset.theme = '" + std::string(theme_name(setting)) + "'";
}

}  // namespace tarnwick::ui::theme
