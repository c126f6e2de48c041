#pragma once
// The command line: the definition of everything `tarnwick` accepts (its
// subcommands, options, help texts and the rules between them), the parsed
// record a start works from, and the reading of one into the other.
//
// No subcommand is the desktop role, `run` the headless agent; every other
// subcommand goes to the command runner. `run`, `serve`,
// `finish-disconnects` and the global `--root` are accepted but left out of
// every help page.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/main/cli_parser.hpp"
#include "app/models/models_args.hpp"
#include "app/registration/setup_args.hpp"
#include "core/base/result.hpp"

namespace tarnwick::main {

using SetupArgs = registration::SetupArgs;

// `register`'s options; keys may also come from the environment.
struct RegisterArgs {
    std::optional<std::string> registration_key;
    std::optional<std::string> fleet_key;
    std::optional<std::string> device_name;
    friend bool operator==(const RegisterArgs&, const RegisterArgs&) = default;
};

// The chosen child of `models`, read by the models commands.
namespace models_child = models::models_child;
using models::ModelsSubcommand;

enum class ServiceSubcommand { Install, Uninstall, Start, Stop };

// One variant per subcommand, in the definition's order.
namespace command {
struct Run {
    friend bool operator==(const Run&, const Run&) = default;
};
using Setup = SetupArgs;
using Register = RegisterArgs;
struct Status {
    bool json = false;
    std::optional<std::filesystem::path> diagnostics = std::nullopt;
    friend bool operator==(const Status&, const Status&) = default;
};
struct Update {
    bool check = false;
    // Put back the program an update on trial replaced.
    bool roll_back = false;
    friend bool operator==(const Update&, const Update&) = default;
};
// The older form of `models serve` and `models stop`.
struct Serve {
    std::string model;
    bool stop = false;
    friend bool operator==(const Serve&, const Serve&) = default;
};
struct Models {
    bool json = false;
    std::optional<ModelsSubcommand> child = std::nullopt;  // none: plain `models`, which lists
    friend bool operator==(const Models&, const Models&) = default;
};
// Exactly one of `tool` (opencode, claude or codex) and `list` is given.
struct Connect {
    std::optional<std::string> tool = std::nullopt;
    bool list = false;
    std::optional<std::string> model = std::nullopt;
    std::optional<std::uint32_t> context = std::nullopt;
    std::optional<std::filesystem::path> project = std::nullopt;  // "." when given bare
    bool print = false;
    friend bool operator==(const Connect&, const Connect&) = default;
};
// Exactly one of `tool` and `all` is given; never `all` with `project`.
struct Disconnect {
    std::optional<std::string> tool = std::nullopt;
    bool all = false;
    std::optional<std::filesystem::path> project = std::nullopt;
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
};
struct FinishDisconnects {
    std::optional<std::uint32_t> after = std::nullopt;  // the quitting agent's process id
    friend bool operator==(const FinishDisconnects&, const FinishDisconnects&) = default;
};
struct Service {
    ServiceSubcommand child = ServiceSubcommand::Install;
    friend bool operator==(const Service&, const Service&) = default;
};
struct Reset {
    bool hard = false;
    bool artifacts = false;
    friend bool operator==(const Reset&, const Reset&) = default;
};
struct Uninstall {
    bool keep_registration = false;
    friend bool operator==(const Uninstall&, const Uninstall&) = default;
};
}  // namespace command

using CliCommand =
    std::variant<command::Run, command::Setup, command::Register, command::Status, command::Update, command::Serve,
                 command::Models, command::Connect, command::Disconnect, command::FinishDisconnects,
                 command::Service, command::Reset, command::Uninstall>;

// The subcommand's word: "status", "finish-disconnects".
std::string_view command_name(const CliCommand& command);

struct Cli {
    std::optional<std::filesystem::path> root = std::nullopt;  // the global `--root`
    std::optional<CliCommand> command = std::nullopt;         // none: the desktop role
    friend bool operator==(const Cli&, const Cli&) = default;
};

// What the parse ended in: a command line to run, or a text to print and the
// exit code to end with (help and version 0, every command-line error 2).
struct CliOutcome {
    std::optional<Cli> cli = std::nullopt;
    std::string text;
    bool to_stderr = false;
    int exit_code = 0;
};

// `args` as the operating system gave them, the program's path first. Reads
// nothing but its arguments. Help pages wrap at word boundaries to
// `columns`, the width of the terminal they go to; none: they don't wrap.
CliOutcome parse_cli(const std::vector<std::string>& args, std::optional<unsigned> columns = std::nullopt);

// The definition parse_cli works from.
cli_parser::CommandDef cli_definition();

// `models set --context`: 32768, 32K (or 32k), `auto` in any letter case,
// white space around allowed; 1K to 1024K. The refusal's text otherwise.
strell_core::Expected<ContextSize, std::string> parse_context_size(std::string_view text);

}  // namespace tarnwick::main
