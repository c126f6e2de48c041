#include "core/jsonc/document.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "core/json/node.hpp"
#include "core/json/write.hpp"

namespace strell_core::jsonc {

namespace detail {

struct Member;

// A value of the text: where it stands, and for an object its members.
struct Node {
    enum class Kind : std::uint8_t { Object, Array, Other };
    Kind kind = Kind::Other;
    std::uint32_t start = 0, end = 0;  // its first byte and one past its last ('{' .. '}')
    std::vector<Member> members;
};

struct Member {
    std::string key;                      // as the text means it, escapes read
    std::uint32_t key_start = 0, key_end = 0;  // the quoted key
    Node value;
    std::optional<std::uint32_t> comma;   // the comma after the value, if any
};

struct Tree {
    Node root;
};

}  // namespace detail

namespace {

using detail::Member;
using detail::Node;
using detail::Tree;

constexpr int kDepthLimit = json::kMaxDepth + 2;
constexpr std::string_view kDefaultStep = "  ";
constexpr std::string_view kDefaultColon = ": ";

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The length of the line break at `pos`: 2 for CR LF, 1 for LF, else 0.
std::size_t line_break_at(std::string_view text, std::size_t pos) {
    if (text.compare(pos, 2, "\r\n") == 0) return 2;
    return pos < text.size() && text[pos] == '\n' ? 1 : 0;
}

// A blank, or a carriage return that ends no line.
bool blank_at(std::string_view text, std::size_t pos) {
    return is_blank(text[pos]) || (text[pos] == '\r' && line_break_at(text, pos) == 0);
}

bool spans_lines(std::string_view text, std::size_t from, std::size_t to) {
    return text.find('\n', from) < std::min(to, text.size());
}

// Reads the layout of a text, refusing what the syntax doesn't allow. Only
// the structure is checked here; the strict reader then checks the values
// over the text with its comments and trailing commas blanked.
class Reader {
public:
    Reader(std::string_view text, Syntax syntax) : t_(text), syntax_(syntax), blanked_(text) {}

    bool read(Node& root) {
        skip();
        if (!value(root, 0) || root.kind != Node::Kind::Object) return false;
        skip();
        return ok_ && i_ == t_.size();
    }
    const std::string& blanked() const { return blanked_; }
    // What the text holds that plain JSON doesn't allow, the first found.
    std::optional<PlainFault> allowed() const { return allowed_; }

private:
    void allow(PlainFault fault) {
        if (!allowed_) allowed_ = fault;
    }

    void blank(std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k)
            if (blanked_[k] != '\n' && blanked_[k] != '\r') blanked_[k] = ' ';
    }

    // White space and, where allowed, comments.
    void skip() {
        while (i_ < t_.size()) {
            if (is_ws(t_[i_])) {
                ++i_;
            } else if (t_[i_] == '/' && syntax_ == Syntax::WithComments && i_ + 1 < t_.size() &&
                       (t_[i_ + 1] == '/' || t_[i_ + 1] == '*')) {
                const std::size_t from = i_;
                if (t_[i_ + 1] == '/') {
                    const std::size_t nl = t_.find('\n', i_);
                    i_ = nl == std::string_view::npos ? t_.size() : nl;
                } else {
                    const std::size_t close = t_.find("*/", i_ + 2);
                    if (close == std::string_view::npos) {
                        ok_ = false;
                        i_ = t_.size();
                        return;
                    }
                    i_ = close + 2;
                }
                blank(from, i_);
                allow(PlainFault::Comments);
            } else {
                return;
            }
        }
    }

    bool string() {
        if (i_ >= t_.size() || t_[i_] != '"') return false;
        for (++i_; i_ < t_.size(); ++i_) {
            if (t_[i_] == '\\') {
                ++i_;
            } else if (t_[i_] == '"') {
                ++i_;
                return true;
            }
        }
        return false;
    }

    bool value(Node& out, int depth) {
        if (depth > kDepthLimit || i_ >= t_.size()) return false;
        out.start = static_cast<std::uint32_t>(i_);
        const char c = t_[i_];
        if (c == '{') {
            out.kind = Node::Kind::Object;
            if (!object(out, depth)) return false;
        } else if (c == '[') {
            out.kind = Node::Kind::Array;
            if (!array(depth)) return false;
        } else if (c == '"') {
            if (!string()) return false;
        } else {
            // A number or a literal; the strict reader judges its spelling.
            const std::size_t from = i_;
            while (i_ < t_.size() && !is_ws(t_[i_]) && std::string_view(",:[]{}\"/").find(t_[i_]) == std::string_view::npos)
                ++i_;
            if (i_ == from) return false;
        }
        out.end = static_cast<std::uint32_t>(i_);
        return true;
    }

