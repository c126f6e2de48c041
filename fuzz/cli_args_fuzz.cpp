// The command line as the program reads it: the input's bytes cut at NUL
// bytes into the words after the program's name. Any words give a record or
// an exit (help and version 0, a refusal 2 with its text on standard error),
// and a record never holds a combination the runner counts on the parser to
// refuse.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/main/cli.hpp"

namespace cli = tarnwick::main;

namespace {

void check_record(const cli::CliCommand& command) {
    if (const auto* c = std::get_if<cli::command::Connect>(&command)) {
        if (c->tool.has_value() == c->list) std::abort();
        if (c->tool && *c->tool != "opencode" && *c->tool != "claude" && *c->tool != "codex") std::abort();
        if (c->project && c->project->empty()) std::abort();
    }
    if (const auto* d = std::get_if<cli::command::Disconnect>(&command)) {
        if (d->tool.has_value() == d->all || (d->all && d->project)) std::abort();
        if (d->project && d->project->empty()) std::abort();
    }
    if (const auto* m = std::get_if<cli::command::Models>(&command); m && m->child) {
        if (const auto* set = std::get_if<cli::models_child::Set>(&*m->child); set && set->context &&
            set->context->tokens && (*set->context->tokens < 1024 || *set->context->tokens > 1048576))
            std::abort();
        if (const auto* serve = std::get_if<cli::models_child::Serve>(&*m->child); serve && !serve->wait &&
            serve->timeout != 600)
            std::abort();
    }
    if (const auto* s = std::get_if<cli::command::Status>(&command); s && s->diagnostics && s->diagnostics->empty())
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args{"tarnwick"};
    std::string word;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(std::move(word));
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0) args.push_back(std::move(word));

    const cli::CliOutcome first = cli::parse_cli(args);
    if (first.cli) {
        if (first.exit_code != 0 || !first.text.empty()) std::abort();
        if (first.cli->root && first.cli->root->empty()) std::abort();
        if (first.cli->command) check_record(*first.cli->command);
        return 0;
    }
    if (first.text.empty()) std::abort();
    if (first.exit_code == 0 && first.to_stderr) std::abort();
    if (first.exit_code == 2 && !first.to_stderr) std::abort();
    if (first.exit_code != 0 && first.exit_code != 2) std::abort();
    return 0;
}
