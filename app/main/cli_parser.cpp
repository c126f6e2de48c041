/*
 * Matches a command line against a tree of command definitions and renders the help, version and
 * error texts that go with it. parse hands the words to a Matcher, which reads them once from left
 * to right and calls itself for a chosen subcommand, so the innermost command is checked first and
 * the top one last. The path from the top command down to the current one also decides which
 * global options apply and which usage line a text shows. Anything but a match comes back as an
 * Exit, with code 0 for requested help or version and 2 otherwise.
 */
#include "app/main/cli_parser.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/base/text.hpp"

namespace tarnwick::main::cli_parser {

namespace sc = strell_core;

ArgDef flag(std::string_view id, std::string_view long_name, std::string_view help) {
    ArgDef a;
    a.id = id;
    a.long_name = long_name;
    a.help = help;
    return a;
}

// Built on flag, so whatever flag sets reaches options and, through option, positionals as well.
ArgDef option(std::string_view id, std::string_view long_name, std::string_view value_name, ValueType type,
              std::string_view help) {
    ArgDef a = flag(id, long_name, help);
    a.value_name = value_name;
    a.takes = ArgDef::Takes::Value;
    a.type = type;
    return a;
}

// The empty long name goes with a value that takes no `--name`; match_level fills such arguments
// by their order in the definition, so reordering them changes what a command line means.
ArgDef positional(std::string_view id, std::string_view value_name, ValueType type, std::string_view help) {
    return option(id, {}, value_name, type, help);
}

CommandDef cmd(std::string_view name, std::string_view about) {
    CommandDef c;
    c.name = name;
    c.about = about;
    return c;
}

// Finds only arguments that take no value, since take_long puts just those in flags_. An option
// with a value is not found here even when it was given.
bool Matches::flag(std::string_view id) const { return std::find(flags_.begin(), flags_.end(), id) != flags_.end(); }

// The last part of the path: "/usr/bin/tarnwick" gives "tarnwick". A path ending in a slash, an
// empty one or one that isn't UTF-8 gives the fixed name, so usage lines have a printable program
// name.
std::string program_name(std::string_view argv0) {
    const auto slash = argv0.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
    if (name.empty() || !sc::text::is_valid_utf8(name)) return "tarnwick";
    return std::string(name);
}

namespace {

constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";

using Chain = std::vector<const CommandDef*>;

// How an argument is named in help and errors: `--json`, `--root <PATH>`,
// `--project [<PROJECT>]`, `<MODEL>` (required) or `[TOOL]`.
std::string shown(const ArgDef& a, bool as_required = false) {
    // as_required forces the angle brackets for the list of missing arguments, where an optional
    // `[TOOL]` that has become necessary must read `<TOOL>`.
    if (a.positional()) {
        const bool req = as_required || a.required;
        return std::string(req ? "<" : "[") + std::string(a.value_name) + (req ? ">" : "]");
    }
    std::string text = "--" + std::string(a.long_name);
    if (a.takes == ArgDef::Takes::Value) text += " <" + std::string(a.value_name) + ">";
    if (a.takes == ArgDef::Takes::ValueOrBare) text += " [<" + std::string(a.value_name) + ">]";
    return text;
}

// Whether an option of the command at `level` of the chain is taken by the
// command the chain ends in: its own, or a global one of a command above
// that reaches the child the chain went through.
bool reaches_end(const Chain& chain, std::size_t level, const ArgDef& a) {
    // Returning here for the last level also keeps chain[level + 1] below within bounds.
    if (level + 1 == chain.size()) return true;
    if (!a.global) return false;
    // An empty global_in means every child. Otherwise only the direct child on the path counts:
    // for top, models, set, an option of the top command is checked against "models", not "set".
    return a.global_in.empty() ||
           std::find(a.global_in.begin(), a.global_in.end(), chain[level + 1]->name) != a.global_in.end();
}

// The visible options a command accepts: its own, then the global ones of
// the commands above it, nearest first.
std::vector<const ArgDef*> visible_options(const Chain& chain) {
    std::vector<const ArgDef*> found;
    // Counts down with an unsigned index: the test comes before the decrement, so a chain of three
    // visits 2, 1, 0 and stops without wrapping round.
    for (std::size_t level = chain.size(); level-- > 0;)
        for (const ArgDef& a : chain[level]->args)
            if (!a.positional() && !a.hidden && reaches_end(chain, level, a)) found.push_back(&a);
    return found;
}

std::string command_path(std::string_view program, const Chain& chain) {
    std::string text(program);
    // Starts at 1 because the program's name as it was called stands in for the top definition's
    // name.
    for (std::size_t i = 1; i < chain.size(); ++i) text += " " + std::string(chain[i]->name);
    return text;
}

// `[OPTIONS]` depends on defined, visible options alone. The built-in help and version flags don't
// count, so a command with no others shows none.
std::string usage_line(std::string_view program, const Chain& chain) {
    const CommandDef& c = *chain.back();
    std::string text = "Usage: " + command_path(program, chain);
    if (!visible_options(chain).empty()) text += " [OPTIONS]";
    for (const ArgDef& a : c.args)
        if (a.positional() && !a.hidden) text += " " + shown(a);
    if (!c.children.empty()) text += c.child_required ? " <COMMAND>" : " [COMMAND]";
    return text;
}

// The common shape of all refusals: message, usage of the command the chain ends in, then the
// hint. Exit code 2 and standard error go with it, so the chain passed in decides which usage the
// user sees.
Exit error_of(std::string_view program, const Chain& chain, std::string_view message) {
    return Exit{"error: " + std::string(message) + "\n\n" + usage_line(program, chain) +
                    "\n\nFor more information, try '--help'.\n",
                true, 2};
}

struct Row {
    std::string left;
    std::string right;
};

// Below this many columns beside the names, a help text goes under its name.
constexpr std::size_t kFewestTextColumns = 24;
// Where a help text under its name starts.
constexpr std::size_t kTextUnderIndent = 10;

// `text` as lines of at most `columns`, each after `indent` blanks but the
// first, which follows what stands before it on its line.
std::string wrapped(std::string_view text, std::optional<unsigned> columns, std::size_t indent) {
    // Without a width, or with one the indent already uses up, the text stays as it is. The second
    // test also keeps the unsigned subtraction below from wrapping round to a huge width.
    if (!columns || *columns <= indent) return std::string(text);
    const std::vector<std::string> lines = wrap_words(text, *columns - indent);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += "\n" + std::string(indent, ' ');
        out += lines[i];
    }
    return out;
}

// Lays out one titled block in two columns, with the layout chosen once for the whole block. An
// empty block prints nothing, not even its title, so callers needn't check.
void add_section(std::string& out, std::string_view title, const std::vector<Row>& rows,
                 std::optional<unsigned> columns) {
    if (rows.empty()) return;
    std::size_t width = 0;
    for (const Row& r : rows) width = std::max(width, r.left.size());
    // Two blanks before the name and two after the longest one. With a longest name of 14 the
    // texts start at 18; on a 40-column terminal 18 + 24 = 42 is too much, so they go under the
    // names, while 42 columns still fit them beside.
    const std::size_t indent = 2 + width + 2;
    const bool under = columns && indent + kFewestTextColumns > *columns;
    out += "\n" + std::string(title) + ":\n";
    for (const Row& r : rows) {
        out += "  " + r.left;
        // Beside the name, the padding brings each text to the same column: with a width of 14, a
        // name of 6 gets 14 - 6 + 2 = 10 blanks, and 2 + 6 + 10 is the indent of 18 that wrapped
        // lines continue at.
        if (!r.right.empty())
            out += under ? "\n" + std::string(kTextUnderIndent, ' ') + wrapped(r.right, columns, kTextUnderIndent)
                         : std::string(width - r.left.size() + 2, ' ') + wrapped(r.right, columns, indent);
        out += "\n";
    }
}

std::string annotated_help(const ArgDef& a) {
    std::string text(a.help);
    // Adds the separating blank only when text stands before it, so an argument without a help
    // text doesn't start with one.
    const auto note = [&](const std::string& n) { text += (text.empty() ? "" : " ") + n; };
    if (a.default_value) note("[default: " + std::string(*a.default_value) + "]");
    if (!a.possible.empty()) {
        std::string list;
        for (auto w : a.possible) list += (list.empty() ? "" : ", ") + std::string(w);
        note("[possible values: " + list + "]");
    }
    return text;
}

std::string help_text(std::string_view program, const Chain& chain, std::optional<unsigned> columns) {
    const CommandDef& c = *chain.back();
    std::string out;
    if (!c.about.empty()) out += wrapped(c.about, columns, 0) + "\n\n";
    out += usage_line(program, chain) + "\n";

    std::vector<Row> commands;
    for (const CommandDef& child : c.children)
        if (!child.hidden) commands.push_back({std::string(child.name), std::string(child.about)});
    // `help` is no entry in children; match_level handles the word itself, so its row is added by
    // hand wherever there are children.
    if (!c.children.empty()) commands.push_back({"help", std::string(kHelpCommandAbout)});
    add_section(out, "Commands", commands, columns);

    std::vector<Row> arguments;
    for (const ArgDef& a : c.args)
        if (a.positional() && !a.hidden) arguments.push_back({shown(a), annotated_help(a)});
    add_section(out, "Arguments", arguments, columns);

    // The parser's own flags have one-letter forms, so the long-only options
    // line up after where those stand.
    std::vector<Row> options;
    for (const ArgDef* a : visible_options(chain)) options.push_back({"    " + shown(*a), annotated_help(*a)});
    options.push_back({"-h, --help", "Print help"});
    // Must keep the same condition as match_level, which accepts the version flags only at the top
    // command and only when it has a version.
    if (chain.size() == 1 && !c.version.empty()) options.push_back({"-V, --version", "Print version"});
    add_section(out, "Options", options, columns);
    return out;
}

std::string help_command_help(std::string_view program, const Chain& chain) {
    return std::string(kHelpCommandAbout) + "\n\nUsage: " + command_path(program, chain) +
           " help [COMMAND]...\n\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n";
}

// Decimal readings as the usual parsers word their refusals.
sc::Expected<std::uint32_t, std::string> read_u32(std::string_view text) {
    if (text.empty()) return sc::unexpected(std::string("cannot parse integer from empty string"));
    bool negative = false;
    std::string_view digits = text;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // from_chars stops quietly at the first character that isn't a digit and its end position is
    // ignored below, so this test is what refuses "12x". It also refuses a sign with nothing after
    // it.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return sc::unexpected(std::string("invalid digit found in string"));
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    (void)end;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    // On overflow from_chars leaves value at 0, so without the test of ec a number of twenty nines
    // would be accepted as 0.
    if (ec == std::errc::result_out_of_range ||
        value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return sc::unexpected(std::string(negative ? "number too small to fit in target type"
                                                   : "number too large to fit in target type"));
    if ((negative && value != 0) || value > kMax)
        return sc::unexpected((negative ? "-" : "") + std::to_string(value) + " is not in 0..=" + std::to_string(kMax));
    return static_cast<std::uint32_t>(value);
}

// Takes the whole 64-bit range. Only a leading plus is removed, so "-1" is refused as an invalid
// digit, not as out of range as in read_u32.
sc::Expected<std::uint64_t, std::string> read_u64(std::string_view text) {
    if (text.empty()) return sc::unexpected(std::string("cannot parse integer from empty string"));
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return sc::unexpected(std::string("invalid digit found in string"));
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    (void)end;
    if (ec == std::errc::result_out_of_range)
        return sc::unexpected(std::string("number too large to fit in target type"));
    return value;
}

}  // namespace

// One pass over the words, command by command down the chosen children.
class Matcher {
public:
    // An empty args is allowed: the program's name falls back to the fixed one and the matching
    // sees no words. The definitions are kept by pointer and must outlive the Matcher.
    Matcher(const CommandDef& top, std::span<const std::string> args, std::optional<unsigned> columns)
        : args_(args),
          program_(program_name(args.empty() ? std::string_view() : std::string_view(args[0]))),
          columns_(columns) {
        chain_.push_back(&top);
        levels_.push_back(&top_matches_);
    }