    // After an element: a comma (true, with `closed` false), or the closing
    // bracket (`closed` true). A comma right before the bracket is allowed
    // with comments, and blanked for the strict reader.
    bool after_element(char close, bool& closed, std::optional<std::uint32_t>& comma) {
        skip();
        if (i_ >= t_.size()) return false;
        if (t_[i_] == close) {
            closed = true;
            ++i_;
            return true;
        }
        if (t_[i_] != ',') return false;
        comma = static_cast<std::uint32_t>(i_);
        ++i_;
        skip();
        if (i_ < t_.size() && t_[i_] == close) {
            if (syntax_ != Syntax::WithComments) return false;
            blank(*comma, *comma + 1);
            allow(PlainFault::TrailingComma);
            closed = true;
            ++i_;
        }
        return true;
    }

    bool array(int depth) {
        ++i_;
        skip();
        if (i_ < t_.size() && t_[i_] == ']') {
            ++i_;
            return true;
        }
        for (bool closed = false; !closed;) {
            Node item;
            if (!value(item, depth + 1)) return false;
            std::optional<std::uint32_t> comma;
            if (!after_element(']', closed, comma)) return false;
        }
        return true;
    }

    bool object(Node& out, int depth) {
        ++i_;
        skip();
        if (i_ < t_.size() && t_[i_] == '}') {
            ++i_;
            return true;
        }
        std::set<std::string> seen;
        for (bool closed = false; !closed;) {
            Member m;
            m.key_start = static_cast<std::uint32_t>(i_);
            if (!string()) return false;
            m.key_end = static_cast<std::uint32_t>(i_);
            auto key = json::parse_value(t_.substr(m.key_start, m.key_end - m.key_start));
            if (!key || !key->is_string()) return false;
            m.key = std::string(key->as_string());
            if (!seen.insert(m.key).second) {
                if (syntax_ == Syntax::Strict) return false;
                allow(PlainFault::RepeatedMember);
            }
            skip();
            if (i_ >= t_.size() || t_[i_] != ':') return false;
            ++i_;
            skip();
            if (!value(m.value, depth + 1)) return false;
            if (!after_element('}', closed, m.comma)) return false;
            out.members.push_back(std::move(m));
        }
        return true;
    }

    std::string_view t_;
    Syntax syntax_;
    std::string blanked_;
    std::size_t i_ = 0;
    bool ok_ = true;
    std::optional<PlainFault> allowed_;
};

// A value as the strict reader would give it back from its own text, so
// that views compare equal whatever integer kind the caller used.
boost::json::value normalised(const boost::json::value& v) {
    auto again = json::parse_value(json::to_text(v));
    return again ? std::move(*again) : boost::json::value();
}

const Member* find_member(const Node& object, std::string_view key) {
    const Member* found = nullptr;
    for (const Member& m : object.members)
        if (m.key == key) found = &m;
    return found;
}

// The layout facts an edit of the text needs.
class Layout {
public:
    Layout(const std::string& text, const Node& root)
        : t_(text), root_(root), nl_(text.find("\r\n") != std::string::npos ? "\r\n" : "\n") {}

    const std::string& newline() const { return nl_; }

    std::size_t line_start(std::size_t pos) const {
        const std::size_t nl = pos == 0 ? std::string::npos : t_.rfind('\n', pos - 1);
        return nl == std::string::npos ? 0 : nl + 1;
    }
    std::string indent_of_line(std::size_t pos) const {
        const std::size_t from = line_start(pos);
        std::size_t to = from;
        while (to < t_.size() && is_blank(t_[to])) ++to;
        return t_.substr(from, to - from);
    }
    bool first_on_line(std::size_t pos) const {
        for (std::size_t k = line_start(pos); k < pos; ++k)
            if (!is_blank(t_[k])) return false;
        return true;
    }
    bool spans_lines(std::size_t from, std::size_t to) const { return strell_core::jsonc::spans_lines(t_, from, to); }

