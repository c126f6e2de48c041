#include "tests/support/engine_stand_ins.hpp"

namespace strell_test_support {

namespace fs = std::filesystem;

fs::path support_program(const std::string& name) { return fs::path(STRELL_SUPPORT_PROGRAMS_DIR) / name; }

void install_program(const fs::path& program, const fs::path& target) {
    fs::create_directories(target.parent_path());
    std::error_code ec;
    fs::remove(target, ec);
    // A link is cheaper than a copy of a large test build; the process still
    // runs under the linked path.
    fs::create_hard_link(program, target, ec);
    if (ec) fs::copy_file(program, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void install_llm_stand_ins(const fs::path& data_root) {
    install_program(support_program("strell_llama_swap"), data_root / "engines" / "llm" / "llama-swap");
    install_program(support_program("strell_llama_server"), data_root / "engines" / "llm" / "llama" / "llama-server");
}

}  // namespace strell_test_support
