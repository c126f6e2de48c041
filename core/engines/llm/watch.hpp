#pragma once
// The swap watcher: one task per language-model engine that follows
// llama-swap's event stream on loopback, keeps each model's last state for
// the connection, and reads the logs when a model becomes ready, fails to
// start or drops out of the ready state. What it learns goes to the main loop
// as SwapEvents. A GPU build that shows it can't run here is recorded as
// unusable and the engine restarted, once per connection, so that the next
// start picks the next build.
//
// Reconnects after a lost stream back off from 100 ms to 5 s; each loss is
// told once with EngineGone. While another program holds a pinned engine
// port, nothing is tried.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/engines/llm/engine.hpp"
#include "core/engines/llm/log_scan.hpp"
#include "core/http/client.hpp"
#include "core/runtime/cancellation.hpp"

namespace strell_core::engines::llm {

inline constexpr std::string_view kWatchTarget = "strell_core::engines::llm::watch";

struct SwapWatcherSettings {
    std::chrono::milliseconds first_backoff{100};
    std::chrono::milliseconds max_backoff{5000};
    // A line of the event stream longer than this is dropped up to its
    // newline; a model list body longer than this reads as no list.
    std::size_t line_cap = 1024 * 1024;
    std::size_t list_cap = 4 * 1024 * 1024;
};

struct SwapWatchContext {
    runtime::BlockingPool* pool = nullptr;
    // The build store's records and the installed build's name and digest.
    std::shared_ptr<EngineBuildStore> store;
    SwapWatcherSettings settings;
    // The engine's port: where to connect, and nothing while its notice stands.
    std::shared_ptr<const EnginePort> port;
};

// The status list of a "data:" line carrying a "modelStatus" event; none for
// any other line. Entries with an unknown state word are left out.
std::optional<SwapStatusList> parse_model_status_line(std::string_view line);
// The same reading by the JSON parser alone, without the one-pass scan that
// takes llama-swap's own compact lines; the two always agree.
std::optional<SwapStatusList> parse_model_status_json(std::string_view line);

// The event stream's bytes as complete lines (each with its "\n"). Only the
// unfinished tail is held; a line that outgrows `cap` is dropped up to its
// newline.
class StreamLines {
public:
    explicit StreamLines(std::size_t cap) : cap_(cap) {}
    void append(std::string_view bytes);
    // The next complete line, decoded as UTF-8 (invalid bytes replaced); it
    // stays valid until the next call of either function.
    std::optional<std::string_view> next();

private:
    std::string bytes_;         // the complete lines not yet taken, then the unfinished one
    std::size_t taken_ = 0;     // where the lines not yet taken begin
    std::size_t tail_ = 0;      // where the unfinished line begins
    std::string decoded_;       // the last line taken, when it wasn't UTF-8
    std::size_t cap_;
    bool dropping_ = false;     // inside a line that outgrew the cap
};

enum class WatchOutcome { Ended, Unreachable, ChannelClosed };

// The pause before the next connection and whether to tell EngineGone:
// after a stream that ended, the first pause again and a new loss to tell;
// after one that couldn't be reached, twice the pause (up to the most) and
// nothing to tell when this loss was told already.
class WatchBackoff {
public:
    explicit WatchBackoff(const SwapWatcherSettings& settings)
        : first_(settings.first_backoff), most_(settings.max_backoff), delay_(settings.first_backoff) {}
    struct Step {
        std::chrono::milliseconds delay;
        bool tell_gone = false;
    };
    Step after(bool reached);

private:
    std::chrono::milliseconds first_, most_, delay_;
    bool gone_told_ = false;
};

// One connection to the event stream of llama-swap on `port`.
boost::asio::awaitable<WatchOutcome> watch_llama_swap(http::Client client, std::filesystem::path root,
                                                      EngineEventSender events, std::uint16_t port,
                                                      SwapWatchContext ctx);

// The task: connects, reconnects with back-off, until the event channel
// closes or `stop` is cancelled.
boost::asio::awaitable<void> run_swap_watcher(std::filesystem::path root, EngineEventSender events,
                                              SwapWatchContext ctx, runtime::CancellationToken stop);

// The engine's watcher start: each call spawns run_swap_watcher on `ex`.
SwapWatcherStart swap_watcher_start(boost::asio::any_io_executor ex, SwapWatchContext ctx);

}  // namespace strell_core::engines::llm
