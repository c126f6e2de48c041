#include "core/connect/config_doc.hpp"

#include "core/base/text.hpp"

namespace strell_core::connect {

namespace {

CoreError unreadable(ConfigKind kind, const std::string& path, ReadFor read_for) {
    const std::string_view format = kind == ConfigKind::Toml ? "TOML" : "JSON";
    if (read_for == ReadFor::PutBack)
        return CoreError::coded(std::string(kConfigUnreadable),
                                path + " isn't valid " + std::string(format) +
                                    ", so Strell can't take its settings back out; fix the file, then disconnect again");
    return CoreError::coded(std::string(kConfigUnreadable),
                            kind == ConfigKind::Toml
                                ? path + " isn't valid TOML; run with --print and add the settings yourself"
                                : path + " isn't plain JSON (it may have comments); run with --print and add the "
                                         "settings yourself");
}

CoreError toml_edit_error(const toml::EditError& e, const std::string& path) {
    switch (e.kind) {
        case toml::EditError::Kind::EmptyPath: return CoreError::other("empty config key");
        case toml::EditError::Kind::NotATable: return CoreError::other("config key " + e.key + " isn't a table");
        case toml::EditError::Kind::Unverified: break;
    }
    return unreadable(ConfigKind::Toml, path, ReadFor::Connect);
}

CoreError json_edit_error(const jsonc::EditError& e, const std::string& path) {
    switch (e.kind) {
        case jsonc::EditError::Kind::EmptyPath: return CoreError::other("empty config key");
        case jsonc::EditError::Kind::NotAnObject: return CoreError::other("config key " + e.key + " isn't an object");
        case jsonc::EditError::Kind::Unverified: break;
    }
    return unreadable(ConfigKind::Json, path, ReadFor::Connect);
}

}  // namespace

ConfigKind config_kind(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return ConfigKind::Json;
    return name.compare(dot + 1, std::string::npos, "toml") == 0 ? ConfigKind::Toml : ConfigKind::Json;
}

Result<ConfigDoc> load_config_doc(std::optional<std::string_view> text, const std::filesystem::path& path,
                                  std::optional<std::string_view> schema, ReadFor read_for) {
    const ConfigKind kind = config_kind(path);
    const std::string shown = path.string();
    std::string_view body;
    std::string_view lead;
    std::string_view trail;
    if (text) {
        if (!text::is_valid_utf8(*text)) return unexpected(unreadable(kind, shown, read_for));
        body = text::trim_unicode_space(*text);
        // Blank text is a new document, rendered as one.
        if (!body.empty()) {
            const auto start = static_cast<std::size_t>(body.data() - text->data());
            lead = text->substr(0, start);
            trail = text->substr(start + body.size());
        }
    }
    auto made = [&]() -> Result<ConfigDoc> {
        if (kind == ConfigKind::Toml) {
            if (body.empty()) return ConfigDoc(toml::Document());
            auto doc = toml::Document::parse(body);
            if (!doc) return unexpected(unreadable(kind, shown, read_for));
            return ConfigDoc(std::move(*doc));
        }
        if (body.empty()) {
            boost::json::object root;
            if (schema) root["$schema"] = *schema;
            return ConfigDoc(jsonc::Document::make(root));
        }
        const jsonc::Syntax syntax = read_for == ReadFor::PutBack ? jsonc::Syntax::WithComments : jsonc::Syntax::Strict;
        auto doc = jsonc::Document::parse(body, syntax);
        if (!doc) return unexpected(unreadable(kind, shown, read_for));
        return ConfigDoc(std::move(*doc));
    }();
    if (!made) return made;
    made->path_ = shown;
    made->lead_ = std::string(lead);
    made->trail_ = std::string(trail);
    return made;
}

Result<void> set_config_key_path(ConfigDoc& doc, std::span<const std::string> keys, boost::json::value value) {
    if (keys.empty()) return unexpected(CoreError::other("empty config key"));
    if (auto* t = std::get_if<toml::Document>(&doc.doc_)) {
        auto r = t->set(keys, value);
        if (!r) return unexpected(toml_edit_error(r.error(), doc.path_));
        return {};
    }
    auto r = std::get<jsonc::Document>(doc.doc_).set(keys, value);
    if (!r) return unexpected(json_edit_error(r.error(), doc.path_));
    return {};
}

Result<void> remove_config_key_path(ConfigDoc& doc, std::span<const std::string> keys) {
    if (keys.empty()) return {};
    if (auto* t = std::get_if<toml::Document>(&doc.doc_)) {
        auto r = t->remove(keys);
        if (!r) return unexpected(toml_edit_error(r.error(), doc.path_));
        return {};
    }
    auto r = std::get<jsonc::Document>(doc.doc_).remove(keys);
    if (!r) return unexpected(json_edit_error(r.error(), doc.path_));
    return {};
}

std::string config_doc_text(const ConfigDoc& doc) {
    if (const auto* t = std::get_if<toml::Document>(&doc.doc_)) return doc.lead_ + t->text() + doc.trail_;
    return doc.lead_ + std::get<jsonc::Document>(doc.doc_).text() + doc.trail_;
}

boost::json::value config_doc_to_json(const ConfigDoc& doc) {
    if (const auto* t = std::get_if<toml::Document>(&doc.doc_)) return t->to_json();
    return std::get<jsonc::Document>(doc.doc_).to_json();
}

boost::json::value load_config_as_json(std::string_view text, const std::filesystem::path& path) {
    auto doc = load_config_doc(text, path);
    if (!doc) return nullptr;
    return config_doc_to_json(*doc);
}

}  // namespace strell_core::connect
