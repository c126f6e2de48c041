// The gateway of the chat benches: the serving proxy's gateway on
// GATEWAY_PORT with the model engine on ENGINE_PORT (the bench's stand-in
// upstream), as the agent runs it once a model serves, without the rest of
// the agent. With "cloud", the stand-in is a cloud provider that speaks only
// chat completions instead (its base address in TARNWICK_MISTRAL_BASE), so
// Anthropic and Responses requests are translated both ways.
//
//   chat_gateway GATEWAY_PORT ENGINE_PORT [cloud]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/watch.hpp"
#include "core/serve/forward/inference.hpp"
#include "core/serve/forward/translations.hpp"
#include "core/serve/server.hpp"

namespace asio = boost::asio;
namespace sv = strell_core::serve;

int main(int argc, char** argv) {
    const bool cloud = argc == 4 && std::string_view(argv[3]) == "cloud";
    if (argc != 3 && !cloud) {
        std::cerr << "usage: chat_gateway GATEWAY_PORT ENGINE_PORT [cloud]\n";
        return 2;
    }
    const auto gateway_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    strell_core::routing::GatewayRouting own;
    own.local_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    sv::ForwardingSetup setup;
    if (cloud) {
        own.route = strell_core::state::RouteCloud{"mistral", "bench"};
        own.api_key = "bench-key";
        setup.translation = sv::api_translation();
        setup.reply_translation = sv::reply_translation();
    }
    auto gateway = std::make_shared<sv::GatewayContext>();
    gateway->gateway_routing.send(own);
    gateway->local_serving.send(true);
    auto usage = strell_core::runtime::channel<sv::UsageRecord>(1024);
    gateway->usage = std::make_shared<const sv::UsageSender>(usage.first);
    gateway->inference = std::make_shared<sv::ForwardingInference>(std::move(setup));
    strell_core::runtime::Runtime rt;
    strell_core::runtime::Watch<bool> peer_serving(false), lan_bound(false);
    strell_core::runtime::CancellationToken stop;
    // Usage records are drained so that the queue never fills.
    std::thread drain([rx = std::move(usage.second)]() mutable {
        while (!rx.is_closed()) {
            while (rx.try_recv()) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    drain.detach();
    auto run = asio::co_spawn(asio::make_strand(rt.executor()),
                              sv::run_gateway_server(rt.executor(), gateway_port, peer_serving, lan_bound, gateway, stop, {}),
                              asio::use_future);
    auto result = run.get();
    if (!result) {
        std::cerr << "chat_gateway: " << result.error().to_string() << "\n";
        return 1;
    }
    return 0;
}