    // Starts at 1, past the program's path. The result is moved out at the end, so a Matcher
    // serves for one run.
    sc::Expected<Matches, Exit> run() {
        std::size_t i = 1;
        if (auto ended = match_level(i)) return sc::unexpected(std::move(*ended));
        return std::move(top_matches_);
    }

private:
    using Ended = std::optional<Exit>;

    Exit error(std::string_view message) const { return error_of(program_, chain_, message); }

    static bool utf8(std::string_view s) { return sc::text::is_valid_utf8(s); }

    // The argument a long name means here: the command's own, else a global
    // one of a command above; with the level whose matches keep its value.
    std::pair<const ArgDef*, Matches*> find_long(std::string_view name) const {
        // Goes from the innermost command outwards, so a command's own option hides a global one
        // of the same name above it.
        for (std::size_t level = chain_.size(); level-- > 0;) {
            for (const ArgDef& a : chain_[level]->args) {
                if (a.positional() || !reaches_end(chain_, level, a)) continue;
                if (a.long_name == name || std::find(a.aliases.begin(), a.aliases.end(), name) != a.aliases.end())
                    return {&a, levels_[level]};
            }
        }
        return {nullptr, nullptr};
    }

    // given_ holds what the user typed, in that order. Defaults are kept out of it, which the
    // rules in validate rely on.
    static bool was_given(const Matches& m, std::string_view id) {
        return std::find(m.given_.begin(), m.given_.end(), id) != m.given_.end();
    }