    // An object lays its members out one per line when its first member
    // stands on a line after its brace; an empty one as the root does.
    bool multiline(const Node& object) const {
        if (object.members.empty()) return &object == &root_ || spans_lines(root_.start, root_.end);
        return spans_lines(object.start, object.members.front().key_start);
    }

    // The document's indentation step: from the first object whose first
    // member stands on a line of its own, deeper than the object's line.
    std::string step() const {
        std::string found;
        find_step(root_, found);
        return found.empty() ? std::string(kDefaultStep) : found;
    }

    // The indentation of the members of a multi-line object.
    std::string member_indent(const Node& object) const {
        for (auto m = object.members.rbegin(); m != object.members.rend(); ++m)
            if (first_on_line(m->key_start)) return indent_of_line(m->key_start);
        return indent_of_line(object.start) + step();
    }

    // What stands between a key and its value: the object's own, else the
    // document's first, else ": "; only white space and the colon count.
    std::string colon(const Node& object) const {
        std::string found;
        for (const Member& m : object.members)
            if (colon_of(m, found)) return found;
        if (find_colon(root_, found)) return found;
        return std::string(kDefaultColon);
    }

    // Where a line added after `pos` goes: before the line end that follows
    // it, past blanks and comments that end on that line; `pos` itself when
    // something else follows on the line.
    std::size_t line_end_after(std::size_t pos) const {
        std::size_t q = pos;
        while (q < t_.size()) {
            if (blank_at(t_, q)) {
                ++q;
            } else if (t_.compare(q, 2, "//") == 0) {
                const std::size_t nl = t_.find('\n', q);
                if (nl == std::string::npos) return pos;
                return nl > 0 && t_[nl - 1] == '\r' ? nl - 1 : nl;
            } else if (t_.compare(q, 2, "/*") == 0) {
                const std::size_t close = t_.find("*/", q + 2);
                if (close == std::string::npos || spans_lines(q, close)) return pos;
                q = close + 2;
            } else if (line_break_at(t_, q) > 0) {
                return q;
            } else {
                return pos;
            }
        }
        return pos;
    }

private:
    void find_step(const Node& n, std::string& out) const {
        if (!out.empty() || n.kind != Node::Kind::Object) return;
        if (!n.members.empty()) {
            const Member& first = n.members.front();
            if (spans_lines(n.start, first.key_start) && first_on_line(first.key_start)) {
                const std::string outer = indent_of_line(n.start);
                const std::string inner = indent_of_line(first.key_start);
                if (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0) {
                    out = inner.substr(outer.size());
                    return;
                }
            }
        }
        for (const Member& m : n.members) find_step(m.value, out);
    }
    bool colon_of(const Member& m, std::string& out) const {
        const std::string between = t_.substr(m.key_end, m.value.start - m.key_end);
        if (std::count(between.begin(), between.end(), ':') != 1 ||
            !std::all_of(between.begin(), between.end(), [](char c) { return c == ':' || is_blank(c); }))
            return false;
        out = between;
        return true;
    }
    bool find_colon(const Node& n, std::string& out) const {
        for (const Member& m : n.members)
            if (colon_of(m, out) || find_colon(m.value, out)) return true;
        return false;
    }

    const std::string& t_;
    const Node& root_;
    std::string nl_;
};

struct Style {
    std::string step;
    std::string colon;
    std::string newline;
};

std::string quoted(std::string_view s) {
    std::string out;
    json::append_quoted(out, s);
    return out;
}

// `v` as text whose first line continues a line indented by `indent`:
// containers one element per line at `indent` plus a step, or all on one
// line when `inline_` is set.
std::string render(const boost::json::value& v, const std::string& indent, const Style& style, bool inline_) {
    if (const auto* o = v.if_object(); o && !o->empty()) {
        const std::string inner = indent + style.step;
        std::string out = "{";
        bool first = true;
        for (const auto& kv : *o) {
            out += first ? "" : ",";
            out += inline_ ? (first ? "" : " ") : style.newline + inner;
            out += quoted(kv.key()) + style.colon + render(kv.value(), inner, style, inline_);
            first = false;
        }
        return out + (inline_ ? "}" : style.newline + indent + "}");
    }
    if (const auto* a = v.if_array(); a && !a->empty()) {
        const std::string inner = indent + style.step;
        std::string out = "[";
        bool first = true;
        for (const auto& item : *a) {
            out += first ? "" : ",";
            out += inline_ ? (first ? "" : " ") : style.newline + inner;
            out += render(item, inner, style, inline_);
            first = false;
        }
        return out + (inline_ ? "]" : style.newline + indent + "]");
    }
    return json::to_text(v);
}

// A text change: replace [from, to) by `with`.
struct Splice {
    std::size_t from, to;
    std::string with;
};

// Applies splices that don't overlap, the last first.
std::string spliced(std::string text, std::vector<Splice> splices) {
    std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.from > b.from; });
    for (const Splice& s : splices) text.replace(s.from, s.to - s.from, s.with);
    return text;
}

