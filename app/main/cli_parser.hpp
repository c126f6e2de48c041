#pragma once
// The command-line parser: a definition of nested commands with their
// arguments and rules, matched against the process's words, with the help,
// usage, version and error texts generated from the definition in the style
// of the usual generated command-line parsers:
//
//   error: the argument '--json' cannot be used multiple times
//
//   Usage: tarnwick status [OPTIONS]
//
//   For more information, try '--help'.
//
// Every option is a long one (`--name`, value after a blank or `=`); the
// parser adds `-h`/`--help` to every command, `-V`/`--version` to the top one
// and a `help` subcommand to every command with children. Matching takes no
// decision of the program's: it yields the values by argument id, and the
// program reads its record from them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/models/models_args.hpp"
#include "core/base/result.hpp"

namespace tarnwick::main {
using models::ContextSize;
using models::OnOff;
}  // namespace tarnwick::main

namespace tarnwick::main::cli_parser {

// A value as its argument's type reads it.
using Value = std::variant<std::string, std::filesystem::path, std::uint32_t, std::uint64_t, ContextSize, OnOff>;

// A reader of the program's own: the value, or the reason it is refused
// (shown after "invalid value '{}' for '{}': ").
using CustomReader = strell_core::Expected<Value, std::string> (*)(std::string_view text);

enum class ValueType : std::uint8_t {
    Text,    // any valid UTF-8, the empty text included
    Path,    // any bytes but none: the operating system's path as typed
    U32,     // decimal 0 to 4294967295
    U64,     // decimal, an optional `+`, digits only
    Custom,  // UTF-8 text given to the argument's reader
};

struct ArgDef {
    enum class Takes : std::uint8_t {
        Nothing,      // a flag
        Value,        // one value, after a blank or `=`
        ValueOrBare,  // one value after `=` or a blank, else `bare_value`
    };

    std::string_view id;
    std::string_view long_name;   // without the dashes; empty for a positional
    std::string_view value_name;  // the placeholder; empty for a flag
    std::string_view help;
    Takes takes = Takes::Nothing;
    ValueType type = ValueType::Text;
    CustomReader reader = nullptr;
    // The only words accepted, in the order help lists them.
    std::vector<std::string_view> possible;
    // Read as if typed when the argument is absent; it still counts as absent
    // for the rules.
    std::optional<std::string_view> default_value;
    std::string_view bare_value;
    bool required = false;
    bool global = false;  // also accepted by the command's children, after them
    // With `global`: the only children that take it (and show it in their
    // help); every child when empty.
    std::vector<std::string_view> global_in;
    bool hidden = false;
    std::vector<std::string_view> required_unless;  // required unless one of these is given
    std::vector<std::string_view> requires_args;
    std::vector<std::string_view> conflicts;
    std::vector<std::string_view> aliases;  // hidden second long names

    // Builders, for chains on a new argument: option(...).needs("wait").
    ArgDef&& require() && {
        required = true;
        return std::move(*this);
    }
    ArgDef&& required_unless_given(std::string_view other) && {
        required_unless.push_back(other);
        return std::move(*this);
    }
    ArgDef&& needs(std::string_view other) && {
        requires_args.push_back(other);
        return std::move(*this);
    }
    ArgDef&& conflicts_with(std::initializer_list<std::string_view> others) && {
        conflicts.insert(conflicts.end(), others.begin(), others.end());
        return std::move(*this);
    }
    ArgDef&& alias(std::string_view name) && {
        aliases.push_back(name);
        return std::move(*this);
    }
    ArgDef&& one_of(std::initializer_list<std::string_view> words) && {
        possible = words;
        return std::move(*this);
    }
    ArgDef&& defaults_to(std::string_view text) && {
        default_value = text;
        return std::move(*this);
    }
    ArgDef&& or_bare(std::string_view text) && {
        takes = Takes::ValueOrBare;
        bare_value = text;
        return std::move(*this);
    }
    ArgDef&& read_with(CustomReader r) && {
        type = ValueType::Custom;
        reader = r;
        return std::move(*this);
    }
    ArgDef&& make_global() && {
        global = true;
        return std::move(*this);
    }
    ArgDef&& make_global_in(std::initializer_list<std::string_view> children) && {
        global = true;
        global_in = children;
        return std::move(*this);
    }
    ArgDef&& hide() && {
        hidden = true;
        return std::move(*this);
    }