    // The one way a value gets in, whether typed, from a bare option or a default, so the same
    // checks apply to each. The owner may be a level above the current command when the option is
    // a global one.
    Ended store_value(const ArgDef& a, Matches& owner, std::string_view raw) {
        // Paths are exempt because a file name may be bytes that aren't UTF-8. For the other types
        // the check comes first, so refusals quote only valid text.
        if (a.type != ValueType::Path && !utf8(raw)) return error(kInvalidUtf8);
        if (!a.possible.empty() && std::find(a.possible.begin(), a.possible.end(), raw) == a.possible.end()) {
            std::string list;
            for (auto w : a.possible) list += (list.empty() ? "" : ", ") + std::string(w);
            return error("invalid value '" + std::string(raw) + "' for '" + shown(a) +
                         "'\n  [possible values: " + list + "]");
        }
        const auto refused = [&](const std::string& why) {
            return error("invalid value '" + std::string(raw) + "' for '" + shown(a) + "': " + why);
        };
        Value value;
        switch (a.type) {
            case ValueType::Text:
                value = std::string(raw);
                break;
            case ValueType::Path:
                // `--root=` is refused here, whereas a Text value may be empty unless its possible
                // values or its own rules say otherwise.
                if (raw.empty()) return error("a value is required for '" + shown(a) + "' but none was supplied");
                value = std::filesystem::path(std::string(raw));
                break;
            case ValueType::U32: {
                auto n = read_u32(raw);
                if (!n) return refused(n.error());
                value = *n;
                break;
            }
            case ValueType::U64: {
                auto n = read_u64(raw);
                if (!n) return refused(n.error());
                value = *n;
                break;
            }
            case ValueType::Custom: {
                auto v = a.reader(raw);
                if (!v) return refused(v.error());
                value = std::move(*v);
                break;
            }
        }
        owner.values_.emplace_back(a.id, std::move(value));
        owner.given_.push_back(a.id);
        return std::nullopt;
    }

