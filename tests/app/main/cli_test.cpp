// The command line as users type it: the records it gives, the refusals (each
// naming the argument, with its command's usage line), help and version.

#include <gtest/gtest.h>

#include <sstream>

#include "app/main/cli.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick::main;
using O = std::optional<std::string>;

// Puts a program path in front, because parse_cli takes the whole argument list with the program
// as its first word. That path has folders in it while the expected usage lines say plain
// "tarnwick", so the name shown can't be a copy of this word. The list comes in by value, so the
// insert leaves the caller's row as it was and joined() can still print it.
std::vector<std::string> line(std::vector<std::string> words) {
    words.insert(words.begin(), "/opt/strell/tarnwick");
    return words;
}

// Puts a space in front of a word only once the text holds something, so {"models", "list"} gives
// "models list" with nothing before it. An empty last word, as in {"--name", ""}, shows up in a
// failure message as a trailing space.
std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

// Expected record of a row that types --root. Both parts are taken by value and moved on, so a row
// can pass a bare path literal and any of the command records, which convert to CliCommand at the
// call.
Cli rooted(std::optional<fs::path> root, CliCommand command) { return Cli{std::move(root), std::move(command)}; }
// The root is nullopt here and not an empty path: rows without --root thereby also check that the
// parser fills in no folder of its own.
Cli just(CliCommand command) { return Cli{std::nullopt, std::move(command)}; }

// The whole record is compared, so a changed default fails as well as a misread word: `models
// serve m` has to give a timeout of 600 and no waiting, though neither was typed. The place of an
// option is free in the pairs that differ only in order, such as --root before or after `status`
// and --json before or after `list`.
TEST(ParseCli, RecordsOfTheCommandLine) {
    using namespace command;
    using models_child::Serve;
    // 32K is 32 * 1024 = 32768 tokens. In the row that uses this, the record's last two fields
    // stand for --fit-more-context and then --keep-loaded, the reverse of the order typed there,
    // so Off comes before On.
    const ContextSize k32{32768};
    // Many records are filled by position, so adding or moving a field changes what these rows
    // mean. SetupArgs runs registration key, token, device id, fleet key, name: {"", O(), "D",
    // O(), "n"} is a key typed as empty, no token, device id D, no fleet key and the name n. O()
    // is an option that wasn't typed, which must stay distinct from an empty text.
    const struct Case {
        std::vector<std::string> words;
        // The first row expects the default Cli{}: typing nothing after the program's name is
        // accepted, not refused.
        Cli expected;
    } cases[] = {
        {{}, Cli{}},
        {{"--root", "D", "status"}, rooted("D", Status{})},
        {{"status", "--root", "D"}, rooted("D", Status{})},
        {{"run", "--root", "D"}, rooted("D", command::Run{})},
        {{"--root=/r", "run"}, rooted("/r", command::Run{})},
        {{"--root", "\xff", "run"}, rooted(fs::path("\xff"), command::Run{})},  // a path need not be text
        {{"status", "--json", "--diagnostics", "out/d.txt"}, just(Status{true, fs::path("out/d.txt")})},
        {{"update", "--check"}, just(Update{true})},
        {{"update"}, just(Update{false})},
        {{"update", "--roll-back"}, just(Update{false, true})},
        {{"serve", "m", "--stop"}, just(command::Serve{"m", true})},
        {{"models"}, just(Models{false, std::nullopt})},
        {{"models", "--json", "list"}, just(Models{true, models_child::List{}})},
        {{"models", "list", "--json"}, just(Models{true, models_child::List{}})},
        {{"models", "available", "--json"}, just(Models{true, models_child::Available{}})},
        {{"models", "available"}, just(Models{false, models_child::Available{}})},
        {{"models", "deploy", "m", "--wait"}, just(Models{false, models_child::Deploy{"m", true}})},
        {{"models", "serve", "m"}, just(Models{false, Serve{"m", false, 600}})},
        {{"models", "serve", "m", "--wait"}, just(Models{false, Serve{"m", true, 600}})},
        {{"models", "serve", "m", "--wait", "--timeout", "0"}, just(Models{false, Serve{"m", true, 0}})},
        {{"models", "serve", "--timeout=+5", "m", "--wait"}, just(Models{false, Serve{"m", true, 5}})},
        {{"models", "stop", "m"}, just(Models{false, models_child::Stop{"m"}})},
        {{"models", "remove", "m"}, just(Models{false, models_child::Remove{"m"}})},
        {{"models", "set", "m"}, just(Models{false, models_child::Set{.model = "m"}})},
        {{"models", "set", "m", "--context=32K", "--keep-loaded", "on", "--fit-more-context", "off"},
         just(Models{false, models_child::Set{"m", k32, OnOff::Off, OnOff::On}})},
        {{"connect", "--list"}, just(Connect{.list = true})},
        {{"connect", "claude", "--project"}, just(Connect{"claude", false, O(), std::nullopt, fs::path(".")})},
        {{"connect", "claude", "--project", "/w"}, just(Connect{"claude", false, O(), std::nullopt, fs::path("/w")})},
        {{"connect", "codex", "--context", "32768", "--model", "qwen", "--print"},
         just(Connect{"codex", false, "qwen", 32768u, std::nullopt, true})},
        {{"disconnect", "--all"}, just(Disconnect{.all = true})},
        {{"disconnect", "opencode", "--project"}, just(Disconnect{"opencode", false, fs::path(".")})},
        {{"finish-disconnects"}, just(FinishDisconnects{})},
        {{"finish-disconnects", "--after", "4294967295"}, just(FinishDisconnects{4294967295u})},
        {{"service", "start"}, just(command::Service{ServiceSubcommand::Start})},
        {{"service", "uninstall"}, just(command::Service{ServiceSubcommand::Uninstall})},
        {{"reset", "--hard", "--artifacts"}, just(Reset{true, true})},
        {{"uninstall", "--keep-registration"}, just(command::Uninstall{true})},
        // setup and register: each option as typed, an empty text included.
        {{"setup"}, just(SetupArgs{})},
        {{"setup", "--registration-key", "K", "--token", "T"}, just(SetupArgs{"K", "T", O(), O(), O()})},
        {{"setup", "--registration-key=", "--device-id", "D", "--name", "n"}, just(SetupArgs{"", O(), "D", O(), "n"})},
        {{"setup", "--fleet-key", "file:/k", "--device-name", "x", "--root", "/r"},
         rooted("/r", SetupArgs{O(), O(), O(), "file:/k", "x"})},
        {{"register"}, just(RegisterArgs{})},
        {{"register", "--fleet-key", "F", "--name", ""}, just(RegisterArgs{O(), "F", ""})},
    };
    for (const auto& c : cases) {
        const auto out = parse_cli(line(c.words));
        // ASSERT and not EXPECT, because the next line dereferences out.cli. A refused row
        // therefore ends the test, and out.text in the message shows why it was refused.
        ASSERT_TRUE(out.cli) << joined(c.words) << "\n" << out.text;
        EXPECT_EQ(*out.cli, c.expected) << joined(c.words);
    }
}

