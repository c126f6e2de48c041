// The desktop pages over HTTP on 127.0.0.1, for the page tests' browser: every
// request is answered as the window toolkit answers it, from the program's
// own asset table and with its content security policy.
//
//   strell_page_server [--port N]
//
// Prints "port N" on a line of its own once it listens, then serves until
// SIGTERM or SIGINT.

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/ui/context/assets.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/program_args.hpp"

using namespace strell_test_support;

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    StandInOptions options;
    if (const std::string port = arg_after(args, "--port"); !port.empty())
        options.port = static_cast<std::uint16_t>(std::stoi(port));
    HttpStandIn server(options);
    server.on("*", "*", [](const StandInRequest& request) {
        const auto answer = tarnwick::ui::context::serve_asset(request.path);
        if (answer.status != 200) return StandInReply::text("not found", 404);
        auto reply = StandInReply::status(200)
                         .header("Content-Type", answer.content_type)
                         .header("Cache-Control", "no-store");
        if (answer.policy) reply.header("Content-Security-Policy", *answer.policy);
        reply.body(std::string(answer.body));
        return reply;
    });
    std::printf("port %u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
