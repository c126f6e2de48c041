#include "core/connect/config_doc.hpp"

#include <algorithm>
#include <set>

#include "core/json/write.hpp"
#include "core/text.hpp"

namespace strell_core::connect {

namespace {

using json::Member;
using json::Node;

CoreError unreadable(ConfigKind kind, const std::string& path) {
    return CoreError::coded(std::string(kConfigUnreadable),
                            kind == ConfigKind::Toml
                                ? path + " isn't valid TOML; run with --print and add the settings yourself"
                                : path + " isn't plain JSON (it may have comments); run with --print and add the "
                                         "settings yourself");
}

// A member given twice: reading keeps one of its values, so writing the file
// back would drop the other.
bool has_repeated_member(const Node& n) {
    if (n.kind == Node::Kind::Array) return std::any_of(n.items.begin(), n.items.end(), has_repeated_member);
    if (n.kind != Node::Kind::Object) return false;
    std::set<std::string_view> seen;
    for (const Member& m : n.members)
        if (!seen.insert(m.key).second || has_repeated_member(m.value)) return true;
    return false;
}

// A JSON number's exact decimal value: its significant digits without
// leading or trailing zeros, where the decimal point falls among them, and
// its sign (none for zero).
struct Decimal {
    bool negative = false;
    std::string digits;
    long long point = 0;
    friend bool operator==(const Decimal&, const Decimal&) = default;
};

Decimal decimal_of(std::string_view s) {
    Decimal d;
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-') {
        d.negative = true;
        ++i;
    }
    bool after_point = false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.'); ++i) {
        if (s[i] == '.') {
            after_point = true;
            continue;
        }
        d.digits += s[i];
        if (!after_point) ++d.point;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool minus = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) minus = s[i++] == '-';
        long long e = 0;
        for (; i < s.size(); ++i) e = std::min(e * 10 + (s[i] - '0'), 1'000'000'000LL);
        d.point += minus ? -e : e;
    }
    std::size_t lead = 0;
    while (lead < d.digits.size() && d.digits[lead] == '0') ++lead;
    d.digits.erase(0, lead);
    d.point -= static_cast<long long>(lead);
    while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
    if (d.digits.empty()) return Decimal{};
    return d;
}

void write_node(json::Writer& w, const Node& n, std::string_view source) {
    switch (n.kind) {
        case Node::Kind::Null: w.null(); return;
        case Node::Kind::Bool: w.boolean(n.boolean); return;
        case Node::Kind::UInt: w.number(n.uint); return;
        case Node::Kind::Int: w.number(n.sint); return;
        case Node::Kind::Double: {
            // A number read from the file that the double doesn't hold
            // exactly (a long decimal, a whole number beyond 64 bits) keeps
            // its text rather than being rounded.
            if (n.end > n.start && n.end <= source.size()) {
                const std::string_view own = source.substr(n.start, n.end - n.start);
                if (decimal_of(own) != decimal_of(json::format_double(n.real))) {
                    w.raw_number(own);
                    return;
                }
            }
            w.number(n.real);
            return;
        }
        case Node::Kind::String: w.string(n.string); return;
        case Node::Kind::Array:
            w.begin_array();
            for (const Node& item : n.items) write_node(w, item, source);
            w.end_array();
            return;
        case Node::Kind::Object:
            w.begin_object();
            for (const Member& m : n.members) {
                w.key(m.key);
                write_node(w, m.value, source);
            }
            w.end_object();
            return;
    }
}

Member* find_member(Node& object, std::string_view key) {
    for (Member& m : object.members)
        if (m.key == key) return &m;
    return nullptr;
}

Result<void> set_json(Node& root, std::span<const std::string> keys, const boost::json::value& value) {
    Node* current = &root;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
        Member* m = find_member(*current, keys[i]);
        if (!m) {
            Node object;
            object.kind = Node::Kind::Object;
            current->members.push_back(Member{keys[i], 0, std::move(object)});
            current = &current->members.back().value;
        } else if (m->value.kind == Node::Kind::Object) {
            current = &m->value;
        } else {
            return unexpected(CoreError::other("config key " + keys[i] + " isn't an object"));
        }
    }
    Node node = json::from_value(value);
    if (Member* m = find_member(*current, keys.back())) m->value = std::move(node);
    else current->members.push_back(Member{keys.back(), 0, std::move(node)});
    return {};
}