    Ended take_long(const ArgDef& a, Matches& owner, std::optional<std::string_view> attached, std::size_t& i) {
        // The owner of a global option is the same record before and after the subcommand, so
        // giving it once on each side is refused as a repeat too.
        if (was_given(owner, a.id)) return error("the argument '" + shown(a) + "' cannot be used multiple times");
        if (a.takes == ArgDef::Takes::Nothing) {
            // A flag takes no value at all: `--json=true` is refused, and so is `--json=` with
            // nothing after the sign.
            if (attached) {
                if (!utf8(*attached)) return error(kInvalidUtf8);
                return error("unexpected value '" + std::string(*attached) + "' for '" + shown(a) +
                             "' found; no more were expected");
            }
            owner.flags_.push_back(a.id);
            owner.given_.push_back(a.id);
            return std::nullopt;
        }
        if (attached) return store_value(a, owner, *attached);
        // The caller has already moved i past the option's own word, so args_[i] is the word after
        // it. Taking it as the value must advance i, or it would be matched again as a word of its
        // own.
        const bool next_word = i < args_.size();
        if (a.takes == ArgDef::Takes::Value) {
            // A following option is never taken for a value; `--name=--x` passes one.
            if (!next_word || args_[i].starts_with("--"))
                return error("a value is required for '" + shown(a) + "' but none was supplied");
            return store_value(a, owner, args_[i++]);
        }
        // For an option that may stand bare, any word starting with a dash means no value, and any
        // other word is taken as one: in `--project claude`, claude becomes the project, not the
        // tool. The bare value is stored as given, so conflicts and repeats see it.
        if (next_word && !args_[i].starts_with("-")) return store_value(a, owner, args_[i++]);
        return store_value(a, owner, a.bare_value);
    }