// Removes the line holding `pos` when only blanks are left on it.
void drop_line_if_blank(std::string& text, std::size_t pos) {
    std::size_t from = pos;
    while (from > 0 && text[from - 1] != '\n') --from;
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) return;
    for (std::size_t k = from; k < nl; ++k)
        if (!is_blank(text[k]) && !(text[k] == '\r' && k + 1 == nl)) return;
    text.erase(from, nl + 1 - from);
}

bool only_blank(const std::string& text, std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k)
        if (!is_ws(text[k])) return false;
    return true;
}

// Where the line break that ends a line before `to`, after `from`, starts,
// when only blanks stand between it and `to`; none without one.
std::optional<std::size_t> break_before(const std::string& text, std::size_t from, std::size_t to) {
    std::size_t p = to;
    while (p > from && blank_at(text, p - 1)) --p;
    if (p == from || text[p - 1] != '\n') return std::nullopt;
    --p;
    if (p > from && text[p - 1] == '\r') --p;
    return p;
}

// The text with member `i` of `object` taken out, with its comma and, where
// nothing else is left there, its line.
std::string without_member(const std::string& text, const Node& object, std::size_t i) {
    const std::size_t n = object.members.size();
    const Member& m = object.members[i];
    const std::size_t end = m.comma ? *m.comma + 1 : m.value.end;
    if (n == 1) {
        // Nothing else inside: the object closes up as "{}".
        if (only_blank(text, object.start + 1, m.key_start) && only_blank(text, end, object.end - 1))
            return spliced(text, {{object.start + 1, object.end - 1U, ""}});
        std::string out = spliced(text, {{m.key_start, end, ""}});
        drop_line_if_blank(out, m.key_start);
        return out;
    }
    // Laid out on one line: its first member on the line of its brace.
    const bool one_line = !spans_lines(text, object.start, object.members.front().key_start);
    if (i + 1 < n || m.comma) {
        std::size_t from = m.key_start;
        std::size_t to = end;
        if (i + 1 < n) {
            while (to < text.size() && is_blank(text[to])) ++to;
        } else if (i > 0 && only_blank(text, *object.members[i - 1].comma + 1, m.key_start)) {
            // The last member, with a comma of its own, parted from the one
            // before by white space alone, goes as `with_member` adds one: in
            // an object on one line, with all that white space; in one laid
            // out a member a line, with the line break just before it, unless
            // its own line goes on in blanks to its end.
            const std::size_t comma = *object.members[i - 1].comma;
            if (one_line) return spliced(text, {{comma + 1, end, ""}});
            std::size_t k = end;
            while (k < text.size() && is_blank(text[k])) ++k;
            const bool blanks_to_line_end = k > end && line_break_at(text, k) > 0;
            if (!blanks_to_line_end)
                return spliced(text, {{break_before(text, comma + 1, m.key_start).value_or(comma + 1), end, ""}});
            // On the line of the one before, the blanks that parted them go.
            if (text.find('\n', comma + 1) >= m.key_start) from = comma + 1;
        }
        std::string out = spliced(text, {{from, to, ""}});
        drop_line_if_blank(out, from);
        return out;
    }
    // The last member, without a comma of its own: the one before loses its.
    const std::size_t comma = *object.members[i - 1].comma;
    if (only_blank(text, comma + 1, m.key_start)) {
        // On a line of its own after blanks that ended the line before: the
        // blanks stay, as they stood before the member was added after them.
        // (The white space before that line break ends no line: its own.)
        const std::optional<std::size_t> p =
            one_line ? std::nullopt : break_before(text, comma + 1, m.key_start);
        if (p && *p > comma + 1 && !spans_lines(text, comma + 1, *p))
            return spliced(text, {{comma, comma + 1, ""}, {*p, m.value.end, ""}});
        return spliced(text, {{comma, m.value.end, ""}});
    }
    std::string out = spliced(text, {{m.key_start, m.value.end, ""}});
    drop_line_if_blank(out, m.key_start);
    return spliced(out, {{comma, comma + 1, ""}});
}