void remove_json(Node& root, std::span<const std::string> keys) {
    std::vector<Node*> chain{&root};
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
        Member* m = find_member(*chain.back(), keys[i]);
        if (!m || m->value.kind != Node::Kind::Object) return;
        chain.push_back(&m->value);
    }
    auto erase = [](Node& object, std::string_view key) {
        auto& ms = object.members;
        ms.erase(std::remove_if(ms.begin(), ms.end(), [&](const Member& m) { return m.key == key; }), ms.end());
    };
    erase(*chain.back(), keys.back());
    for (std::size_t level = keys.size() - 1; level >= 1 && chain[level]->members.empty(); --level)
        erase(*chain[level - 1], keys[level - 1]);
}

CoreError toml_edit_error(const toml::EditError& e, const std::string& path) {
    switch (e.kind) {
        case toml::EditError::Kind::EmptyPath: return CoreError::other("empty config key");
        case toml::EditError::Kind::NotATable: return CoreError::other("config key " + e.key + " isn't a table");
        case toml::EditError::Kind::Unverified: return unreadable(ConfigKind::Toml, path);
    }
    return unreadable(ConfigKind::Toml, path);
}

}  // namespace

ConfigKind config_kind(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return ConfigKind::Json;
    return name.compare(dot + 1, std::string::npos, "toml") == 0 ? ConfigKind::Toml : ConfigKind::Json;
}

Result<ConfigDoc> load_config_doc(std::optional<std::string_view> text, const std::filesystem::path& path,
                                  std::optional<std::string_view> schema) {
    const ConfigKind kind = config_kind(path);
    const std::string shown = path.string();
    std::string_view body;
    std::string_view lead;
    std::string_view trail;
    if (text) {
        if (!text::is_valid_utf8(*text)) return unexpected(unreadable(kind, shown));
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
            if (!doc) return unexpected(unreadable(kind, shown));
            return ConfigDoc(std::move(*doc));
        }
        ConfigDoc::Json j;
        if (body.empty()) {
            j.root.kind = Node::Kind::Object;
            if (schema) {
                Node s;
                s.kind = Node::Kind::String;
                s.string = std::string(*schema);
                j.root.members.push_back(Member{"$schema", 0, std::move(s)});
            }
            return ConfigDoc(std::move(j));
        }
        auto doc = json::parse_document(body);
        if (!doc || doc->root.kind != Node::Kind::Object || has_repeated_member(doc->root))
            return unexpected(unreadable(kind, shown));
        j.root = std::move(doc->root);
        j.source = std::string(body);
        return ConfigDoc(std::move(j));
    }();
    if (!made) return made;
    made->path_ = shown;
    if (kind == ConfigKind::Toml) {
        made->lead_ = std::string(lead);
        made->trail_ = std::string(trail);
    }
    return made;
}

Result<void> set_config_key_path(ConfigDoc& doc, std::span<const std::string> keys, boost::json::value value) {
    if (keys.empty()) return unexpected(CoreError::other("empty config key"));
    if (auto* t = std::get_if<toml::Document>(&doc.doc_)) {
        auto r = t->set(keys, value);
        if (!r) return unexpected(toml_edit_error(r.error(), doc.path_));
        return {};
    }
    return set_json(std::get<ConfigDoc::Json>(doc.doc_).root, keys, value);
}

Result<void> remove_config_key_path(ConfigDoc& doc, std::span<const std::string> keys) {
    if (keys.empty()) return {};
    if (auto* t = std::get_if<toml::Document>(&doc.doc_)) {
        auto r = t->remove(keys);
        if (!r) return unexpected(toml_edit_error(r.error(), doc.path_));
        return {};
    }
    remove_json(std::get<ConfigDoc::Json>(doc.doc_).root, keys);
    return {};
}

std::string config_doc_text(const ConfigDoc& doc) {
    if (const auto* t = std::get_if<toml::Document>(&doc.doc_)) return doc.lead_ + t->text() + doc.trail_;
    const auto& j = std::get<ConfigDoc::Json>(doc.doc_);
    json::Writer w(true);
    write_node(w, j.root, j.source);
    std::string out = w.take();
    out += '\n';
    return out;
}

boost::json::value config_doc_to_json(const ConfigDoc& doc) {
    if (const auto* t = std::get_if<toml::Document>(&doc.doc_)) return t->to_json();
    return json::to_value(std::get<ConfigDoc::Json>(doc.doc_).root);
}

boost::json::value load_config_as_json(std::string_view text, const std::filesystem::path& path) {
    auto doc = load_config_doc(text, path);
    if (!doc) return nullptr;
    return config_doc_to_json(*doc);
}

}  // namespace strell_core::connect
