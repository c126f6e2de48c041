#include "core/toml/document.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include "core/toml/reference.hpp"
#include "core/toml/tree.hpp"
#include "core/toml/write.hpp"

namespace strell_core::toml {

namespace {

using tree::kNone;
using tree::LineKind;
using tree::NodeKind;
using tree::TableForm;
using Keys = std::span<const std::string>;

// An edit this editor can't carry out consistently; it becomes Unverified.
struct EditFault {};

struct Splice {
    std::uint32_t begin, end;
    std::string text;
};

bool has_prefix(const std::vector<std::string>& path, Keys prefix) {
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// The splices of one edit over one parsed text: replacements, insertions and
// whole lines to drop, applied together.
class Splicer {
public:
    Splicer(std::string_view text, const tree::Tree& t) : text_(text), t_(t) {}

    const tree::Tree& t() const { return t_; }
    std::string_view text() const { return text_; }
    const std::string& nl() const { return t_.newline; }

    void replace(tree::Span s, std::string with) { splices_.push_back({s.begin, s.end, std::move(with)}); }
    void insert(std::uint32_t at, std::string with) { splices_.push_back({at, at, std::move(with)}); }
    void drop_line(std::uint32_t line) { dead_.push_back(line); }

    std::string result() {
        std::sort(dead_.begin(), dead_.end());
        dead_.erase(std::unique(dead_.begin(), dead_.end()), dead_.end());
        for (std::size_t i = 0; i < dead_.size();) {
            std::size_t j = i;
            while (j + 1 < dead_.size() && dead_[j + 1] == dead_[j] + 1) ++j;
            std::uint32_t last = dead_[j];
            // Lines dropped from between two blank lines take one of them
            // along, so no gap of two is left.
            if (dead_[i] > 0 && last + 1 < t_.lines.size() && blank(dead_[i] - 1) && blank(last + 1)) ++last;
            splices_.push_back({t_.lines[dead_[i]].span.begin, t_.lines[last].span.end, {}});
            i = j + 1;
        }
        // A byte-order mark stays first whatever an edit does to the first
        // line: what goes at the start of the text goes after it.
        if (text_.starts_with(tree::kByteOrderMark))
            for (auto& s : splices_) {
                s.begin = std::max<std::uint32_t>(s.begin, tree::kByteOrderMark.size());
                s.end = std::max(s.end, s.begin);
            }
        std::stable_sort(splices_.begin(), splices_.end(), [](const Splice& a, const Splice& b) {
            return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
        });
        std::string out;
        std::uint32_t at = 0;
        for (const auto& s : splices_) {
            if (s.begin < at || s.end > text_.size()) throw EditFault{};
            out.append(text_.substr(at, s.begin - at));
            out += s.text;
            at = s.end;
        }
        out.append(text_.substr(at));
        return out;
    }

private:
    bool blank(std::uint32_t line) const { return t_.lines[line].kind == LineKind::Blank; }

    std::string_view text_;
    const tree::Tree& t_;
    std::vector<Splice> splices_;
    std::vector<std::uint32_t> dead_;
};

// A text that ended without a line break (as a trimmed file does) still
// does after an edit, and has no blank lines at its end.
std::string keep_ending(std::string_view before, std::string after) {
    if (before.empty() || before.back() == '\n') return after;
    while (!after.empty() && after.back() == '\n') {
        after.pop_back();
        if (!after.empty() && after.back() == '\r') after.pop_back();
    }
    return after;
}

std::uint32_t line_at(const tree::Tree& t, std::uint32_t pos) {
    auto it = std::lower_bound(t.lines.begin(), t.lines.end(), pos,
                               [](const tree::Line& l, std::uint32_t p) { return l.span.begin < p; });
    return static_cast<std::uint32_t>(it - t.lines.begin());
}

std::string indent_of(const Splicer& sp, const tree::Line& line) {
    std::uint32_t begin = line.span.begin;
    if (begin == 0 && sp.text().starts_with(tree::kByteOrderMark)) begin = tree::kByteOrderMark.size();
    return std::string(sp.text().substr(begin, line.content - begin));
}

bool ends_with_break(const Splicer& sp, const tree::Line& line) {
    return line.span.end > line.span.begin && sp.text()[line.span.end - 1] == '\n';
}

std::uint32_t last_key_value(const tree::Tree& t, std::uint32_t section) {
    const tree::Section& s = t.sections[section];
    for (std::uint32_t l = s.end_line; l > s.first_line; --l)
        if (t.lines[l - 1].kind == LineKind::KeyValue) return l - 1;
    return kNone;
}

// Where a section's header starts, with the comment lines right above it
// that describe it.
std::uint32_t attach_point(const tree::Tree& t, std::uint32_t section) {
    const tree::Section& prev = t.sections[section - 1];
    const std::uint32_t lowest = prev.first_line + (prev.has_header ? 1 : 0);
    std::uint32_t l = t.sections[section].first_line;
    while (l > lowest && t.lines[l - 1].kind == LineKind::Comment) --l;
    return t.lines[l].span.begin;
}

// The table's name for a header, each key as the document first wrote it.
std::string path_text(const tree::Tree& t, const std::vector<std::uint32_t>& chain) {
    std::string out;
    for (std::size_t k = 1; k < chain.size(); ++k) {
        if (k > 1) out += '.';
        out += t.nodes[chain[k]].raw_key;
    }
    return out;
}

void insert_after_line(Splicer& sp, std::uint32_t line, const std::string& content) {
    const tree::Line& l = sp.t().lines[line];
    if (ends_with_break(sp, l)) sp.insert(l.span.end, content + sp.nl());
    else sp.insert(l.span.end, sp.nl() + content + sp.nl());
}

// New lines at a line start (or at the end of the text), with a blank line
// before and after them where asked and not already there.
void insert_block(Splicer& sp, std::uint32_t pos, const std::vector<std::string>& lines, bool blank_before,
                  bool blank_after) {
    const tree::Tree& t = sp.t();
    // Just after a byte-order mark is the start of the text.
    if (sp.text().starts_with(tree::kByteOrderMark) && pos <= tree::kByteOrderMark.size()) pos = 0;
    std::string out;
    const bool after_open_line = pos > 0 && sp.text()[pos - 1] != '\n';
    if (after_open_line) out += sp.nl();
    if (blank_before && pos > 0) {
        const std::uint32_t next = after_open_line ? static_cast<std::uint32_t>(t.lines.size()) : line_at(t, pos);
        if (next == 0 || t.lines[next - 1].kind != LineKind::Blank) out += sp.nl();
    }
    for (const auto& l : lines) out += l + sp.nl();
    if (blank_after && pos < sp.text().size()) {
        const std::uint32_t next = line_at(t, pos);
        if (next < t.lines.size() && t.lines[next].kind != LineKind::Blank) out += sp.nl();
    }
    sp.insert(pos, std::move(out));
}

void inline_insert(Splicer& sp, std::uint32_t table, const std::string& member) {
    const tree::Value& v = sp.t().values[table];
    if (v.members.empty()) sp.replace(v.span, "{ " + member + " }");
    else sp.insert(sp.t().values[v.members.back().value].span.end, ", " + member);
}

void inline_drop(Splicer& sp, std::uint32_t table, std::vector<std::uint32_t> members) {
    const tree::Tree& t = sp.t();
    const tree::Value& v = t.values[table];
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    if (members.size() == v.members.size()) {
        sp.replace(tree::Span{v.span.begin + 1, v.span.end - 1}, {});
        return;
    }
    auto key_begin = [&](std::uint32_t m) { return v.members[m].key.span.begin; };
    auto value_end = [&](std::uint32_t m) { return t.values[v.members[m].value].span.end; };
    // Each run of dropped members goes with the comma after it, or, at the
    // end, with the comma before it.
    for (std::size_t i = 0; i < members.size();) {
        std::size_t j = i;
        while (j + 1 < members.size() && members[j + 1] == members[j] + 1) ++j;
        const std::uint32_t a = members[i], b = members[j];
        if (b + 1 < v.members.size()) sp.replace(tree::Span{key_begin(a), key_begin(b + 1)}, {});
        else sp.replace(tree::Span{value_end(a - 1), value_end(b)}, {});
        i = j + 1;
    }
}

// Drops every section at or below `path`: its header, its key/value lines,
// and its blank lines unless comments stay among them.
void drop_sections_below(Splicer& sp, Keys path) {
    const tree::Tree& t = sp.t();
    for (std::uint32_t s = 1; s < t.sections.size(); ++s) {
        const tree::Section& sec = t.sections[s];
        if (!has_prefix(sec.path, path)) continue;
        bool comments = false;
        for (std::uint32_t l = sec.first_line; l < sec.end_line; ++l) comments |= t.lines[l].kind == LineKind::Comment;
        for (std::uint32_t l = sec.first_line; l < sec.end_line; ++l) {
            const LineKind k = t.lines[l].kind;
            if (k != LineKind::Comment && (k != LineKind::Blank || !comments)) sp.drop_line(l);
        }
    }
}

// Drops the text of node `id`, found at `path`.
void drop_node(Splicer& sp, Keys path, std::uint32_t id) {
    const tree::Node& n = sp.t().nodes[id];
    if (n.owner != kNone) {
        inline_drop(sp, n.owner, n.spots);
        return;
    }
    const bool value = n.kind == NodeKind::Value || n.form == TableForm::Inline;
    if (value || n.form == TableForm::Dotted)
        for (auto l : n.spots) sp.drop_line(l);
    if (!value) drop_sections_below(sp, path);
}

// Adds `key_text = value_text` to the table at the end of `chain`.
void insert_member(Splicer& sp, const std::vector<std::uint32_t>& chain, Keys path, const std::string& key,
                   const std::string& value) {
    const tree::Tree& t = sp.t();
    const tree::Node& n = t.nodes[chain.back()];
    const std::string kv = key + " = " + value;
    switch (n.form) {
        case TableForm::Inline: inline_insert(sp, n.value, kv); return;
        case TableForm::Dotted:
            if (n.owner != kNone) {
                inline_insert(sp, n.owner, n.prefix + "." + kv);
            } else {
                const std::uint32_t anchor = n.spots.back();
                insert_after_line(sp, anchor, indent_of(sp, t.lines[anchor]) + n.prefix + "." + kv);
            }
            return;
        case TableForm::Root: {
            const std::uint32_t anchor = last_key_value(t, 0);
            if (anchor != kNone) insert_after_line(sp, anchor, indent_of(sp, t.lines[anchor]) + kv);
            else if (t.sections.size() > 1) insert_block(sp, attach_point(t, 1), {kv}, false, true);
            else insert_block(sp, static_cast<std::uint32_t>(sp.text().size()), {kv}, false, false);
            return;
        }
        case TableForm::Header: {
            const std::uint32_t anchor = last_key_value(t, n.section);
            if (anchor != kNone) insert_after_line(sp, anchor, indent_of(sp, t.lines[anchor]) + kv);
            else insert_after_line(sp, n.spots.front(), kv);
            return;
        }
        case TableForm::Implicit: {
            // The table gets a header of its own, above the first table below it.
            for (std::uint32_t s = 1; s < t.sections.size(); ++s) {
                if (!has_prefix(t.sections[s].path, path)) continue;
                insert_block(sp, attach_point(t, s), {"[" + path_text(t, chain) + "]", kv}, true, true);
                return;
            }
            throw EditFault{};
        }
    }
}

// A new table for `mid` below the table at the end of `chain`, holding
// `last = value`, after the last table below that one.
void insert_section(Splicer& sp, const std::vector<std::uint32_t>& chain, Keys path, Keys mid, const std::string& last,
                    const std::string& value) {
    const tree::Tree& t = sp.t();
    std::string name = path_text(t, chain);
    if (!name.empty()) name += '.';
    name += dotted_key_text(mid);
    std::uint32_t after = kNone;
    for (std::uint32_t s = 0; s < t.sections.size(); ++s)
        if (has_prefix(t.sections[s].path, path)) after = s;
    if (after == kNone) throw EditFault{};
    const auto pos =
        after + 1 == t.sections.size() ? static_cast<std::uint32_t>(sp.text().size()) : attach_point(t, after + 1);
    insert_block(sp, pos, {"[" + name + "]", key_text(last) + " = " + value}, true, true);
}

// Adds `rest` (the keys missing below the table at the end of `chain`) with
// the value at its end.
void insert_new(Splicer& sp, const std::vector<std::uint32_t>& chain, Keys path, Keys rest, const std::string& value) {
    if (rest.size() == 1) {
        insert_member(sp, chain, path, key_text(rest[0]), value);
        return;
    }
    switch (sp.t().nodes[chain.back()].form) {
        case TableForm::Root:
        case TableForm::Header:
        case TableForm::Implicit:
            insert_section(sp, chain, path, rest.first(rest.size() - 1), rest.back(), value);
            return;
        case TableForm::Dotted: insert_member(sp, chain, path, dotted_key_text(rest), value); return;
        case TableForm::Inline: {
            std::string nested = value;
            for (std::size_t k = rest.size() - 1; k >= 1; --k) nested = "{ " + key_text(rest[k]) + " = " + nested + " }";
            insert_member(sp, chain, path, key_text(rest[0]), nested);
            return;
        }
    }
}

tree::Tree parse_own(std::string_view text) {
    auto parsed = tree::parse(text);
    if (!parsed) throw EditFault{};
    return std::move(*parsed);
}

// Walks the tables named by `keys`; the chain of nodes from the root as far
// as the keys lead (stopping at the first missing one), or the key that
// names something other than a table.
struct Walk {
    std::vector<std::uint32_t> chain{0};
    std::optional<std::string> not_a_table;
};

Walk walk(const tree::Tree& t, Keys keys) {
    Walk w;
    for (const auto& k : keys) {
        const std::uint32_t m = t.nodes[w.chain.back()].find(k);
        if (m == kNone) break;
        if (t.nodes[m].kind != NodeKind::Table) {
            w.not_a_table = k;
            break;
        }
        w.chain.push_back(m);
    }
    return w;
}

// The text with `value` set at `keys`; `t` is the text's tree.
Expected<std::string, EditError> set_in(const std::string& text, const tree::Tree& t, Keys keys,
                                        const boost::json::value& value, bool again) {
    const Keys parents = keys.first(keys.size() - 1);
    const Walk w = walk(t, parents);
    if (w.not_a_table) return unexpected(EditError{EditError::Kind::NotATable, *w.not_a_table});
    const std::size_t found = w.chain.size() - 1;
    const std::uint32_t m = found == parents.size() ? t.nodes[w.chain.back()].find(keys.back()) : kNone;
    Splicer sp(text, t);
    if (value.is_null()) {
        if (m == kNone) return text;
        drop_node(sp, keys, m);
        return sp.result();
    }
    const std::string vt = *value_text(value);
    if (m == kNone) {
        insert_new(sp, w.chain, keys.first(found), keys.subspan(found), vt);
        return sp.result();
    }
    const tree::Node& n = t.nodes[m];
    if (n.kind == NodeKind::Value || n.form == TableForm::Inline) {
        sp.replace(t.values[n.value].span, vt);
        return sp.result();
    }
    if (n.form == TableForm::Dotted && n.owner == kNone) {
        // The dotted keys below it give way to one dotted key, where the
        // first of them was.
        const tree::Line& first = t.lines[n.spots.front()];
        std::string line = indent_of(sp, first) + n.prefix + " = " + vt;
        if (ends_with_break(sp, first)) line += sp.nl();
        sp.replace(first.span, std::move(line));
        for (std::size_t k = 1; k < n.spots.size(); ++k)
            if (n.spots[k] != n.spots.front()) sp.drop_line(n.spots[k]);
        drop_sections_below(sp, keys);
        return sp.result();
    }
    // A table held by headers: drop it, then add the key anew.
    if (again) throw EditFault{};
    drop_node(sp, keys, m);
    const std::string dropped = sp.result();
    return set_in(dropped, parse_own(dropped), keys, value, true);
}

// The text with the value at `keys` removed, and the tables left empty;
// `t` is the text's tree.
std::string remove_in(std::string text, const tree::Tree& t, Keys keys) {
    {
        const Walk w = walk(t, keys.first(keys.size() - 1));
        if (w.not_a_table || w.chain.size() != keys.size()) return text;
        const std::uint32_t m = t.nodes[w.chain.back()].find(keys.back());
        if (m != kNone) {
            Splicer sp(text, t);
            drop_node(sp, keys, m);
            text = sp.result();
        }
    }
    for (std::size_t level = keys.size() - 1; level >= 1; --level) {
        const tree::Tree t = parse_own(text);
        const Walk w = walk(t, keys.first(level));
        if (w.chain.size() != level + 1) continue;  // gone with what was removed
        if (!t.nodes[w.chain.back()].members.empty()) break;
        Splicer sp(text, t);
        drop_node(sp, keys.first(level), w.chain.back());
        text = sp.result();
    }
    return text;
}

// The line of a `key = value` pair of the table at `keys`' parents, written
// as one key of that table's own lines (the root's or a header's).
std::optional<std::uint32_t> own_line(const tree::Tree& t, Keys keys) {
    const Walk w = walk(t, keys.first(keys.size() - 1));
    if (w.not_a_table || w.chain.size() != keys.size()) return std::nullopt;
    const tree::Node& table = t.nodes[w.chain.back()];
    if (table.form != TableForm::Root && table.form != TableForm::Header) return std::nullopt;
    const std::uint32_t m = table.find(keys.back());
    if (m == kNone) return std::nullopt;
    const tree::Node& n = t.nodes[m];
    if (n.kind != NodeKind::Value || n.owner != kNone || n.spots.size() != 1) return std::nullopt;
    const tree::Line& line = t.lines[n.spots.front()];
    if (line.kind != LineKind::KeyValue || line.key.parts.size() != 1) return std::nullopt;
    return n.spots.front();
}

// The key of the nearest `key = value` line of the same section, before
// `line` (step -1) or after it (step +1).
std::optional<std::string> neighbour_key(const tree::Tree& t, std::uint32_t line, int step) {
    const auto section = std::find_if(t.sections.begin(), t.sections.end(), [&](const tree::Section& s) {
        return s.first_line <= line && line < s.end_line;
    });
    if (section == t.sections.end()) return std::nullopt;
    for (std::int64_t l = static_cast<std::int64_t>(line) + step;
         l >= section->first_line && l < section->end_line; l += step) {
        const tree::Line& at = t.lines[static_cast<std::size_t>(l)];
        if (at.kind != LineKind::KeyValue) continue;
        if (at.key.parts.size() != 1) return std::nullopt;
        return at.key.parts.front().name;
    }
    return std::nullopt;
}

// The text of `keys` put back as its line of `earlier` stood; none when it
// can't be placed so.
std::optional<std::string> with_earlier_line(const std::string& text, const tree::Tree& t, Keys keys,
                                             std::string_view earlier_text, const tree::Tree& earlier) {
    const std::optional<std::uint32_t> was = own_line(earlier, keys);
    if (!was) return std::nullopt;
    const tree::Line& line = earlier.lines[*was];
    std::uint32_t begin = line.span.begin;
    if (begin == 0 && earlier_text.starts_with(tree::kByteOrderMark)) begin = tree::kByteOrderMark.size();
    std::string restored(earlier_text.substr(begin, line.span.end - begin));
    Splicer sp(text, t);
    if (restored.empty() || restored.back() != '\n') restored += sp.nl();
    std::vector<std::string> path(keys.begin(), keys.end());
    if (auto before = neighbour_key(earlier, *was, -1)) {
        path.back() = *before;
        if (const std::optional<std::uint32_t> at = own_line(t, path)) {
            const tree::Line& after = t.lines[*at];
            sp.insert(after.span.end, ends_with_break(sp, after) ? restored : sp.nl() + restored);
            return sp.result();
        }
    }
    if (auto next = neighbour_key(earlier, *was, +1)) {
        path.back() = *next;
        if (const std::optional<std::uint32_t> at = own_line(t, path)) {
            sp.insert(t.lines[*at].span.begin, restored);
            return sp.result();
        }
    }
    return std::nullopt;
}

boost::json::object* object_at(boost::json::object& root, Keys path) {
    boost::json::object* o = &root;
    for (const auto& k : path) {
        auto it = o->find(k);
        if (it == o->end() || !it->value().is_object()) return nullptr;
        o = &it->value().get_object();
    }
    return o;
}

// Drops the objects on `keys` that are empty, from the deepest up, each
// state into `out`.
void prune_empty(boost::json::object view, Keys keys, std::vector<boost::json::object>& out) {
    for (std::size_t level = keys.size() - 1; level >= 1; --level) {
        boost::json::object* child = object_at(view, keys.first(level));
        if (!child || !child->empty()) return;
        object_at(view, keys.first(level - 1))->erase(keys[level - 1]);
        out.push_back(view);
    }
}

}  // namespace

Document::Document() : tree_(std::make_shared<const tree::Tree>(parse_own({}))) {}

Document::Document(std::string text, std::shared_ptr<const tree::Tree> tree, boost::json::object view)
    : text_(std::move(text)), tree_(std::move(tree)), view_(std::move(view)) {}

Expected<Document, ParseError> Document::parse(std::string_view text) {
    auto reference = read_reference(text);
    if (!reference) return unexpected(ParseError{"the reference reader refuses it: " + reference.error(), 0});
    auto parsed = tree::parse(text);
    if (!parsed) {
        auto e = std::move(parsed).error();
        e.message = "the editor can't read it: " + e.message;
        return unexpected(std::move(e));
    }
    boost::json::object view = tree::to_json(*parsed);
    if (view != *reference) return unexpected(ParseError{"the editor reads it otherwise than the reference reader", 0});
    return Document(std::string(text), std::make_shared<const tree::Tree>(std::move(*parsed)), std::move(view));
}

namespace {

// The new text, when it reads as one of the views an edit may give, by both
// readers.
struct Checked {
    tree::Tree tree;
    boost::json::object view;
};

std::optional<Checked> check(const std::string& text, const std::vector<boost::json::object>& allowed) {
    auto parsed = tree::parse(text);
    if (!parsed) return std::nullopt;
    boost::json::object own = tree::to_json(*parsed);
    auto reference = read_reference(text);
    if (!reference) return std::nullopt;
    for (const auto& v : allowed)
        if (own == v && *reference == v) return Checked{std::move(*parsed), std::move(own)};
    return std::nullopt;
}

// Runs an edit, turning the editor's own faults into Unverified.
template <class F>
auto guarded(F&& edit) -> decltype(edit()) {
    try {
        return edit();
    } catch (const std::exception&) {
    } catch (const EditFault&) {
    }
    return unexpected(EditError{EditError::Kind::Unverified, {}});
}

}  // namespace

Expected<void, EditError> Document::keep(std::string next, const std::vector<boost::json::object>& allowed) {
    const EditError unverified{EditError::Kind::Unverified, {}};
    if (next == text_) {
        if (std::find(allowed.begin(), allowed.end(), view_) == allowed.end()) return unexpected(unverified);
        return {};
    }
    auto checked = check(next, allowed);
    if (!checked) return unexpected(unverified);
    text_ = std::move(next);
    tree_ = std::make_shared<const tree::Tree>(std::move(checked->tree));
    view_ = std::move(checked->view);
    return {};
}

Expected<void, EditError> Document::set(std::span<const std::string> keys, const boost::json::value& value) {
    if (keys.empty()) return unexpected(EditError{EditError::Kind::EmptyPath, {}});
    return guarded([&]() -> Expected<void, EditError> {
        auto edited = set_in(text_, *tree_, keys, value, false);
        if (!edited) return unexpected(std::move(edited).error());
        // What the edit should give.
        std::vector<boost::json::object> allowed;
        boost::json::object view = view_;
        if (value.is_null()) {
            if (auto* o = object_at(view, keys.first(keys.size() - 1))) o->erase(keys.back());
            allowed.push_back(view);
            // Tables made by dotted keys or named only by headers below them
            // have no text of their own: with their last key they are gone.
            prune_empty(view, keys, allowed);
        } else {
            boost::json::object* o = &view;
            for (std::size_t k = 0; k + 1 < keys.size(); ++k) {
                auto it = o->find(keys[k]);
                if (it == o->end()) o = &(*o)[keys[k]].emplace_object();
                else o = &it->value().as_object();
            }
            (*o)[keys.back()] = read_back_view(value);
            allowed.push_back(view);
        }
        return keep(keep_ending(text_, std::move(*edited)), allowed);
    });
}

Expected<bool, EditError> Document::restore_line(std::span<const std::string> keys, const Document& earlier) {
    if (keys.empty()) return false;
    return guarded([&]() -> Expected<bool, EditError> {
        boost::json::object view = view_;
        boost::json::object* table = object_at(view, keys.first(keys.size() - 1));
        boost::json::object was_view = earlier.view_;
        const boost::json::object* was = object_at(was_view, keys.first(keys.size() - 1));
        if (!table || table->contains(keys.back()) || !was || !was->contains(keys.back())) return false;
        std::optional<std::string> next = with_earlier_line(text_, *tree_, keys, earlier.text_, *earlier.tree_);
        if (!next) return false;
        (*table)[keys.back()] = was->at(keys.back());
        if (auto kept = keep(keep_ending(text_, std::move(*next)), {view}); !kept) return unexpected(kept.error());
        return true;
    });
}

Expected<void, EditError> Document::remove(std::span<const std::string> keys) {
    if (keys.empty()) return {};
    return guarded([&] {
        std::string next = keep_ending(text_, remove_in(text_, *tree_, keys));
        std::vector<boost::json::object> states{view_};
        if (auto* o = object_at(states.back(), keys.first(keys.size() - 1))) {
            o->erase(keys.back());
            prune_empty(states.back(), keys, states);
        }
        return keep(std::move(next), {states.back()});
    });
}

}  // namespace strell_core::toml