// The text with member `key`: `value` added at the end of `object`.
std::string with_member(const std::string& text, const Layout& layout, const Style& style, const Node& object,
                        std::string_view key, const boost::json::value& value) {
    const bool multiline = layout.multiline(object);
    if (object.members.empty()) {
        const std::string outer = layout.indent_of_line(object.start);
        const std::string inner = outer + style.step;
        const std::string member = quoted(key) + style.colon + render(value, inner, style, !multiline);
        const std::size_t open = object.start + 1;
        const std::size_t close = object.end - 1;
        if (!multiline) return spliced(text, {{open, close, member}});
        // Blanks alone inside give way; comments stay before the member.
        if (only_blank(text, open, close))
            return spliced(text, {{open, close, style.newline + inner + member + style.newline + outer}});
        return spliced(text, {{close, close, style.newline + inner + member + style.newline + outer}});
    }
    const Member& last = object.members.back();
    if (!multiline) {
        std::string gap = " ";
        if (object.members.size() > 1) {
            const Member& before = object.members[object.members.size() - 2];
            const std::string between = text.substr(*before.comma + 1, last.key_start - *before.comma - 1);
            if (only_blank(between, 0, between.size())) gap = between;
        }
        const std::string member = quoted(key) + style.colon + render(value, std::string(), style, true);
        if (last.comma) return spliced(text, {{*last.comma + 1, *last.comma + 1, gap + member + ","}});
        return spliced(text, {{last.value.end, last.value.end, "," + gap + member}});
    }
    const std::string indent = layout.member_indent(object);
    const std::string member = quoted(key) + style.colon + render(value, indent, style, false);
    // A line added before a line break takes that break, so that taking the
    // line out again leaves the file's own; where something else follows on
    // the line, the file's usual one.
    auto break_at = [&](std::size_t at) {
        const std::size_t length = line_break_at(text, at);
        return length > 0 ? text.substr(at, length) : style.newline;
    };
    if (last.comma) {
        const std::size_t at = layout.line_end_after(*last.comma + 1);
        return spliced(text, {{at, at, break_at(at) + indent + member + ","}});
    }
    const std::size_t at = layout.line_end_after(last.value.end);
    if (at == last.value.end) return spliced(text, {{at, at, "," + break_at(at) + indent + member}});
    return spliced(text, {{at, at, break_at(at) + indent + member}, {last.value.end, last.value.end, ","}});
}

// The text with `member`'s value replaced by `value`.
std::string with_value(const std::string& text, const Layout& layout, const Style& style, const Node& object,
                       const Member& member, const boost::json::value& value) {
    const std::string indent = layout.indent_of_line(member.key_start);
    return spliced(text, {{member.value.start, member.value.end, render(value, indent, style, !layout.multiline(object))}});
}

// The objects along the key path from the root, for as far as they go.
std::vector<const Node*> object_chain(const Node& root, std::span<const std::string> keys) {
    std::vector<const Node*> chain{&root};
    for (const std::string& key : keys) {
        const Member* m = find_member(*chain.back(), key);
        if (!m || m->value.kind != Node::Kind::Object) break;
        chain.push_back(&m->value);
    }
    return chain;
}

// The view with `value` at the key path, objects made on the way.
boost::json::object view_with(boost::json::object view, std::span<const std::string> keys,
                              const boost::json::value& value) {
    boost::json::object* at = &view;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
        boost::json::value& next = (*at)[keys[i]];
        if (!next.is_object()) next = boost::json::object();
        at = &next.as_object();
    }
    (*at)[keys.back()] = value;
    return view;
}

// The view without the key path, emptied objects removed up to the root.
boost::json::object view_without(boost::json::object view, std::span<const std::string> keys) {
    std::vector<boost::json::object*> chain{&view};
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
        auto* next = chain.back()->if_contains(keys[i]);
        if (!next || !next->is_object()) return view;
        chain.push_back(&next->as_object());
    }
    chain.back()->stable_erase(keys.back());
    for (std::size_t level = keys.size() - 1; level >= 1 && chain[level]->empty(); --level)
        chain[level - 1]->stable_erase(keys[level - 1]);
    return view;
}

}  // namespace

