// Desktop entries: the start-at-login entry as the agent reads it back (the
// user or a settings program may have edited it), and every path the agent
// writes into an Exec key, which a launcher must read back to exactly that
// path.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/platform/desktop_entry.hpp"
#include "tests/support/desktop_entry_reader.hpp"

namespace entry = strell_core::platform::desktop_entry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)entry::entry_value(text, "Hidden");

    const std::string arg(text.substr(0, 4096));
    if (auto exec = entry::exec_value({arg, "run"})) {
        auto back = strell_test_support::split_exec_value(*exec);
        if (!back || back->size() != 2 || (*back)[0] != arg || (*back)[1] != "run") std::abort();
    }
    return 0;
}