    // `help [COMMAND]...`: the help of the command the names lead to.
    Ended help_command(std::size_t& i) {
        // Works on a copy, since chain_ must stay at the command where `help` was typed: errors
        // below show that command's usage.
        Chain target = chain_;
        while (i < args_.size()) {
            const std::string& w = args_[i++];
            if (!utf8(w)) return error(kInvalidUtf8);
            // `help` as the final word asks about the help command itself. Anywhere earlier it is
            // looked up like any other name.
            if (w == "help" && !target.back()->children.empty() && i == args_.size())
                return Exit{help_command_help(program_, target), false, 0};
            const CommandDef* found = nullptr;
            // Hidden commands are found as well, so their help can be asked for by name though no
            // list shows them.
            for (const CommandDef& c : target.back()->children)
                if (c.name == w) found = &c;
            if (!found) return error("unrecognized subcommand '" + w + "'");
            target.push_back(found);
        }
        return Exit{help_text(program_, target, columns_), false, 0};
    }

    // Checks one command's rules against its own record, conflicts before missing arguments.
    // Global options of commands above are not in this record; they are checked when those
    // commands' own turn comes.
    Ended validate(const CommandDef& def, Matches& m) const {
        const auto arg_of = [&](std::string_view id) -> const ArgDef& {
            for (const ArgDef& a : def.args)
                if (a.id == id) return a;
            return def.args.front();  // every id in a rule names an argument of its command
        };
        // Pairs run in typing order, so the error names the earlier option first. Looking both
        // ways means a conflict declared on just one of the two is enough.
        for (std::size_t x = 0; x < m.given_.size(); ++x) {
            for (std::size_t y = x + 1; y < m.given_.size(); ++y) {
                const ArgDef& a = arg_of(m.given_[x]);
                const ArgDef& b = arg_of(m.given_[y]);
                const auto names = [](const ArgDef& p, const ArgDef& q) {
                    return std::find(p.conflicts.begin(), p.conflicts.end(), q.id) != p.conflicts.end();
                };
                if (names(a, b) || names(b, a))
                    return error("the argument '" + shown(a) + "' cannot be used with '" + shown(b) + "'");
            }
        }
        std::vector<std::string> missing;
        // One argument can be asked for by several rules; the list shows it once.
        const auto add = [&](std::string text) {
            if (std::find(missing.begin(), missing.end(), text) == missing.end()) missing.push_back(std::move(text));
        };
        for (const ArgDef& a : def.args) {
            if (was_given(m, a.id)) continue;
            // With required_unless, any one of the named arguments lifts the demand: a tool that
            // lists `list` there is missing only when neither was typed. An empty list makes no
            // demand, so it must not be read as unexcused.
            bool excused = !a.required_unless.empty() && std::any_of(a.required_unless.begin(), a.required_unless.end(),
                                                                     [&](auto other) { return was_given(m, other); });
            if (a.required || (!a.required_unless.empty() && !excused)) add(shown(a, true));
        }
        for (const ArgDef& a : def.args) {
            if (!was_given(m, a.id)) continue;
            for (auto other : a.requires_args)
                if (!was_given(m, other)) add(shown(arg_of(other), true));
        }
        if (!missing.empty()) {
            std::string text = "the following required arguments were not provided:";
            for (const auto& line : missing) text += "\n  " + line;
            return error(text);
        }
        return std::nullopt;
    }