// Where two arguments exclude each other, the message names them in the order typed: `connect
// claude --list` puts '[TOOL]' first, `disconnect --all claude` puts '--all' first. The usage line
// depends on how far the words got: `models list extra` shows that of `models list`, while `models
// bogus` shows that of `models`, as no child was recognized.
TEST(ParseCli, RefusalsNameTheArgumentWithTheUsageOfTheirCommand) {
    // Limits are tried one past the edge: --after takes 4294967295 in the test above, and
    // 4294967296 is refused here. A negative number after an option still counts as its value, so
    // `--context -1` fails on the range and not as an unknown option. Another option's name
    // doesn't: `--registration-key --token T` leaves the key without a value.
    const struct Case {
        std::vector<std::string> words;
        std::string message;  // after "error: "
        std::string usage;
    } cases[] = {
        {{"bogus"}, "unrecognized subcommand 'bogus'", "tarnwick [COMMAND]"},
        {{"--bogus"}, "unexpected argument '--bogus' found", "tarnwick [COMMAND]"},
        {{"--root"}, "a value is required for '--root <PATH>' but none was supplied", "tarnwick [COMMAND]"},
        {{"help", "bogus"}, "unrecognized subcommand 'bogus'", "tarnwick [COMMAND]"},
        {{"\xff"}, "invalid UTF-8 was detected in one or more arguments", "tarnwick [COMMAND]"},
        {{"connect"}, "the following required arguments were not provided:\n  <TOOL>", "tarnwick connect [OPTIONS] [TOOL]"},
        {{"connect", "claude", "--list"}, "the argument '[TOOL]' cannot be used with '--list'",
         "tarnwick connect [OPTIONS] [TOOL]"},
        {{"connect", "--list", "--print"}, "the argument '--list' cannot be used with '--print'",
         "tarnwick connect [OPTIONS] [TOOL]"},
        {{"connect", "openwhispr"}, "invalid value 'openwhispr' for '[TOOL]'\n  [possible values: opencode, claude, codex]",
         "tarnwick connect [OPTIONS] [TOOL]"},
        {{"connect", "Claude"}, "invalid value 'Claude' for '[TOOL]'\n  [possible values: opencode, claude, codex]",
         "tarnwick connect [OPTIONS] [TOOL]"},
        {{"connect", "\xff"}, "invalid UTF-8 was detected in one or more arguments", "tarnwick connect [OPTIONS] [TOOL]"},
        // The bare option takes the word after it as its folder.
        {{"connect", "--project", "claude"}, "the following required arguments were not provided:\n  <TOOL>",
         "tarnwick connect [OPTIONS] [TOOL]"},
        {{"connect", "claude", "--project="},
         "a value is required for '--project [<PROJECT>]' but none was supplied", "tarnwick connect [OPTIONS] [TOOL]"},
        {{"connect", "codex", "--context", "32K"},
         "invalid value '32K' for '--context <CONTEXT>': invalid digit found in string",
         "tarnwick connect [OPTIONS] [TOOL]"},
        {{"connect", "codex", "--context", "-1"}, "invalid value '-1' for '--context <CONTEXT>': -1 is not in 0..=4294967295",
         "tarnwick connect [OPTIONS] [TOOL]"},
        {{"disconnect"}, "the following required arguments were not provided:\n  <TOOL>",
         "tarnwick disconnect [OPTIONS] [TOOL]"},
        {{"disconnect", "--all", "--project"}, "the argument '--all' cannot be used with '--project [<PROJECT>]'",
         "tarnwick disconnect [OPTIONS] [TOOL]"},
        {{"disconnect", "--all", "claude"}, "the argument '--all' cannot be used with '[TOOL]'",
         "tarnwick disconnect [OPTIONS] [TOOL]"},
        {{"finish-disconnects", "--after", "4294967296"},
         "invalid value '4294967296' for '--after <PID>': 4294967296 is not in 0..=4294967295",
         "tarnwick finish-disconnects [OPTIONS]"},
        {{"status", "--json", "--json"}, "the argument '--json' cannot be used multiple times", "tarnwick status [OPTIONS]"},
        {{"status", "--json=yes"}, "unexpected value 'yes' for '--json' found; no more were expected",
         "tarnwick status [OPTIONS]"},
        {{"status", "--diagnostics"}, "a value is required for '--diagnostics <PATH>' but none was supplied",
         "tarnwick status [OPTIONS]"},
        {{"serve"}, "the following required arguments were not provided:\n  <MODEL>", "tarnwick serve [OPTIONS] <MODEL>"},
        {{"service", "--root", "D"},
         "'tarnwick service' requires a subcommand but one was not provided\n  [subcommands: install, uninstall, "
         "start, stop, help]",
         "tarnwick service <COMMAND>"},
        {{"service", "restart"}, "unrecognized subcommand 'restart'", "tarnwick service <COMMAND>"},
        {{"models", "list", "extra"}, "unexpected argument 'extra' found", "tarnwick models list [OPTIONS]"},
        {{"models", "deploy"}, "the following required arguments were not provided:\n  <MODEL>",
         "tarnwick models deploy [OPTIONS] <MODEL>"},
        {{"models", "bogus"}, "unrecognized subcommand 'bogus'", "tarnwick models [OPTIONS] [COMMAND]"},
        {{"models", "remove", "m", "--json"}, "unexpected argument '--json' found", "tarnwick models remove <MODEL>"},
        // A flag the child doesn't take is refused before the child as after it.
        {{"models", "--json", "remove", "m"}, "unexpected argument '--json' found", "tarnwick models remove <MODEL>"},
        {{"models", "--json", "stop", "gemma"}, "unexpected argument '--json' found", "tarnwick models stop <MODEL>"},
        {{"models", "stop", "gemma", "--json"}, "unexpected argument '--json' found", "tarnwick models stop <MODEL>"},
        {{"models", "--json", "list", "--json"}, "the argument '--json' cannot be used multiple times",
         "tarnwick models list [OPTIONS]"},
        {{"models", "serve", "m", "--timeout", "30"}, "the following required arguments were not provided:\n  --wait",
         "tarnwick models serve [OPTIONS] <MODEL>"},
        {{"models", "serve", "m", "--wait", "--timeout", "-1"},
         "invalid value '-1' for '--timeout <SECS>': invalid digit found in string",
         "tarnwick models serve [OPTIONS] <MODEL>"},
        {{"models", "set", "m", "--keep-loaded", "On"},
         "invalid value 'On' for '--keep-loaded <KEEP_LOADED>'\n  [possible values: on, off]",
         "tarnwick models set [OPTIONS] <MODEL>"},
        {{"models", "set", "m", "--fit-more-context", "true"},
         "invalid value 'true' for '--fit-more-context <FIT_MORE_CONTEXT>'\n  [possible values: on, off]",
         "tarnwick models set [OPTIONS] <MODEL>"},
        {{"models", "set", "\xfe"}, "invalid UTF-8 was detected in one or more arguments",
         "tarnwick models set [OPTIONS] <MODEL>"},
        {{"update", "--check", "--roll-back"}, "the argument '--check' cannot be used with '--roll-back'",
         "tarnwick update [OPTIONS]"},
        {{"setup", "--token", "T"}, "the following required arguments were not provided:\n  --registration-key <KEY>",
         "tarnwick setup [OPTIONS]"},
        {{"setup", "--device-id", "D"}, "the following required arguments were not provided:\n  --registration-key <KEY>",
         "tarnwick setup [OPTIONS]"},
        {{"setup", "--registration-key", "K", "--token", "T", "--device-id", "D"},
         "the argument '--token <JWT>' cannot be used with '--device-id <ID>'", "tarnwick setup [OPTIONS]"},
        {{"setup", "--fleet-key", "F", "--registration-key", "K"},
         "the argument '--fleet-key <KEY>' cannot be used with '--registration-key <KEY>'", "tarnwick setup [OPTIONS]"},
        {{"setup", "--fleet-key", "F", "--token", "T"},
         "the argument '--fleet-key <KEY>' cannot be used with '--token <JWT>'", "tarnwick setup [OPTIONS]"},
        {{"setup", "--name", "a", "--device-name", "b"},
         "the argument '--device-name <NAME>' cannot be used multiple times", "tarnwick setup [OPTIONS]"},
        {{"setup", "--registration-key"}, "a value is required for '--registration-key <KEY>' but none was supplied",
         "tarnwick setup [OPTIONS]"},
        {{"setup", "--registration-key", "--token", "T"},
         "a value is required for '--registration-key <KEY>' but none was supplied", "tarnwick setup [OPTIONS]"},
        {{"setup", "stray"}, "unexpected argument 'stray' found", "tarnwick setup [OPTIONS]"},
        {{"register", "--registration-key", "K", "--fleet-key", "F"},
         "the argument '--registration-key <KEY>' cannot be used with '--fleet-key <KEY>'",
         "tarnwick register [OPTIONS]"},
        {{"register", "--token", "T"}, "unexpected argument '--token' found", "tarnwick register [OPTIONS]"},
    };
    for (const auto& c : cases) {
        const auto out = parse_cli(line(c.words));
        // EXPECT is enough here, since nothing below dereferences out.cli, and one wrong row
        // doesn't keep the others from being tried.
        EXPECT_FALSE(out.cli) << joined(c.words);
        // Code 2 and standard error are what set a refusal apart from help or a version that was
        // asked for, which also come without a record but with code 0 and on standard output.
        EXPECT_EQ(out.exit_code, 2) << joined(c.words);
        EXPECT_TRUE(out.to_stderr) << joined(c.words);
        // Compared as a whole and not searched, so the blank lines, the closing hint and the last
        // line break are fixed too. A message may hold a line break of its own, as the ones
        // listing missing arguments or possible values do.
        EXPECT_EQ(out.text, "error: " + c.message + "\n\nUsage: " + c.usage + "\n\nFor more information, try '--help'.\n")
            << joined(c.words);
    }
}

