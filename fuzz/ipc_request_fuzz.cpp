// One line of the control pipe, as the agent reads a client's request and a
// client reads the agent's reply: a message or a ReadError, never more. A
// request that reads is written back to the same request.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/daemon/ipc/lines.hpp"
#include "core/daemon/ipc/messages.hpp"

namespace ipc = strell_core::daemon::ipc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line = ipc::without_carriage_return(std::string_view(reinterpret_cast<const char*>(data), size));
    if (auto request = ipc::read_ipc_request(line)) {
        std::string text;
        ipc::write_ipc_request(*request, text);
        auto again = ipc::read_ipc_request(text);
        if (!again || !(*again == *request)) std::abort();
    }
    if (auto reply = ipc::read_ipc_reply(line)) {
        (void)ipc::debug_text(*reply);
        std::string text;
        ipc::write_ipc_reply(*reply, text);
        if (!ipc::read_ipc_reply(text)) std::abort();
    }
    return 0;
}