Document::Document(std::string text, Syntax syntax, std::shared_ptr<const detail::Tree> tree, boost::json::object view)
    : text_(std::move(text)), syntax_(syntax), tree_(std::move(tree)), view_(std::move(view)) {}

std::optional<Document> Document::parse(std::string_view text, Syntax syntax) {
    auto tree = std::make_shared<Tree>();
    Reader reader(text, syntax);
    if (!reader.read(tree->root)) return std::nullopt;
    auto view = json::parse_value(reader.blanked());
    if (!view || !view->is_object()) return std::nullopt;
    return Document(std::string(text), syntax, std::move(tree), std::move(view->as_object()));
}

std::optional<PlainFault> plain_json_fault(std::string_view text) {
    Tree tree;
    Reader reader(text, Syntax::WithComments);
    if (reader.read(tree.root)) {
        auto view = json::parse_value(reader.blanked());
        if (view && view->is_object()) return reader.allowed();
    }
    auto plain = json::parse_value(text);
    return plain && !plain->is_object() ? PlainFault::NotAnObject : PlainFault::Syntax;
}

Document Document::make(const boost::json::object& root) {
    auto made = parse(json::to_text(root, true) + "\n", Syntax::Strict);
    return std::move(*made);
}

Expected<void, EditError> Document::keep(std::string next, const boost::json::object& expected) {
    auto again = parse(next, syntax_);
    if (!again || again->view_ != expected) return unexpected(EditError{EditError::Kind::Unverified, {}});
    *this = std::move(*again);
    return {};
}

Expected<void, EditError> Document::set(std::span<const std::string> keys, const boost::json::value& value) {
    if (keys.empty()) return unexpected(EditError{EditError::Kind::EmptyPath, {}});
    const boost::json::value v = normalised(value);
    const Layout layout(text_, tree_->root);
    const Node* at = &tree_->root;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
        const Member* m = find_member(*at, keys[i]);
        if (!m) {
            // The rest of the path goes in as one new member.
            boost::json::value nested = v;
            for (std::size_t k = keys.size() - 1; k > i; --k) {
                boost::json::object o;
                o[keys[k]] = std::move(nested);
                nested = std::move(o);
            }
            const Style style{layout.step(), layout.colon(*at), layout.newline()};
            return keep(with_member(text_, layout, style, *at, keys[i], nested), view_with(view_, keys, v));
        }
        if (m->value.kind != Node::Kind::Object) return unexpected(EditError{EditError::Kind::NotAnObject, keys[i]});
        at = &m->value;
    }
    const Style style{layout.step(), layout.colon(*at), layout.newline()};
    const Member* m = find_member(*at, keys.back());
    if (!m) return keep(with_member(text_, layout, style, *at, keys.back(), v), view_with(view_, keys, v));
    const boost::json::object after = view_with(view_, keys, v);
    if (after == view_) return {};
    return keep(with_value(text_, layout, style, *at, *m, v), after);
}

Expected<void, EditError> Document::remove(std::span<const std::string> keys) {
    if (keys.empty()) return {};
    const std::vector<const Node*> chain = object_chain(tree_->root, keys.first(keys.size() - 1));
    if (chain.size() < keys.size()) return {};
    // The highest object that the removal leaves empty goes instead.
    std::size_t level = keys.size() - 1;
    auto only = [&](std::size_t l) {
        return std::all_of(chain[l]->members.begin(), chain[l]->members.end(),
                           [&](const Member& m) { return m.key == keys[l]; });
    };
    while (level >= 1 && only(level)) --level;
    const std::span<const std::string> path = keys.first(level + 1);
    if (!find_member(*chain[level], keys[level])) return {};

    // One member at a time, each read again: a member given twice goes
    // wholly.
    Document work = *this;
    for (;;) {
        const std::vector<const Node*> now = object_chain(work.tree_->root, path.first(level));
        if (now.size() < level + 1) break;
        const Node& object = *now[level];
        const auto m = std::find_if(object.members.begin(), object.members.end(),
                                    [&](const Member& x) { return x.key == keys[level]; });
        if (m == object.members.end()) break;
        auto next = parse(without_member(work.text_, object, static_cast<std::size_t>(m - object.members.begin())),
                          syntax_);
        if (!next) return unexpected(EditError{EditError::Kind::Unverified, {}});
        work = std::move(*next);
    }
    return keep(work.text_, view_without(view_, keys));
}

}  // namespace strell_core::jsonc