// Two refusals are kept apart: a number outside 1024 to 1048576 tokens, and a text that is no size
// at all. A size too big for 32 bits falls under the second. 4194303K is 4194303 * 1024 =
// 4294966272, which still fits, so it is only out of range; 4194304K is 4294967296, one more than
// fits, and is not a size.
TEST(ParseCli, ContextSizesOfModelsSet) {
    // White space around the value and the case of K and auto don't matter, and a leading plus is
    // taken, but a space inside, as in "32 K", is not. The 0 in the refused rows only fills the
    // field, as their branch of the loop doesn't read tokens. Their messages repeat the size as
    // typed, "1025K" and not 1049600.
    const struct Case {
        std::string typed;
        std::optional<std::uint32_t> tokens;  // none: auto
        std::string refusal;                  // empty: accepted
    } cases[] = {
        {"1024", 1024, ""},
        {"1048576", 1048576, ""},
        {" 32K ", 32768, ""},
        {"32k", 32768, ""},
        {"+32K", 32768, ""},
        {"1K", 1024, ""},
        {"1024K", 1048576, ""},
        {"AUTO", std::nullopt, ""},
        {"\tAuto\n", std::nullopt, ""},
        {"1023", 0, "1023 is outside 1K to 1024K"},
        {"1025K", 0, "1025K is outside 1K to 1024K"},
        {"1048577", 0, "1048577 is outside 1K to 1024K"},
        {"4194303K", 0, "4194303K is outside 1K to 1024K"},
        {"4194304K", 0, "not a context size: 4194304K (try 32768, 32K or auto)"},
        {"4294967296", 0, "not a context size: 4294967296 (try 32768, 32K or auto)"},
        {"32M", 0, "not a context size: 32M (try 32768, 32K or auto)"},
        {"-1", 0, "not a context size: -1 (try 32768, 32K or auto)"},
        {"K", 0, "not a context size: K (try 32768, 32K or auto)"},
        {"+", 0, "not a context size: + (try 32768, 32K or auto)"},
        {"", 0, "not a context size:  (try 32768, 32K or auto)"},
        {"autos", 0, "not a context size: autos (try 32768, 32K or auto)"},
        {"32 K", 0, "not a context size: 32 K (try 32768, 32K or auto)"},
    };
    for (const auto& c : cases) {
        // The value goes in as a word of its own, so an empty text or one with blanks around it
        // reaches the option whole.
        const auto out = parse_cli(line({"models", "set", "m", "--context", c.typed}));
        if (c.refusal.empty()) {
            ASSERT_TRUE(out.cli) << c.typed << ": " << out.text;
            // The assertion above makes out.cli fit to dereference. std::get throws if the words
            // gave another command or child, which also fails the test. The reference points into
            // out, so it holds to the end of this pass.
            const auto& set = std::get<models_child::Set>(*std::get<command::Models>(*out.cli->command).child);
            EXPECT_EQ(set.context, ContextSize{c.tokens}) << c.typed;
        } else {
            EXPECT_EQ(out.exit_code, 2) << c.typed;
            // Cutting at the first blank line leaves the error paragraph alone; the usage and the
            // hint after it belong to the test of refusals. The typed value is quoted unchanged,
            // so an empty one has to show as ''.
            EXPECT_EQ(out.text.substr(0, out.text.find("\n\n")),
                      "error: invalid value '" + c.typed + "' for '--context <CONTEXT>': " + c.refusal);
        }
    }
}

