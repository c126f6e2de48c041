// The gateway of the chat bench: the serving proxy's gateway on GATEWAY_PORT
// with the model engine on ENGINE_PORT (the bench's stand-in upstream), as
// the agent runs it once a model serves, without the rest of the agent.
//
//   chat_gateway GATEWAY_PORT ENGINE_PORT

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <iostream>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/watch.hpp"
#include "core/serve/forward/inference.hpp"
#include "core/serve/server.hpp"

namespace asio = boost::asio;
namespace sv = strell_core::serve;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: chat_gateway GATEWAY_PORT ENGINE_PORT\n";
        return 2;
    }
    const auto gateway_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    strell_core::routing::GatewayRouting own;
    own.local_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    auto gateway = std::make_shared<sv::GatewayContext>();
    gateway->gateway_routing.send(own);
    gateway->local_serving.send(true);
    auto usage = strell_core::runtime::channel<sv::UsageRecord>(1024);
    gateway->usage = std::make_shared<const sv::UsageSender>(usage.first);
    gateway->inference = std::make_shared<sv::ForwardingInference>();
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
