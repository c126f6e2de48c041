#include "app/main/cli.hpp"

#include <array>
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

CliOutcome error(std::string text) {
    return CliOutcome{std::nullopt, "error: " + text + "\n\nFor more information, try '--help'.\n", true, 2};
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
    return CliOutcome{std::move(cli), {}, false, 0};
}

}  // namespace tarnwick::main
