#pragma once
// The command line this build understands: the global `--root <PATH>`, the
// hidden `run`, `--version` and `--help`. Other subcommands are recognised
// by name and refused with a clear error until they are built.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::main {

struct Cli {
    std::optional<std::filesystem::path> root;
    std::optional<std::string> command;       // absent: the desktop role
    std::vector<std::string> command_args;    // after the subcommand
};

// What the parse ended in: a command line to run, or a text to print and the
// exit code to end with (help, version, parse errors).
struct CliOutcome {
    std::optional<Cli> cli;
    std::string text;
    bool to_stderr = false;
    int exit_code = 0;
};

CliOutcome parse_cli(const std::vector<std::string>& args);

inline constexpr const char* kProductName = "Tarnwick Strell";
inline constexpr const char* kCommandName = "tarnwick";

}  // namespace tarnwick::main