    bool positional() const { return long_name.empty(); }
};

ArgDef flag(std::string_view id, std::string_view long_name, std::string_view help = {});
ArgDef option(std::string_view id, std::string_view long_name, std::string_view value_name, ValueType type,
              std::string_view help = {});
ArgDef positional(std::string_view id, std::string_view value_name, ValueType type, std::string_view help = {});

struct CommandDef {
    std::string_view name;
    std::string_view about;
    std::string_view version;  // the top command's only
    bool hidden = false;
    // Can't be used without one of its children; given with no further words
    // it shows its own help as an error.
    bool child_required = false;
    std::vector<ArgDef> args;
    std::vector<CommandDef> children;

    // Builders: on a command being built (top.child(...)), or in a chain on a
    // new one (cmd("status").arg(...)); every part is moved, never copied.
    CommandDef& arg(ArgDef a) & {
        args.push_back(std::move(a));
        return *this;
    }
    CommandDef& child(CommandDef c) & {
        children.push_back(std::move(c));
        return *this;
    }
    CommandDef&& arg(ArgDef a) && { return std::move(arg(std::move(a))); }
    CommandDef&& child(CommandDef c) && { return std::move(child(std::move(c))); }
    CommandDef&& hide() && {
        hidden = true;
        return std::move(*this);
    }
    CommandDef&& needs_child() && {
        child_required = true;
        return std::move(*this);
    }
};

CommandDef cmd(std::string_view name, std::string_view about = {});

// What one command's words gave, by argument id; the chosen child's below.
class Matches {
public:
    bool flag(std::string_view id) const;
    // The value, moved out; nothing when absent. The type must be the one the
    // argument's type reads (anything else is a programming error).
    template <class T>
    std::optional<T> take(std::string_view id) {
        for (auto& [key, value] : values_)
            if (key == id) return std::move(std::get<T>(value));
        return std::nullopt;
    }
    // The chosen child's name and its matches; empty and null when none.
    std::string_view child_name() const { return child_name_; }
    Matches* child() { return child_.get(); }

private:
    friend class Matcher;
    std::vector<std::pair<std::string_view, Value>> values_;
    std::vector<std::string_view> flags_;
    std::vector<std::string_view> given_;  // ids in the order they were typed
    std::string_view child_name_;
    std::unique_ptr<Matches> child_;
};

// How the process ends instead of running: a text for one of the two streams
// and the exit code (0 after help and version, 2 after an error).
struct Exit {
    std::string text;
    bool to_stderr = false;
    int code = 0;
};

// Matches `args` (the program's path first, then its words as the operating
// system gave them) against the definition `top`. Help pages are wrapped at
// word boundaries to `columns` (the terminal's width), none: not at all.
strell_core::Expected<Matches, Exit> parse(const CommandDef& top, std::span<const std::string> args,
                                           std::optional<unsigned> columns = std::nullopt);

// `text` in lines of at most `columns` columns, broken between words; a word
// longer than a line stands alone on one.
std::vector<std::string> wrap_words(std::string_view text, std::size_t columns);

// The error exit for `message` raised about the command reached by `path`
// (the children's names below `top`), with that command's usage line.
Exit error_exit(const CommandDef& top, std::span<const std::string_view> path, std::string_view program,
                std::string_view message);

// The name usage lines show for the program started as `argv0`: its last
// path component.
std::string program_name(std::string_view argv0);

}  // namespace tarnwick::main::cli_parser
