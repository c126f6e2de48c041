/*
 * Puts the test programs under the paths a test asks for, and can leave one running as an orphan.
 * start_leftover installs the program, lets a short-lived shell start it in the background, and
 * learns its process id from a file the shell writes.
 */
#include "tests/support/engine_stand_ins.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/platform/process.hpp"
#include "core/platform/process_procfs_linux.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_test_support {

namespace platform = strell_core::platform;

namespace fs = std::filesystem;

fs::path support_program(const std::string& name) { return fs::path(STRELL_SUPPORT_PROGRAMS_DIR) / name; }

void install_program(const fs::path& program, const fs::path& target) {
    fs::create_directories(target.parent_path());
    std::error_code ec;
    // A hard link can't be made over an existing name, so the old file goes first; a missing one
    // is no error.
    fs::remove(target, ec);
    // A link is cheaper than a copy of a large test build; the process still
    // runs under the linked path.
    fs::create_hard_link(program, target, ec);
    // Linking fails across file systems, for instance, and then a copy serves.
    if (ec) fs::copy_file(program, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Looks up to 500 times, 2 ms apart, so for about a second, then returns without reporting a
// failure.
void wait_executed(pid_t pid, const fs::path& program) {
    for (int i = 0; i < 500; ++i) {
        auto exe = platform::procfs::read_exe(pid);
        if (exe && exe->find(program.filename().string()) != std::string::npos) return;
        ::usleep(2000);
    }
}

pid_t start_leftover(const fs::path& program) {
    install_program(support_program("strell_llama_server"), program);
    const fs::path note = program.parent_path() / (program.filename().string() + ".pid");
    // The program arrives as $0 and the note as $1, so their paths need no quoting. The
    // redirections keep the leftover off the shell's own streams.
    auto shell = platform::spawn(platform::Command(
        "/bin/sh", {"-c", R"("$0" </dev/null >/dev/null 2>&1 & echo $! > "$1")", program.string(), note.string()}));
    EXPECT_TRUE(shell) << shell.error().message();
    if (!shell) return 0;
    (void)shell->wait();
    // The shell has been waited for, so the note is complete by now.
    const pid_t pid = static_cast<pid_t>(std::stol(read_text(note)));
    wait_executed(pid, program);
    return pid;
}

void install_llm_stand_ins(const fs::path& data_root) {
    install_program(support_program("strell_llama_swap"), data_root / "engines" / "llm" / "llama-swap");
    install_program(support_program("strell_llama_server"), data_root / "engines" / "llm" / "llama" / "llama-server");
}

}  // namespace strell_test_support
