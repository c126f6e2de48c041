#pragma once
// The stand-in engine programs (strell_llama_swap, strell_llama_server)
// placed where the language-model engine looks for llama-swap and
// llama-server under a data root.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace strell_test_support {

// The path of a stand-in program built from tests/support/programs.
std::filesystem::path support_program(const std::string& name);

// Copies the stand-ins to <root>/engines/llm/llama-swap and
// <root>/engines/llm/llama/llama-server (runnable).
void install_llm_stand_ins(const std::filesystem::path& data_root);

// Copies one program to `target`, replacing what was there.
void install_program(const std::filesystem::path& program, const std::filesystem::path& target);

// Waits until /proc names `program` for `pid`: until the program has been
// executed, it names the program that started it.
void wait_executed(pid_t pid, const std::filesystem::path& program);

// A leftover llama-server, as a killed run or an ended llama-swap leaves it:
// the stand-in installed at `program` and run without a port, so it waits
// until ended, started by a shell that is gone, so it is no child of this
// process. Its process id.
pid_t start_leftover(const std::filesystem::path& program);

}  // namespace strell_test_support