    // Matches the words from `i` on for the last command of the chain, then
    // its chosen child's, to the end of the line.
    Ended match_level(std::size_t& i) {
        // References to this command's definition and record are taken before a child is added, as
        // the ends of chain_ and levels_ move on with it.
        const CommandDef& def = *chain_.back();
        Matches& m = *levels_.back();
        bool only_positionals = false;
        // Tells a command given nothing at all from one given only options, which get different
        // answers when a subcommand is required.
        bool any_word = false;
        while (i < args_.size()) {
            const std::string& w = args_[i++];
            any_word = true;
            if (!only_positionals && w == "--") {
                only_positionals = true;
                continue;
            }
            if (!only_positionals && w.starts_with("--")) {
                // Only the first equals sign splits the word: `--model=a=b` gives the name "model"
                // and the value "a=b".
                const std::size_t eq = w.find('=');
                const std::string_view name =
                    std::string_view(w).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
                if (!utf8(name)) return error(kInvalidUtf8);
                // Help ends the matching at once: an error in an earlier word wins, and later
                // words are never looked at. With an equals sign attached it is treated as an
                // ordinary option name.
                if (eq == std::string::npos && name == "help") return Exit{help_text(program_, chain_, columns_), false, 0};
                if (eq == std::string::npos && name == "version" && chain_.size() == 1 && !def.version.empty())
                    return Exit{std::string(def.name) + " " + std::string(def.version) + "\n", false, 0};
                auto [arg, owner] = find_long(name);
                if (!arg) {
                    // The name has been checked, but the part after the equals sign has not, and
                    // the message quotes the whole word.
                    if (!utf8(w)) return error(kInvalidUtf8);
                    return error("unexpected argument '" + w + "' found");
                }
                std::optional<std::string_view> attached;
                if (eq != std::string::npos) attached = std::string_view(w).substr(eq + 1);
                if (auto ended = take_long(*arg, *owner, attached, i)) return ended;
                continue;
            }
            // A lone "-" is let through as an ordinary word. Since `-h` and `-V` are the only
            // short forms, a positional starting with a dash, such as "-5", has to follow `--`.
            if (!only_positionals && w.size() > 1 && w[0] == '-') {
                if (w == "-h") return Exit{help_text(program_, chain_, columns_), false, 0};
                if (w == "-V" && chain_.size() == 1 && !def.version.empty())
                    return Exit{std::string(def.name) + " " + std::string(def.version) + "\n", false, 0};
                if (!utf8(w)) return error(kInvalidUtf8);
                return error("unexpected argument '" + w + "' found");
            }
            // A command with children reads a plain word as a subcommand, never as a positional.
            // After `--` this branch is skipped, so no subcommand can be chosen there.
            if (!only_positionals && !def.children.empty()) {
                if (!utf8(w)) return error(kInvalidUtf8);
                if (w == "help") return help_command(i);
                const CommandDef* child = nullptr;
                for (const CommandDef& c : def.children)
                    if (c.name == w) child = &c;
                if (!child) return error("unrecognized subcommand '" + w + "'");
                m.child_name_ = child->name;
                m.child_ = std::make_unique<Matches>();
                chain_.push_back(child);
                // The child's record lives on the heap, owned by its parent's, so this pointer
                // stays good while levels_ grows.
                levels_.push_back(m.child_.get());
                // i is shared by reference and the child reads to the end of the line, which is
                // why this loop is left with break afterwards.
                if (auto ended = match_level(i)) return ended;
                // An option given before the child that the child doesn't
                // take is refused as it is after the child, with the same words.
                for (const ArgDef& a : def.args)
                    if (was_given(m, a.id) && !reaches_end(chain_, chain_.size() - 2, a))
                        return error("unexpected argument '--" + std::string(a.long_name) + "' found");
                // Must come after the check above, which needs the child at the end of the chain
                // both to see what reaches it and to show its usage. From here on, errors show
                // this command's usage again.
                chain_.pop_back();
                levels_.pop_back();
                break;
            }
            std::size_t taken = 0;
            for (const ArgDef& a : def.args)
                if (a.positional() && was_given(m, a.id)) ++taken;
            const ArgDef* slot = nullptr;
            // Positionals fill in order, so the number taken is the index of the next free one.
            // With two defined and one given, taken is 1: the first takes it to 0, the second
            // finds 0 and is the slot.
            for (const ArgDef& a : def.args)
                if (a.positional() && taken-- == 0) {
                    slot = &a;
                    break;
                }
            if (!slot) {
                if (!utf8(w)) return error(kInvalidUtf8);
                return error("unexpected argument '" + w + "' found");
            }
            if (auto ended = store_value(*slot, m, w)) return ended;
        }

        // Given no words at all, the full help is printed, but to standard error with code 2,
        // since nothing was run. With only options or `--` given, a short error names the choices.
        if (!def.children.empty() && m.child_name_.empty() && def.child_required) {
            if (!any_word) return Exit{help_text(program_, chain_, columns_), true, 2};
            std::string names;
            for (const CommandDef& c : def.children)
                if (!c.hidden) names += std::string(c.name) + ", ";
            return error("'" + command_path(program_, chain_) +
                         "' requires a subcommand but one was not provided\n  [subcommands: " + names + "help]");
        }
        // Runs after all words are read, so a typed value wins. Defaults pass the same checks as
        // typed ones, and a required argument stays required even if it has a default.
        for (const ArgDef& a : def.args) {
            if (!a.default_value || was_given(m, a.id)) continue;
            if (auto ended = store_value(a, m, *a.default_value)) return ended;
            m.given_.pop_back();  // a default is not something the user typed
        }
        return validate(def, m);
    }

