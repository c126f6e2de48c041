// Whether Control still knows the device, as the offers call answers it.

#include "core/daemon/control/connection.hpp"

#include <gtest/gtest.h>

#include "core/log/capture.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/gateway_client.hpp"

namespace strell_core::daemon {
namespace {

using log::Capture;
using log::Level;
using strell_test_support::HttpStandIn;
using strell_test_support::StandInReply;

// Expected when the last argument of refresh_model_offers is true; false selects the desktop text
// below. The two differ only in how they tell the user to register again.
constexpr std::string_view kHeadlessRemoval =
    "Control no longer knows this device, so its cloud keys and routing are dropped; register it again with: "
    "tarnwick register --registration-key <key>";
constexpr std::string_view kDesktopRemoval =
    "Control no longer knows this device, so its cloud keys and routing are dropped; set it up again in the app";

// With identified false the client is built from an empty optional, so base goes unused and the
// client has neither a device id nor an address from here.
control::SharedControlClient device_client(const std::string& base, bool identified = true) {
    std::optional<state::Identity> id;
    if (identified) id = state::Identity{"d1", "k", base, std::nullopt, std::nullopt};
    return std::make_shared<const control::ControlClient>(control::control_client_new(id));
}

TEST(RefreshModelOffers, OnlyTheThreeUnknownDeviceAnswersMarkTheDeviceRemoved) {
    runtime::Runtime rt;
    struct Case {
        unsigned status;
        bool removed;
    };
    // 402 sits among the refusals on purpose: it is a 4xx like its neighbours, yet must leave the
    // device in place, so a check for the whole 4xx range would fail here.
    const Case cases[] = {{401, true}, {403, true}, {404, true}, {402, false},
                          {400, false}, {500, false}, {503, false}, {200, false}};
    for (const Case& c : cases) {
        HttpStandIn control;
        control.on("GET", "/agent/d1/available-models",
                   c.status == 200 ? StandInReply::json(R"({"models":[]})") : StandInReply::json("{}", c.status));
        Capture logs{"strell_core"};
        EXPECT_EQ(rt.block_on(refresh_model_offers(device_client(control.base_url()), true, true)), c.removed)
            << c.status;
        // Exactly one request, for 500 and 503 as well: a failed call is not retried within the
        // refresh.
        EXPECT_EQ(control.requests().size(), 1u);
        if (c.removed) {
            EXPECT_TRUE(logs.contains(Level::Warn, kHeadlessRemoval)) << logs.text();
            EXPECT_EQ(logs.find(Level::Warn, kHeadlessRemoval)->target, "strell_core::daemon::connection");
        } else {
            EXPECT_TRUE(logs.events().empty()) << c.status << ": " << logs.text();
        }
    }
}

TEST(RefreshModelOffers, AsksNothingUnlessWantedAndStaysSilentWithoutAnAnswer) {
    runtime::Runtime rt;
    HttpStandIn control;
    // The wildcard 404 is a trap: a request that got through would be recorded and would turn the
    // result to true.
    control.on("GET", "*", StandInReply::json("{}", 404));
    Capture logs{"strell_core"};
    // Three separate reasons to ask nothing: offers not wanted, a client without an identity, and
    // no client at all.
    EXPECT_FALSE(rt.block_on(refresh_model_offers(device_client(control.base_url()), false, true)));
    EXPECT_FALSE(rt.block_on(refresh_model_offers(device_client(control.base_url(), false), true, true)));
    EXPECT_FALSE(rt.block_on(refresh_model_offers(nullptr, true, true)));
    EXPECT_TRUE(control.requests().empty());

    // With no listener on the port there is no status to judge, so the result is false, unlike a
    // real 404.
    const std::string closed = "http://127.0.0.1:" + std::to_string(strell_test_support::free_tcp_port());
    EXPECT_FALSE(rt.block_on(refresh_model_offers(device_client(closed), true, true)));
    // The capture has been open since the first call, so this covers all four; it has to precede
    // the calls below, which do warn.
    EXPECT_TRUE(logs.events().empty()) << logs.text();

    // Every unknown-device answer warns, in the desktop's words there.
    EXPECT_TRUE(rt.block_on(refresh_model_offers(device_client(control.base_url()), true, false)));
    // The repeat is deliberate: a warning given only once would leave the count at 1.
    EXPECT_TRUE(rt.block_on(refresh_model_offers(device_client(control.base_url()), true, false)));
    std::size_t warned = 0;
    // Each comparison adds 0 or 1, so only events with exactly the desktop text count.
    for (const auto& e : logs.events()) warned += e.message == kDesktopRemoval;
    EXPECT_EQ(warned, 2u) << logs.text();
}

}  // namespace
}  // namespace strell_core::daemon