// The first word of each line of a help section.
std::vector<std::string> listed(const std::string& help, const std::string& section) {
    std::vector<std::string> names;
    // The extra 2 steps over the colon and the line break behind the section's name, so reading
    // starts at its first entry. The section has to be in the help, as its position is used
    // directly.
    std::istringstream in(help.substr(help.find(section + ":\n") + section.size() + 2));
    // Entries are indented by two, and the name ends at the next space: in "  setup       Onboard"
    // that space is at 7, and 7 - 2 = 5 letters give "setup". An empty line or the end of the text
    // closes the section. Use it on unwrapped help, since a continued line would count as an entry
    // with an empty name.
    for (std::string l; std::getline(in, l) && !l.empty();) names.push_back(l.substr(2, l.find(' ', 2) - 2));
    return names;
}

TEST(ParseCli, HelpAndVersionGoToStandardOutput) {
    const auto top = parse_cli(line({"--help"}));
    // No record doesn't mean an error: a caller has to go by exit_code and to_stderr to tell help
    // from a refusal.
    EXPECT_FALSE(top.cli);
    EXPECT_EQ(top.exit_code, 0);
    EXPECT_FALSE(top.to_stderr);
    // rfind with position 0 can match only at the very start, so this asks whether the text begins
    // with these lines.
    EXPECT_EQ(top.text.rfind("Tarnwick Strell device agent\n\nUsage: tarnwick [COMMAND]\n", 0), 0u) << top.text;
    // The order counts too, so moving a command within the help fails here.
    EXPECT_EQ(listed(top.text, "Commands"),
              (std::vector<std::string>{"setup", "register", "status", "update", "models", "connect", "disconnect",
                                        "service", "reset", "uninstall", "help"}));
    // The parser takes all of these, as the first table shows, yet the top help must not mention
    // them. The space after "serve" keeps a longer word with the same beginning from matching.
    for (const char* hidden : {"run", "serve ", "finish-disconnects", "--root"})
        EXPECT_EQ(top.text.find(hidden), std::string::npos) << hidden;

    for (const char* v : {"-V", "--version"}) {
        const auto version = parse_cli(line({v}));
        EXPECT_EQ(version.text, "tarnwick 2.5.3\n");
        EXPECT_EQ(version.exit_code, 0);
        EXPECT_FALSE(version.to_stderr);
    }

    // The same help, asked for in the three ways.
    const struct {
        std::vector<std::string> words;
        std::vector<std::string> same_as;
    } asked[] = {
        {{"help", "models"}, {"models", "--help"}},
        {{"models", "help", "serve"}, {"models", "serve", "-h"}},
        {{"help", "models", "serve"}, {"models", "serve", "--help"}},
        {{"service", "help"}, {"service", "--help"}},
        {{"help"}, {"-h"}},
    };
    for (const auto& a : asked) {
        const auto out = parse_cli(line(a.words));
        EXPECT_EQ(out.exit_code, 0) << joined(a.words);
        EXPECT_FALSE(out.to_stderr) << joined(a.words);
        // Set against the other spelling's output and not a fixed text, so these rows hold when
        // the help is reworded.
        EXPECT_EQ(out.text, parse_cli(line(a.same_as)).text) << joined(a.words);
    }

    const auto serve = parse_cli(line({"models", "serve", "--help"})).text;
    EXPECT_NE(serve.find("Usage: tarnwick models serve [OPTIONS] <MODEL>\n"), std::string::npos) << serve;
    EXPECT_NE(serve.find("  <MODEL>  The model's name, serving alias or pipeline id\n"), std::string::npos) << serve;
    // The 600 printed here has to agree with the timeout that the record rows expect when
    // --timeout isn't typed; a change of the default touches both.
    EXPECT_NE(serve.find("      --timeout <SECS>  With --wait, how long to wait for it, in seconds [default: 600]\n"),
              std::string::npos)
        << serve;
    // --json does nothing for serve, so its help doesn't offer it.
    EXPECT_EQ(serve.find("--json"), std::string::npos) << serve;

    const auto status = parse_cli(line({"status", "--help"})).text;
    // The line break right after --json means that the option stands there without a description.
    EXPECT_NE(status.find("\n      --json\n"), std::string::npos) << status;
    const auto connect = parse_cli(line({"connect", "--help"})).text;
    // The same three names in the same order as in the refusal of an unknown tool.
    EXPECT_NE(connect.find("\n  [TOOL]  [possible values: opencode, claude, codex]\n"), std::string::npos) << connect;
    const auto set = parse_cli(line({"models", "set", "--help"})).text;
    EXPECT_NE(set.find("after a spell without requests [possible values: on, off]\n"), std::string::npos) << set;
    const auto setup = parse_cli(line({"setup", "--help"})).text;
    EXPECT_NE(setup.find("--device-name <NAME>"), std::string::npos);
    // --name is taken as a second spelling of --device-name and fills the same field, but only the
    // longer one is shown. The search can't hit the longer one by mistake, because just one dash
    // stands before its "name".
    EXPECT_EQ(setup.find("--name"), std::string::npos);
    // `run` is left out of the list of commands but still answers --help.
    EXPECT_EQ(parse_cli(line({"run", "--help"})).text.rfind("Run the agent (service entry point)", 0), 0u);

    // Without a child, `service` shows its help as the error.
    const auto bare = parse_cli(line({"service"}));
    // The text is that of the help, the code and the stream those of a refusal. With `--root D`
    // typed after `service`, the table above expects an error message instead.
    EXPECT_EQ(bare.exit_code, 2);
    EXPECT_TRUE(bare.to_stderr);
    EXPECT_EQ(bare.text, parse_cli(line({"service", "--help"})).text);
    EXPECT_EQ(listed(bare.text, "Commands"), (std::vector<std::string>{"install", "uninstall", "start", "stop", "help"}));
}

}  // namespace

