#pragma once
// The stall watch of replies streamed by this computer's engine. Once the
// model has visibly begun answering (or 64 KiB passed without that), the
// relay gives the reply `kStallLimit` between two pieces; when it passes, the
// reply ends with an error event in the client's API, and the model is
// counted as stalled: its first stalls within ten minutes restart it through
// the engine's unload call, a model that keeps stalling is left as it is.
//
// The relay owns the timer; this module says when to arm it, keeps the
// process-wide count of stalls per model, and words the event.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/http/client.hpp"
#include "core/runtime/clock.hpp"

namespace strell_core::serve {

inline constexpr std::string_view kStallTarget = "strell_core::serve::stall";
inline constexpr std::chrono::seconds kStallLimit{90};
inline constexpr std::chrono::seconds kStallWindow{600};
inline constexpr std::size_t kStallInspectBytes = 65536;
// Earlier stalls within the window after which a model is no longer restarted.
inline constexpr std::size_t kStallRestartsAllowed = 3;

// The client's API, which decides the shape of the error event.
enum class ClientApi : std::uint8_t { Chat = 0, Anthropic = 1, Responses = 2 };
ClientApi client_api_of_path(std::string_view path) noexcept;

struct StallTarget {
    std::string model;
    std::uint16_t port = 0;
    const http::Client* client = nullptr;  // the process-wide loopback client
    ClientApi api = ClientApi::Chat;
    // The engine's key, in the gateway's reading of its engine, which
    // outlives the reply.
    std::string_view key;
};

// Does this text (complete lines) show the model producing output?
bool reply_output_seen(std::string_view text);

// Looks at the reply until the model shows output.
class StallInspector {
public:
    // True once the watch is armed (this chunk or before).
    bool inspect(std::string_view chunk);
    bool armed() const noexcept { return armed_; }

private:
    std::string pending_;
    std::size_t inspected_ = 0;
    bool armed_ = false;
};

// Counts a stall of the target's model; restarts it (the unload call, started
// on `ex` and not awaited) unless it stalled too often. True when restarted.
bool note_stall(const StallTarget& target, boost::asio::any_io_executor ex,
                const runtime::Clock& clock = runtime::real_clock());

// Has llama-swap at `address` (its /api/models/unload) unload its models,
// with the engine's `key`; only a failure is told, as a warning naming
// `model`. The reply body is left unread: dropping the reply closes the
// connection.
boost::asio::awaitable<void> unload_stalled_model(std::string address, std::string model, std::string key,
                                                  const http::Client* client);

// The final error event of a stream that ends because it failed, in the
// client's API: `message` with the error code (OpenAI) the API gives it.
std::string stream_error_event(ClientApi api, std::string_view message, std::string_view code);

// The final error event for the client's API; its text is the same whether
// or not the model is restarted.
std::string stall_event(ClientApi api);

// Forgets every model's stalls (tests).
void clear_stall_register();

}  // namespace strell_core::serve
