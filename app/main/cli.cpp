/*
 * Turns the command line into a typed Cli record, or into the text, stream and exit code to end
 * with. cli_definition describes the commands and their rules, the parser checks the arguments
 * against it, and read_command with read_models_subcommand moves the matched values into one
 * CliCommand. Definition and readers are tied together only by the id strings and value types, so
 * a change to one needs the same change in the other. Nothing here carries a command out.
 */
#include "app/main/cli.hpp"

#include <array>
#include <limits>

#include "core/state/model_settings.hpp"
#include "core/base/text.hpp"

namespace tarnwick::main {

namespace sc = strell_core;
using namespace cli_parser;

namespace {

constexpr std::string_view kModelHelp = "The model's name, serving alias or pipeline id";

// Wraps the size as a Value, so that the reader of `models set` can take it back as a ContextSize;
// the error text passes through unchanged.
sc::Expected<Value, std::string> read_context_size(std::string_view text) {
    auto size = parse_context_size(text);
    if (!size) return sc::unexpected(std::move(size.error()));
    return Value(*size);
}

sc::Expected<Value, std::string> read_on_off(std::string_view text) {
    return Value(text == "on" ? OnOff::On : OnOff::Off);  // only `on` and `off` reach it
}

// Shared by the commands that need a model. Its id "model" is the one required_value asks for when
// the record is read.
ArgDef model_arg(std::string_view help) { return positional("model", "MODEL", ValueType::Text, help).require(); }

// read_on_off takes whatever isn't "on" as Off, so the list of allowed words has to stay beside
// it: without the list, a mistyped word would switch the setting off.
ArgDef on_off(std::string_view id, std::string_view long_name, std::string_view value_name, std::string_view help) {
    return option(id, long_name, value_name, ValueType::Custom, help).read_with(read_on_off).one_of({"on", "off"});
}

// The seven children of `models`, in the order help lists them.
void add_models_subcommands(CommandDef& models) {
    // These words are compared again in read_models_subcommand; a child added here needs a branch
    // there, or it ends in an error though it parsed.
    models.child(cmd("list", "The models on this device (the same as plain `models`)"));
    models.child(cmd("available", "What Control offers this device"));
    models.child(cmd("deploy", "Ask Control to deploy a model to this device")
                     .arg(model_arg("The model's name or id, as `models available` lists it"))
                     .arg(flag("wait", "wait", "Wait and show progress until the model is installed")));
    // The default gives `models serve m` a timeout of 600 even without --wait, and the reader
    // relies on it: it asks for the timeout whether or not waiting was chosen.
    models.child(cmd("serve", "Start serving a model on this device")
                     .arg(model_arg(kModelHelp))
                     .arg(flag("wait", "wait",
                               "Wait until the model is loaded and answering, loading it now if it isn't kept loaded"))
                     .arg(option("timeout", "timeout", "SECS", ValueType::U64,
                                 "With --wait, how long to wait for it, in seconds")
                              .needs("wait")
                              .defaults_to("600")));
    models.child(cmd("stop", "Stop serving a model on this device").arg(model_arg(kModelHelp)));
    models.child(
        cmd("remove", "Remove a model from this device (stopped first if it's serving)").arg(model_arg(kModelHelp)));
    // The three settings are optional and have no default, so that one left out can be told from
    // one that was given.
    models.child(cmd("set", "Change a language model's settings on this device; they replace Control's")
                     .arg(model_arg(kModelHelp))
                     .arg(option("context", "context", "CONTEXT", ValueType::Custom,
                                 "Context size in tokens (32768 or 32K), or `auto` to leave it to Control or Strell")
                              .read_with(read_context_size))
                     .arg(on_off("fit_more_context", "fit-more-context", "FIT_MORE_CONTEXT",
                                 "Keep the context cache at 8 bits, so about twice the context fits"))
                     .arg(on_off("keep_loaded", "keep-loaded", "KEEP_LOADED",
                                 "Keep the model loaded instead of unloading it after a spell without requests")));
}

// One list for `connect` and `disconnect`, so an app that can be connected can be named to undo
// it. Whether the argument may be left out is decided where it is used.
ArgDef tool_arg() { return positional("tool", "TOOL", ValueType::Text).one_of({"opencode", "claude", "codex"}); }

// `setup` and `register` both take this option, with the same id, wording and alias.
ArgDef device_name_arg() {
    return option("device_name", "device-name", "NAME", ValueType::Text,
                  "Device name shown in Control (defaults to the hostname)")
        .alias("name");
}

// Reading the record out of the matches. The parser has already enforced
// what the definition says, so a failure here means the two disagree; it is
// still reported as a command-line error.
struct ReadingError {
    // Words from below the program's name, such as {"models", "serve"}; empty stands for the
    // program itself. They are views, so the error has to be formatted while the matches they may
    // point into are alive, as parse_cli does.
    std::vector<std::string_view> path;  // the command concerned
    std::string message;
};

// T must be the type the definition stores under `id`, such as std::uint64_t for the U64 timeout.
// The path is used only on failure, to name the command whose usage goes with the message.
template <class T>
sc::Expected<T, ReadingError> required_value(Matches& m, std::string_view id, std::vector<std::string_view> path) {
    if (auto v = m.take<T>(id)) return std::move(*v);
    return sc::unexpected(
        ReadingError{std::move(path), "the following required argument was not provided: " + std::string(id)});
}

// The path names the command that lacks the child, not a child: {"models"} or {"service"}.
ReadingError missing_subcommand(std::vector<std::string_view> path) {
    return {std::move(path), "a subcommand is required but one was not provided"};
}

// The unknown word goes into the message and its parent into the path, because the definition has
// no entry for that word to take a usage line from.
ReadingError unrecognized(std::vector<std::string_view> path, std::string_view name) {
    return {std::move(path), "the subcommand '" + std::string(name) + "' wasn't recognized"};
}

// A child's matches and its name come as a pair from the same parent. The null test stands ahead
// of the first use of `m`.
sc::Expected<ModelsSubcommand, ReadingError> read_models_subcommand(Matches* m, std::string_view name) {
    const std::vector<std::string_view> path{"models", name};
    if (!m) return sc::unexpected(missing_subcommand({"models"}));
    // The two listings return before the model is asked for, since their definitions have no such
    // argument.
    if (name == "list") return ModelsSubcommand(models_child::List{});
    if (name == "available") return ModelsSubcommand(models_child::Available{});
    // The remaining children all require a model, so it is read once here. Each branch that moves
    // it returns, so it is never used after the move.
    auto model = required_value<std::string>(*m, "model", path);
    if (!model) return sc::unexpected(std::move(model.error()));
    if (name == "deploy") return ModelsSubcommand(models_child::Deploy{std::move(*model), m->flag("wait")});
    if (name == "serve") {
        auto timeout = required_value<std::uint64_t>(*m, "timeout", path);
        if (!timeout) return sc::unexpected(std::move(timeout.error()));
        return ModelsSubcommand(models_child::Serve{std::move(*model), m->flag("wait"), *timeout});
    }
    if (name == "stop") return ModelsSubcommand(models_child::Stop{std::move(*model)});
    if (name == "remove") return ModelsSubcommand(models_child::Remove{std::move(*model)});
    // The settings are passed on as taken, possibly empty. A context left out stays empty, while
    // `auto` arrives as a ContextSize without a number, so the two remain distinct.
    if (name == "set")
        return ModelsSubcommand(models_child::Set{std::move(*model), m->take<ContextSize>("context"),
                                                  m->take<OnOff>("fit_more_context"), m->take<OnOff>("keep_loaded")});
    return sc::unexpected(unrecognized({"models"}, name));
}

// `sub` is dereferenced at once and must not be null; parse_cli calls this only after finding a
// child name. The words compared are those of the top-level commands in cli_definition.
sc::Expected<CliCommand, ReadingError> read_command(std::string_view name, Matches* sub) {
    const std::vector<std::string_view> path{name};
    Matches& m = *sub;
    using command::Run;
    if (name == "run") return CliCommand(Run{});
    // The record is filled by position, not by name. Four of these five values are plain text
    // options next to each other, so two swapped lines would still compile and put a key in the
    // wrong field.
    if (name == "setup")
        return CliCommand(SetupArgs{m.take<std::string>("registration_key"), m.take<std::string>("token"),
                                    m.take<std::string>("device_id"), m.take<std::string>("fleet_key"),
                                    m.take<std::string>("device_name")});
    if (name == "register")
        return CliCommand(RegisterArgs{m.take<std::string>("registration_key"), m.take<std::string>("fleet_key"),
                                       m.take<std::string>("device_name")});
    if (name == "status")
        return CliCommand(command::Status{m.flag("json"), m.take<std::filesystem::path>("diagnostics")});
    if (name == "update") return CliCommand(command::Update{m.flag("check"), m.flag("roll_back")});
    // The older form of `models serve` and `models stop`: one command, with the flag telling the
    // direction.
    if (name == "serve") {
        auto model = required_value<std::string>(m, "model", path);
        if (!model) return sc::unexpected(std::move(model.error()));
        return CliCommand(command::Serve{std::move(*model), m.flag("stop")});
    }
    if (name == "models") {
        // `child` starts empty and stays so for plain `models`, which is valid on its own; unlike
        // `service`, it doesn't demand a child.
        command::Models models{m.flag("json"), std::nullopt};
        if (!m.child_name().empty()) {
            auto child = read_models_subcommand(m.child(), m.child_name());
            if (!child) return sc::unexpected(std::move(child.error()));
            models.child = std::move(*child);
        }
        return CliCommand(std::move(models));
    }
    if (name == "connect")
        return CliCommand(command::Connect{m.take<std::string>("tool"), m.flag("list"), m.take<std::string>("model"),
                                           m.take<std::uint32_t>("context"), m.take<std::filesystem::path>("project"),
                                           m.flag("print")});
    if (name == "disconnect")
        return CliCommand(
            command::Disconnect{m.take<std::string>("tool"), m.flag("all"), m.take<std::filesystem::path>("project")});
    if (name == "finish-disconnects") return CliCommand(command::FinishDisconnects{m.take<std::uint32_t>("after")});
    if (name == "service") {
        // The words must match the children given to `service` in cli_definition. A table serves
        // here because these children take no arguments and differ only in the enumerator.
        constexpr std::array<std::pair<std::string_view, ServiceSubcommand>, 4> kChildren{{
            {"install", ServiceSubcommand::Install},
            {"uninstall", ServiceSubcommand::Uninstall},
            {"start", ServiceSubcommand::Start},
            {"stop", ServiceSubcommand::Stop},
        }};
        if (m.child_name().empty()) return sc::unexpected(missing_subcommand(path));
        for (const auto& [word, child] : kChildren)
            if (word == m.child_name()) return CliCommand(command::Service{child});
        return sc::unexpected(unrecognized(path, m.child_name()));
    }
    if (name == "reset") return CliCommand(command::Reset{m.flag("hard"), m.flag("artifacts")});
    if (name == "uninstall") return CliCommand(command::Uninstall{m.flag("keep_registration")});
    // Reached only by a command that is defined but has no branch above; the empty path makes the
    // error refer to the program as a whole.
    return sc::unexpected(unrecognized({}, name));
}

}  // namespace

// In an option the first string is the id the readers use and the second the word typed after
// `--`: "roll_back" and `--roll-back`. Renaming the first breaks read_command without a compile
// error; renaming the second changes what users type.
CommandDef cli_definition() {
    CommandDef top = cmd("tarnwick");
    top.child(cmd("run",
                  "Run the agent (service entry point). Hidden: the background service runs it, and a copy "
                  "started by hand beside it is refused")
                  .hide());
    // The rules leave two separate ways in: a registration key, alone or with either a token or a
    // device id but not both, or a fleet key without any of those three. The device name goes with
    // either way.
    top.child(cmd("setup", "Onboard this device with Control")
                  .arg(option("registration_key", "registration-key", "KEY", ValueType::Text,
                              "Register a new device with this registration key (device-flow OAuth)"))
                  .arg(option("token", "token", "JWT", ValueType::Text,
                              "Skip the device flow by supplying a user JWT directly")
                           .needs("registration_key"))
                  .arg(option("device_id", "device-id", "ID", ValueType::Text,
                              "Re-activate this existing device id (recovery; requires --registration-key)")
                           .needs("registration_key")
                           .conflicts_with({"token"}))
                  .arg(option("fleet_key", "fleet-key", "KEY", ValueType::Text,
                              "Headless fleet enrollment: the key itself or file:<path>")
                           .conflicts_with({"registration_key", "token", "device_id"}))
                  .arg(device_name_arg()));
    // Neither key is required here, because either may come from the environment instead. This
    // definition can't see that, so a command line without a key parses.
    top.child(cmd("register",
                  "Register this device headlessly with a key (non-interactive). Optionally with env "
                  "TARNWICK_REGISTRATION_KEY / TARNWICK_FLEET_KEY")
                  .arg(option("registration_key", "registration-key", "KEY", ValueType::Text,
                              "Single-device registration key (or set TARNWICK_REGISTRATION_KEY)"))
                  .arg(option("fleet_key", "fleet-key", "KEY", ValueType::Text,
                              "Org fleet key, or file:<path> (or set TARNWICK_FLEET_KEY)")
                           .conflicts_with({"registration_key"}))
                  .arg(device_name_arg()));
    top.child(cmd("status", "Show agent status")
                  .arg(flag("json", "json"))
                  .arg(option("diagnostics", "diagnostics", "PATH", ValueType::Path,
                              "Write a diagnostics file for support (status, recent problems, log tails) to PATH")));
    // Checking changes nothing and rolling back does, so the two flags exclude each other; with
    // neither, the update is applied.
    top.child(cmd("update", "Apply an available update now (the daemon restarts itself)")
                  .arg(flag("check", "check", "Only check for a newer version, do not apply"))
                  .arg(flag("roll_back", "roll-back",
                            "Put back the version that an update not yet confirmed replaced, and start it")
                           .conflicts_with({"check"})));
    top.child(
        cmd("serve", "Start or stop serving a model; kept for scripts, `models serve` and `models stop` replace it")
            .hide()
            .arg(positional("model", "MODEL", ValueType::Text, kModelHelp).require())
            .arg(flag("stop", "stop", "Stop serving instead of starting")));
    CommandDef models =
        cmd("models", "List this device's models, browse what Control offers, deploy, serve, stop or remove one");
    add_models_subcommands(models);
    // Only the listings print JSON, so only they show and take it.
    models.arg(flag("json", "json", "Print JSON, for scripts").make_global_in({"list", "available"}));
    top.child(std::move(models));
    // Needs exactly one of a tool and --list: the tool is required unless --list is given, and
    // --list refuses a tool. --context is a plain U32 here and doesn't go through
    // parse_context_size, which is what understands `32K` and `auto`. A bare --project stands for
    // the current folder.
    top.child(cmd("connect", "Point an app at this device's models")
                  .arg(tool_arg().required_unless_given("list"))
                  .arg(flag("list", "list", "List the connected apps instead")
                           .conflicts_with({"tool", "model", "context", "project", "print"}))
                  .arg(option("model", "model", "MODEL", ValueType::Text,
                              "Model to select by default (a serving alias; defaults to the best serving one)"))
                  .arg(option("context", "context", "CONTEXT", ValueType::U32,
                              "Context size to tell the tool (defaults to each model's)"))
                  .arg(option("project", "project", "PROJECT", ValueType::Path,
                              "Use the project config in this folder instead of the app's user-wide one")
                           .or_bare("."))
                  .arg(flag("print", "print", "Print the config instead of writing it")));
    // --all covers every app and folder, so it can't be narrowed by a tool or a project; without
    // it a tool is required.
    top.child(cmd("disconnect", "Undo `connect` for an app")
                  .arg(tool_arg().required_unless_given("all"))
                  .arg(flag("all", "all", "Undo every connection, for every app").conflicts_with({"tool", "project"}))
                  .arg(option("project", "project", "PROJECT", ValueType::Path,
                              "The project folder given to `connect --project`")
                           .or_bare(".")));
    // --after may be left out: run_finish_disconnects then waits for no process and goes straight
    // to its rounds.
    top.child(cmd("finish-disconnects",
                  "Put apps back once they close, after Strell has quit. Hidden: Strell starts it as it quits")
                  .hide()
                  .arg(option("after", "after", "PID", ValueType::U32,
                              "The quitting Strell's process, which may still answer while it shuts down")));
    // A bare `service` is refused through needs_child, as there is no default action to fall back
    // on.
    top.child(cmd("service", "Manage the OS service")
                  .needs_child()
                  .child(cmd("install"))
                  .child(cmd("uninstall"))
                  .child(cmd("start"))
                  .child(cmd("stop")));
    top.child(
        cmd("reset", "Stop the agent and clear deployed state; keeps the session")
            .arg(flag("hard", "hard", "Also deregister from Control and remove the local session"))
            .arg(flag("artifacts", "artifacts",
                      "Also remove downloaded engine artifacts and cached model files (refetched on next need)")));
    top.child(cmd("uninstall", "Remove the agent completely: deregister, service, menu entry, and all files")
                  .arg(flag("keep_registration", "keep-registration",
                            "Leave the device registered with Control (skip deregister)")));
    // Global, so it may stand with a subcommand too; parse_cli takes it from the top-level matches
    // and not from the command's own.
    top.arg(option("root", "root", "PATH", ValueType::Path,
                   "The install folder, in place of the TARNWICK_ROOT variable a logon task can't set")
                .make_global()
                .hide());
    top.version = STRELL_VERSION;
    top.about = "Tarnwick Strell device agent";
    return top;
}

// Accepts a plain number, a number with K for 1024, or `auto`, with space around it ignored. `32K`
// gives 32 * 1024 = 32768, the same as `32768`. `auto` gives an empty ContextSize, which is a
// valid answer and not a failure.
sc::Expected<ContextSize, std::string> parse_context_size(std::string_view text) {
    const std::string_view trimmed = sc::text::trim_unicode_space(text);
    const auto not_a_size = [&] {
        return sc::unexpected("not a context size: " + std::string(trimmed) + " (try 32768, 32K or auto)");
    };
    if (trimmed.size() == 4 && sc::text::lower_ascii(trimmed) == "auto") return ContextSize{};
    std::string_view number = trimmed;
    std::uint64_t multiplier = 1;
    // The suffix goes before the digits are checked, so a lone `K` leaves an empty number and is
    // refused below.
    if (!number.empty() && (number.back() == 'K' || number.back() == 'k')) {
        number.remove_suffix(1);
        multiplier = 1024;
    }
    // One leading plus is allowed; in `++5` the second one stays and fails the digit check.
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    // Ten digits are enough for the largest 32-bit value, 4294967295, and keep std::stoull from
    // throwing on a number too long for it. Leading zeros count towards the ten.
    if (number.empty() || number.size() > 10 || number.find_first_not_of("0123456789") != std::string_view::npos)
        return not_a_size();
    const std::uint64_t count = std::stoull(std::string(number));
    constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
    // The count is checked before it is multiplied, so the product stays well within 64 bits.
    // `4194304K` would be 4294967296, one more than 32 bits hold, and is refused as no size at
    // all.
    if (count > kU32Max || count * multiplier > kU32Max) return not_a_size();
    const std::uint64_t tokens = count * multiplier;
    // A number that fits 32 bits but not the stored limits gets the range in its message, since
    // its form was right. Passing both checks makes the cast below lossless.
    if (tokens < sc::state::kMinStoredContext || tokens > sc::state::kMaxStoredContext)
        return sc::unexpected(std::string(trimmed) + " is outside 1K to 1024K");
    return ContextSize{static_cast<std::uint32_t>(tokens)};
}

// Looked up by the variant's index, so the names must stand in the order of CliCommand's
// alternatives. A name too many doesn't compile, but one too few does and yields empty text for
// the last alternative. The views point at literals and stay valid.
std::string_view command_name(const CliCommand& command) {
    static constexpr std::array<std::string_view, std::variant_size_v<CliCommand>> kNames{
        "run",     "setup",      "register",           "status",  "update", "serve",    "models",
        "connect", "disconnect", "finish-disconnects", "service", "reset",  "uninstall"};
    return kNames[command.index()];
}

// The outcome holds either a Cli, with no text and code 0, or no Cli and what to print before
// ending. Printing and exiting are left to the caller, and `columns` is only handed on to the
// parser.
CliOutcome parse_cli(const std::vector<std::string>& args, std::optional<unsigned> columns) {
    const std::string program = program_name(args.empty() ? std::string_view() : std::string_view(args[0]));
    // An Exit carries its own stream and code, so parser results and reading errors leave by the
    // same path.
    const auto exit_with = [](Exit e) { return CliOutcome{std::nullopt, std::move(e.text), e.to_stderr, e.code}; };
    // Built once: the definition depends on nothing but this program.
    static const CommandDef definition = cli_definition();
    auto matches = parse(definition, args, columns);
    if (!matches) return exit_with(std::move(matches.error()));

    Cli cli;
    // Taken before the test for a command, so the root is kept even when no command follows.
    cli.root = matches->take<std::filesystem::path>("root");
    // No command at all is a success with `command` left empty; what to do then is the caller's
    // choice. Returning here also keeps a missing child from reaching read_command.
    if (matches->child_name().empty()) return CliOutcome{std::move(cli), {}, false, 0};
    auto command = read_command(matches->child_name(), matches->child());
    if (!command) {
        // Formatted against the definition, so that the text carries the
        // same usage line as the parser's own errors.
        return exit_with(error_exit(definition, command.error().path, program, command.error().message));
    }
    cli.command = std::move(*command);
    return CliOutcome{std::move(cli), {}, false, 0};
}

}  // namespace tarnwick::main