    // A view of the caller's strings, which must live until run returns.
    std::span<const std::string> args_;
    std::string program_;
    std::optional<unsigned> columns_;
    Matches top_matches_;
    Chain chain_;
    // Grows and shrinks in step with chain_: levels_[k] is the record of chain_[k]. The first
    // entry points at top_matches_ in this same object, so a copied or moved Matcher would still
    // refer to the old one's record.
    std::vector<Matches*> levels_;
};

sc::Expected<Matches, Exit> parse(const CommandDef& top, std::span<const std::string> args,
                                  std::optional<unsigned> columns) {
    return Matcher(top, args, columns).run();
}

// Breaks at blanks only and drops runs of them. Lengths are counted in bytes, and a word longer
// than columns stays whole on a line of its own.
std::vector<std::string> wrap_words(std::string_view text, std::size_t columns) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = text.find_first_not_of(' ', at);
        if (start == std::string_view::npos) break;
        const std::size_t end = std::min(text.find(' ', start), text.size());
        const std::string_view word = text.substr(start, end - start);
        // The 1 is the joining blank: with 10 columns, "hello" and "world" need 5 + 1 + 5 = 11, so
        // "world" starts a new line.
        if (!line.empty() && line.size() + 1 + word.size() > columns) {
            lines.push_back(std::move(line));
            // A moved-from string holds unspecified contents, so it is cleared before being filled
            // again.
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
        at = end;
    }
    // Empty or all-blank text still gives one empty line, so the result is never empty.
    if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
    return lines;
}

// Gives a refusal made outside the matching the same shape as the parser's own. path names the
// subcommands below top; a name that isn't found is passed over, and the next is looked up in the
// same command.
Exit error_exit(const CommandDef& top, std::span<const std::string_view> path, std::string_view program,
                std::string_view message) {
    Chain chain{&top};
    for (auto name : path)
        for (const CommandDef& c : chain.back()->children)
            if (c.name == name) {
                chain.push_back(&c);
                break;
            }
    return error_of(program, chain, message);
}

}  // namespace tarnwick::main::cli_parser
