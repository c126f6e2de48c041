// A stand-in llama-server, with the command line llama-swap's configuration
// gives it:
//
//   llama-server --model M --alias A --port P [--ctx-size N ...] [--log-file F]
//   llama-server --list-devices
//
// It serves GET /health (open, as llama-server's is) and GET /v1/models (with
// the Bearer key from LLAMA_API_KEY) on 127.0.0.1:P. When P can't be bound it
// writes llama-server's bind failure to the log file and exits 1. Without
// --port it only waits until it is ended (a leftover process for tests).
//
// Scripted through the environment:
//   STAND_IN_LLAMA_DEVICES       what --list-devices prints
//   STAND_IN_LLAMA_DEVICES_EXIT  its exit code (default 0)

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/http_stand_in.hpp"

using namespace strell_test_support;

namespace {

std::string arg_after(const std::vector<std::string>& args, const std::string& name) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name) return args[i + 1];
    return {};
}

bool has_arg(const std::vector<std::string>& args, const std::string& name) {
    for (const auto& a : args)
        if (a == name) return true;
    return false;
}

void log_line(const std::string& path, const std::string& line) {
    if (path.empty()) {
        std::cerr << line << "\n";
        return;
    }
    std::ofstream(path, std::ios::app) << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (has_arg(args, "--list-devices")) {
        if (const char* listing = std::getenv("STAND_IN_LLAMA_DEVICES")) std::cout << listing;
        std::cout.flush();
        const char* code = std::getenv("STAND_IN_LLAMA_DEVICES_EXIT");
        return code ? std::atoi(code) : 0;
    }

    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGTERM);
    sigaddset(&wanted, SIGINT);
    pthread_sigmask(SIG_BLOCK, &wanted, nullptr);

    const std::string port_text = arg_after(args, "--port");
    const std::string log = arg_after(args, "--log-file");
    if (port_text.empty()) {
        int sig = 0;
        sigwait(&wanted, &sig);
        return 0;
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(port_text));
    const std::string alias = arg_after(args, "--alias");
    const char* key_env = std::getenv("LLAMA_API_KEY");
    const std::string key = key_env ? key_env : "";

    std::unique_ptr<HttpStandIn> server;
    try {
        server = std::make_unique<HttpStandIn>(StandInOptions{"", "", port});
    } catch (const std::exception&) {
        log_line(log, "0.00.000.000 E couldn't bind HTTP server socket, hostname: 127.0.0.1, port: " + port_text);
        return 1;
    }
    server->on("GET", "/health", StandInReply::json(R"({"status":"ok"})"));
    server->on("GET", "/v1/models", [key, alias](const StandInRequest& r) {
        const std::string* auth = r.header("authorization");
        if (!key.empty() && (!auth || *auth != "Bearer " + key))
            return StandInReply::json(R"({"error":{"message":"Invalid API Key"}})", 401);
        return StandInReply::json(R"({"data":[{"id":")" + alias + R"("}]})");
    });
    log_line(log, "0.00.000.001 I main: server is listening on http://127.0.0.1:" + port_text);
    log_line(log, "0.00.000.002 I load_tensors: offloaded 33/33 layers to GPU");

    int sig = 0;
    sigwait(&wanted, &sig);
    return 0;
}
