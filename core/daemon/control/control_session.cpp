/*
 * Opens a Zenoh session to Control's routers, subscribes to the device's inbox and returns both as
 * a ControlChannel. The session is wrapped in a ControlLink, while a spawned pump moves the
 * subscriber's samples into the queue whose receiving end the caller gets. A step that fails gives
 * none, so the caller has nothing to close. Failures up to the connection also feed a shared clock
 * that sets their log level.
 */
#include "core/daemon/control/control_session.hpp"

#include <algorithm>

#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/runtime/bounded.hpp"
#include "core/runtime/spawn.hpp"
#include "core/transport/keys.hpp"
#include "core/transport/session_config.hpp"

namespace strell_core::daemon {

namespace asio = boost::asio;
namespace zenoh = transport::zenoh;

// The result is cut to whole seconds, so 29.9 s counts as 29 and is still under a 30 s threshold.
// The first failure of a series returns 0.
std::chrono::seconds FailureClock::note_failure(std::chrono::steady_clock::time_point now) {
    std::lock_guard lk(mu_);
    if (!since_) since_ = now;
    return std::chrono::duration_cast<std::chrono::seconds>(now - *since_);
}

void FailureClock::clear() {
    std::lock_guard lk(mu_);
    since_.reset();
}

// Built on first use and shared by settings that keep the default, so a series continues from one
// attempt to the next.
FailureClock& control_failure_clock() {
    static FailureClock clock;
    return clock;
}

namespace {

constexpr std::string_view kZenohTarget = "strell_core::transport::zenoh";

// The Zenoh client session behind the agent's seam.
class ZenohLink final : public ControlLink {
public:
    explicit ZenohLink(zenoh::Session::Ptr session) : session_(std::move(session)) {}
    bool has_router() const override { return session_->has_router(); }
    asio::awaitable<Expected<void, std::string>> put(std::string key, std::string payload) override {
        // The copy keeps the session alive until the put is done, even if the link goes away
        // meanwhile. The body starts when first awaited, so the link must last until then.
        zenoh::Session::Ptr s = session_;
        auto done = co_await s->put(std::move(key), std::move(payload));
        co_return done;
    }
    // The client bounds the close itself (its close limit, 10 s by default).
    asio::awaitable<void> close() override {
        zenoh::Session::Ptr s = session_;
        co_await s->close();
    }
    std::uint64_t links_opened() const override { return session_->links_opened(); }
    void notify_on_link(runtime::Notify waker) override {
        // The callback owns a copy of the waker, so it doesn't depend on the caller's, and it does
        // no more than wake.
        session_->on_link_opened_again([waker] { waker.notify_one(); });
    }

private:
    zenoh::Session::Ptr session_;
};

// Hands the subscriber's samples to the loop's queue in order of arrival.
// Ends with the session (its subscribers end then) or when the loop has
// dropped its end; it holds the subscriber only, never the session.
asio::awaitable<void> pump_commands(std::shared_ptr<zenoh::Subscriber> subscriber,
                                    runtime::Sender<CommandSample> queue) {
    for (;;) {
        auto sample = co_await subscriber->receive();
        if (!sample) co_return;
        CommandSample command{std::move(sample->payload)};
        const bool taken = co_await queue.send(std::move(command));
        if (!taken) co_return;
    }
}

// Starts the failure series if none runs, besides logging. If attempts fail at once and come 2, 4,
// 8 and 16 s apart, those at 0, 2, 6 and 14 s log at info and the one at 30 s at warning.
void log_connect_failure(const ControlSessionSettings& settings, const CoreError& error) {
    const std::chrono::seconds lasted = settings.failures->note_failure(settings.clock->now());
    const auto level = lasted < kQuietFailures ? log::Level::Info : log::Level::Warn;
    STRELL_LOG(level, kConnectionTarget, "zenoh connect failed; will retry", {"error", error.to_string()});
}

// The result is finished JSON, such as ["a","b"], which is why it is logged as a raw field.
std::string endpoints_text(const std::vector<std::string>& endpoints) {
    json::Writer w;
    w.begin_array();
    for (const auto& e : endpoints) w.string(e);
    w.end_array();
    return w.take();
}

using Opened = Expected<zenoh::Session::Ptr, std::string>;

asio::awaitable<Opened> open_zenoh(asio::any_io_executor ex, transport::SessionConfig config,
                                   zenoh::SessionSettings settings) {
    Opened opened = co_await zenoh::Session::open(std::move(ex), std::move(config), std::move(settings));
    co_return opened;
}

}  // namespace

asio::awaitable<std::optional<ControlChannel>> open_control_session(std::optional<state::Session> session,
                                                                    ControlSessionSettings settings) {
    std::optional<ControlChannel> none;
    if (!session) co_return none;

    auto config = transport::zenoh_session_config(session->transport);
    if (!config) {
        log_connect_failure(settings, config.error());
        co_return none;
    }
    // The endpoints share the attempt's limit: a router that takes the
    // connection and never answers must not use all of it, or the routers
    // listed after it are never tried.
    zenoh::SessionSettings zenoh_settings = settings.zenoh;
    // At least 1, so an empty list doesn't divide by zero. With three endpoints, 10,000 ms gives
    // each 3,333 ms, unless the configured timeout is shorter still. Counted now because config is
    // moved away below.
    const std::size_t endpoints = std::max<std::size_t>(1, config->endpoints.size());
    const auto share = settings.open_limit / static_cast<std::chrono::milliseconds::rep>(endpoints);
    zenoh_settings.open_timeout = std::min(zenoh_settings.open_timeout, share);
    auto ex = co_await asio::this_coro::executor;
    auto opening = open_zenoh(ex, std::move(*config), std::move(zenoh_settings));
    std::optional<Opened> opened = co_await runtime::finish_within("zenoh open", std::move(opening), settings.open_limit);
    // Two ways to fail: no value at all means the overall limit ran out, a value holding an error
    // means the opening itself failed first.
    if (!opened || !*opened) {
        const std::string why = opened ? opened->error()
                                       : "no router answered within " + std::to_string(settings.open_limit.count()) +
                                             " ms";
        log_connect_failure(settings, CoreError::zenoh(why));
        co_return none;
    }
    zenoh::Session::Ptr zs = std::move(**opened);
    LOG_INFO(kZenohTarget, "zenoh session open", log::Field::raw("endpoints", endpoints_text(session->transport.endpoints)));

    const std::string& device_id = session->identity.device_id;
    std::string inbox = transport::inbox_key(device_id, session->routes.inbox);
    auto subscribed = co_await zs->subscribe(std::move(inbox));
    // The session is already open and the caller never sees it, so it is closed here. This path
    // leaves the failure clock alone, and a running series goes on.
    if (!subscribed) {
        LOG_WARN(kConnectionTarget, "command subscription failed", {"error", CoreError::zenoh(subscribed.error()).to_string()});
        co_await zs->close();
        co_return none;
    }
    // The queue between subscriber and loop holds one sample: the
    // subscriber's own queue (100 samples) is the one that fills.
    auto queue = runtime::channel<CommandSample>(1);
    runtime::spawn(ex, "command subscription", pump_commands(std::move(*subscribed), std::move(queue.first)));
    settings.failures->clear();

    ControlChannel channel{transport::ZenohTransport{device_id, session->routes, std::make_shared<ZenohLink>(zs)},
                           std::move(queue.second)};
    std::optional<ControlChannel> out(std::move(channel));
    co_return out;
}

}  // namespace strell_core::daemon
