// A stand-in whisper-server, started as the speech engine starts the real one:
//
//   whisper-server --model M --host 127.0.0.1 --port P
//                  [--language L] [--threads N] [--beam-size N]
//
// It prints its arguments and "whisper-server stand-in listening on
// 127.0.0.1:P", then serves POST /inference (a multipart form). A model file
// that doesn't exist ends it with exit code 1, as the real one does.
//
// Scripted through the environment:
//   STAND_IN_WHISPER_RECORD  a folder: each request's form is written there
//                            as N.body with its Content-Type in N.type
//                            (N = 1, 2, ...)
//   STAND_IN_WHISPER_SCRIPT  a file read at each request: the status on the
//                            first line, the body after it; without it the
//                            answer is 200 {"text":"stand-in transcript"}

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/http_stand_in.hpp"
#include "tests/support/program_args.hpp"

using namespace strell_test_support;

namespace {

std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

StandInReply scripted(const std::string& script) {
    std::ifstream in(script, std::ios::binary);
    if (script.empty() || !in) return StandInReply::json(R"({"text":"stand-in transcript"})");
    std::string status;
    std::getline(in, status);
    std::ostringstream rest;
    rest << in.rdbuf();
    return StandInReply::json(rest.str(), static_cast<unsigned>(std::stoul(status)));
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGTERM);
    sigaddset(&wanted, SIGINT);
    pthread_sigmask(SIG_BLOCK, &wanted, nullptr);

    std::cout << "whisper-server stand-in args:";
    for (const auto& a : args) std::cout << " " << a;
    std::cout << std::endl;
    const std::string model = arg_after(args, "--model");
    if (model.empty() || !std::filesystem::exists(model)) {
        std::cerr << "error: failed to load model '" << model << "'" << std::endl;
        return 1;
    }
    if (arg_after(args, "--host") != "127.0.0.1") {
        std::cerr << "the stand-in listens on 127.0.0.1 only" << std::endl;
        return 2;
    }
    const std::string port_text = arg_after(args, "--port");
    const auto port = static_cast<std::uint16_t>(std::stoi(port_text));
    std::unique_ptr<HttpStandIn> server;
    try {
        server = std::make_unique<HttpStandIn>(StandInOptions{"", "", port, true});
    } catch (const std::exception&) {
        std::cerr << "error: couldn't bind to server socket: hostname=127.0.0.1 port=" << port_text << std::endl;
        return 1;
    }
    const std::string record = env_text("STAND_IN_WHISPER_RECORD");
    const std::string script = env_text("STAND_IN_WHISPER_SCRIPT");
    auto seen = std::make_shared<std::pair<std::mutex, int>>();
    server->on("POST", "/inference", [record, script, seen](const StandInRequest& r) {
        if (!record.empty()) {
            int n = 0;
            {
                std::lock_guard lk(seen->first);
                n = ++seen->second;
            }
            const std::filesystem::path dir(record);
            const std::string* type = r.header("content-type");
            std::ofstream(dir / (std::to_string(n) + ".type"), std::ios::binary) << (type ? *type : "");
            std::ofstream(dir / (std::to_string(n) + ".body"), std::ios::binary) << r.body;
        }
        return scripted(script);
    });
    std::cout << "whisper-server stand-in listening on 127.0.0.1:" << port_text << std::endl;
    server->start();

    int sig = 0;
    sigwait(&wanted, &sig);
    return 0;
}
