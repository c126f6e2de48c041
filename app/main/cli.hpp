#pragma once
// The command line this build understands: the global `--root <PATH>`, the
// hidden `run`, `setup` and `register` with their options, `--version` and
// `--help`. Other subcommands are recognised by name and refused with a
// clear error until they are built.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/registration/setup_args.hpp"

namespace tarnwick::main {

using SetupArgs = registration::SetupArgs;

// `register`'s options; keys may also come from the environment.
struct RegisterArgs {
    std::optional<std::string> registration_key;
    std::optional<std::string> fleet_key;
    std::optional<std::string> device_name;
    friend bool operator==(const RegisterArgs&, const RegisterArgs&) = default;
};

struct Cli {
    std::optional<std::filesystem::path> root;
    std::optional<std::string> command;       // absent: the desktop role
    std::vector<std::string> command_args;    // after the subcommand
    // Set for `setup` and `register`, whose options are read here.
    std::optional<SetupArgs> setup;
    std::optional<RegisterArgs> register_args;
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
