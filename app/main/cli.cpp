#include "app/main/cli.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

namespace tarnwick::main {

namespace {

constexpr std::array<std::string_view, 13> kKnownCommands{
    "setup", "register", "status", "update", "serve", "models", "connect",
    "disconnect", "finish-disconnects", "service", "reset", "uninstall", "run"};

std::string help_text() {
    return std::string(kProductName) +
           " device agent\n\n"
           "Usage: tarnwick [--root <PATH>] [COMMAND]\n\n"
           "Options:\n"
           "  --root <PATH>  Use this folder as the data root\n"
           "  -h, --help     Print help\n"
           "  -V, --version  Print version\n";
}

CliOutcome error(std::string text, std::string_view usage = "Usage: tarnwick [--root <PATH>] [COMMAND]") {
    return CliOutcome{std::nullopt,
                      "error: " + text + "\n\n" + std::string(usage) + "\n\nFor more information, try '--help'.\n",
                      true, 2};
}

// One value option of a subcommand: its long name, the placeholder shown for
// its value, a hidden second name, its help line, and where its value goes.
template <class Args>
struct OptionSpec {
    std::string_view name;
    std::string_view value_name;
    std::string_view alias;
    std::string_view help;
    std::optional<std::string> Args::*field;
};

// `a` needs `b` given too; `a` and `b` are not given together.
struct Requires {
    std::string_view a, b;
};
struct Conflicts {
    std::string_view a, b;
};

template <class Args>
struct CommandSpec {
    std::string_view name;
    std::string_view about;
    std::span<const OptionSpec<Args>> options;
    std::span<const Requires> requires_rules;
    std::span<const Conflicts> conflicts_rules;
};

constexpr OptionSpec<SetupArgs> kSetupOptions[] = {
    {"registration-key", "KEY", "", "Register a new device with this registration key (device-flow OAuth)",
     &SetupArgs::registration_key},
    {"token", "JWT", "", "Skip the device flow by supplying a user JWT directly", &SetupArgs::token},
    {"device-id", "ID", "", "Re-activate this existing device id (recovery; requires --registration-key)",
     &SetupArgs::device_id},
    {"fleet-key", "KEY", "", "Headless fleet enrollment: the key itself or file:<path>", &SetupArgs::fleet_key},
    {"device-name", "NAME", "name", "Device name shown in Control (defaults to the hostname)",
     &SetupArgs::device_name},
};
constexpr Requires kSetupRequires[] = {{"token", "registration-key"}, {"device-id", "registration-key"}};
constexpr Conflicts kSetupConflicts[] = {
    {"device-id", "token"}, {"fleet-key", "registration-key"}, {"fleet-key", "token"}, {"fleet-key", "device-id"}};
constexpr CommandSpec<SetupArgs> kSetupCommand{"setup", "Onboard this device with Control", kSetupOptions,
                                               kSetupRequires, kSetupConflicts};

constexpr OptionSpec<RegisterArgs> kRegisterOptions[] = {
    {"registration-key", "KEY", "", "Single-device registration key (or set TARNWICK_REGISTRATION_KEY)",
     &RegisterArgs::registration_key},
    {"fleet-key", "KEY", "", "Org fleet key, or file:<path> (or set TARNWICK_FLEET_KEY)", &RegisterArgs::fleet_key},
    {"device-name", "NAME", "name", "Device name shown in Control (defaults to the hostname)",
     &RegisterArgs::device_name},
};
constexpr Conflicts kRegisterConflicts[] = {{"fleet-key", "registration-key"}};
constexpr CommandSpec<RegisterArgs> kRegisterCommand{
    "register",
    "Register this device headlessly with a key (non-interactive). Optionally with env TARNWICK_REGISTRATION_KEY / "
    "TARNWICK_FLEET_KEY",
    kRegisterOptions, {}, kRegisterConflicts};

template <class Args>
const OptionSpec<Args>& option_named(const CommandSpec<Args>& spec, std::string_view name) {
    for (const auto& o : spec.options)
        if (o.name == name) return o;
    return spec.options.front();
}

template <class Args>
std::string shown(const CommandSpec<Args>& spec, std::string_view name) {
    const auto& o = option_named(spec, name);
    return "--" + std::string(o.name) + " <" + std::string(o.value_name) + ">";
}

template <class Args>
std::string usage_of(const CommandSpec<Args>& spec) {
    return "Usage: tarnwick " + std::string(spec.name) + " [OPTIONS]";
}

template <class Args>
std::string command_help(const CommandSpec<Args>& spec) {
    std::string text = std::string(spec.about) + "\n\n" + usage_of(spec) + "\n\nOptions:\n";
    std::size_t width = 0;
    for (const auto& o : spec.options) width = std::max(width, shown(spec, o.name).size());
    for (const auto& o : spec.options) {
        const std::string left = shown(spec, o.name);
        text += "  " + left + std::string(width - left.size() + 2, ' ') + std::string(o.help) + "\n";
    }
    text += "  -h, --help" + std::string(width > 8 ? width - 8 : 2, ' ') + "Print help\n";
    return text;
}

// Reads a subcommand's options. `--root` may stand among them, as it may
// anywhere on the line.
template <class Args>
CliOutcome parse_options(const CommandSpec<Args>& spec, Cli& cli, Args& out) {
    const std::vector<std::string>& words = cli.command_args;
    const std::string usage = usage_of(spec);
    std::vector<std::string_view> given;
    auto is_given = [&](std::string_view name) { return std::find(given.begin(), given.end(), name) != given.end(); };
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--help" || w == "-h") return CliOutcome{std::nullopt, command_help(spec), false, 0};
        if (w.rfind("--", 0) != 0) return error("unexpected argument '" + w + "' found", usage);
        const std::size_t eq = w.find('=');
        const std::string_view typed = std::string_view(w).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        std::optional<std::string> value;
        if (eq != std::string::npos) value = w.substr(eq + 1);
        if (typed == "root") {
            if (!value && i + 1 < words.size()) value = words[++i];
            if (!value || value->empty())
                return error("a value is required for '--root <PATH>' but none was supplied", usage);
            cli.root = *value;
            continue;
        }
        const OptionSpec<Args>* option = nullptr;
        for (const auto& o : spec.options)
            if (o.name == typed || (!o.alias.empty() && o.alias == typed)) option = &o;
        if (!option) return error("unexpected argument '" + w + "' found", usage);
        const std::string label = shown(spec, option->name);
        if (!value && i + 1 < words.size() && words[i + 1].rfind("--", 0) != 0) value = words[++i];
        if (!value) return error("a value is required for '" + label + "' but none was supplied", usage);
        if (is_given(option->name)) return error("the argument '" + label + "' cannot be used multiple times", usage);
        given.push_back(option->name);
        out.*(option->field) = std::move(*value);
    }
    for (const Conflicts& c : spec.conflicts_rules) {
        if (is_given(c.a) && is_given(c.b))
            return error("the argument '" + shown(spec, c.a) + "' cannot be used with '" + shown(spec, c.b) + "'",
                         usage);
    }
    for (const Requires& r : spec.requires_rules) {
        if (is_given(r.a) && !is_given(r.b))
            return error("the following required arguments were not provided:\n  " + shown(spec, r.b), usage);
    }
    return CliOutcome{};
}

}  // namespace

