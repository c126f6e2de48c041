// A page's command call as the bridge hands it over: the command's name, a
// line break, then the argument object's JSON text. Every input is a name
// that no command carries, an argument error in the one form the pages get,
// or a call of the command so named.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/ui/commands/page_call.hpp"

namespace commands = tarnwick::ui::commands;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\n');
    const std::string_view name = input.substr(0, split);
    const std::string_view args = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);
    auto decoded = commands::decode_page_call(name, args);
    if (!decoded) {
        if (commands::find_page_command(name)) std::abort();
        return 0;
    }
    if (*decoded) {
        if (commands::page_command_name(**decoded) != name) std::abort();
        return 0;
    }
    const std::string& error = decoded->error();
    const std::string head = "invalid args `";
    const std::string tail = "` for command `" + std::string(name) + "`: ";
    if (error.compare(0, head.size(), head) != 0 || error.find(tail) == std::string::npos) std::abort();
    return 0;
}