namespace {

// On a narrow terminal the help breaks between words, never in one, and
// keeps every line within the width; the help texts go on under their name
// where the names leave them too little room.
TEST(ParseCli, HelpWrapsAtWordsToTheTerminalsWidth) {
    // Line length is checked at 40 and 60 only. The pass at 24 still shows that no word is lost,
    // doubled or split.
    for (const unsigned columns : {40u, 60u, 24u}) {
        for (const auto& words : {line({"--help"}), line({"setup", "--help"}), line({"connect", "--help"})}) {
            // Without a second argument parse_cli uses its default width, and that text is the
            // reference for the narrow one.
            const auto wide = parse_cli(words).text;
            const auto narrow = parse_cli(words, columns).text;
            // Usage lines may run past the width. For another line that does, the check skips the
            // indent and allows no space after it, which means that a single word fills the line.
            std::istringstream in(narrow);
            // Only a word longer than a line stands out, alone (and at 24
            // columns an option's name, which the help can't break).
            for (std::string l; std::getline(in, l);)
                if (columns >= 40 && !l.starts_with("Usage: ") && l.size() > columns)
                    EXPECT_EQ(l.find(' ', l.find_first_not_of(' ')), std::string::npos) << columns << ": " << l;
            // The same words in the same order, only the breaks moved.
            const auto squeezed = [](const std::string& text) {
                // Reading with >> treats spaces and line breaks alike, so indents and moved breaks
                // vanish. A word cut in two would come out as two words and make the results
                // differ.
                std::string out;
                std::istringstream words_in(text);
                for (std::string w; words_in >> w;) out += w + " ";
                return out;
            };
            EXPECT_EQ(squeezed(narrow), squeezed(wide)) << columns;
        }
    }
    const auto top = parse_cli(line({"--help"}), 40).text;
    // The texts start at column 14: two spaces, the 10 letters of "disconnect", two more spaces.
    // "Onboard this device with" is 24 long and ends at 38; " Control" would take the line to 46,
    // past 40, so it moves down under the text's own column.
    EXPECT_NE(top.find("  setup       Onboard this device with\n              Control\n"), std::string::npos) << top;
    // A break after the first letter of "Control" would leave a line ending in "C".
    EXPECT_EQ(top.find("C\n"), std::string::npos) << top;
    // Width beyond what the help needs must change nothing against the default.
    EXPECT_EQ(parse_cli(line({"--help"}), 200).text, parse_cli(line({"--help"})).text);
}

TEST(WrapWords, BreaksBetweenWordsAndKeepsALongWordWhole) {
    using cli_parser::wrap_words;
    // "Onboard this" is exactly 12 long, so a line may fill the width completely. "device with" is
    // 11, and " Control" would make it 19.
    EXPECT_EQ(wrap_words("Onboard this device with Control", 12),
              (std::vector<std::string>{"Onboard this", "device with", "Control"}));
    // The middle word has 25 letters against a width of 10. It gets a line to itself, and neither
    // neighbour is put beside it.
    EXPECT_EQ(wrap_words("a TARNWICK_REGISTRATION_KEY b", 10),
              (std::vector<std::string>{"a", "TARNWICK_REGISTRATION_KEY", "b"}));
    // An empty text gives one empty line, not an empty list, so a caller has a first line to
    // print.
    EXPECT_EQ(wrap_words("", 10), (std::vector<std::string>{""}));
}

}  // namespace