CliOutcome parse_cli(const std::vector<std::string>& args) {
    Cli cli;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (cli.command) {
            cli.command_args.push_back(a);
            continue;
        }
        if (a == "--help" || a == "-h") return CliOutcome{std::nullopt, help_text(), false, 0};
        if (a == "--version" || a == "-V") {
            return CliOutcome{std::nullopt, std::string(kCommandName) + " " + STRELL_VERSION + "\n", false, 0};
        }
        if (a == "--root" || a.rfind("--root=", 0) == 0) {
            std::string value;
            if (a == "--root") {
                if (i + 1 >= args.size()) return error("a value is required for '--root <PATH>' but none was supplied");
                value = args[++i];
            } else {
                value = a.substr(7);
            }
            if (value.empty()) return error("a value is required for '--root <PATH>' but none was supplied");
            cli.root = value;
            continue;
        }
        if (!a.empty() && a[0] == '-') return error("unexpected argument '" + a + "' found");
        bool known = false;
        for (auto c : kKnownCommands) known = known || c == a;
        if (!known) return error("unrecognized subcommand '" + a + "'");
        cli.command = a;
    }
    if (cli.command == "setup") {
        SetupArgs setup;
        CliOutcome refused = parse_options(kSetupCommand, cli, setup);
        if (!refused.text.empty()) return refused;
        cli.setup = std::move(setup);
    } else if (cli.command == "register") {
        RegisterArgs options;
        CliOutcome refused = parse_options(kRegisterCommand, cli, options);
        if (!refused.text.empty()) return refused;
        cli.register_args = std::move(options);
    }
    return CliOutcome{std::move(cli), {}, false, 0};
}

}  // namespace tarnwick::main
