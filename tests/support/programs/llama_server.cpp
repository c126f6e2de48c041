// A stand-in llama-server, with the command line llama-swap's configuration
// gives it:
//
//   llama-server --model M --alias A --port P [--ctx-size N ...] [--log-file F]
//   llama-server --list-devices
//
// It serves GET /health (open, as llama-server's is), and GET /v1/models and
// POST /v1/chat/completions (with the Bearer key from LLAMA_API_KEY) on
// 127.0.0.1:P. A chat is answered with "stand-in reply from A to: " and the
// last message's text, whole or as an event stream (a role chunk, one chunk
// a word, the finish chunk, a usage chunk when stream_options.include_usage
// asks for one, then [DONE]), with the tokens counted as words. When P can't
// be bound it writes llama-server's bind failure to the log file and exits 1.
// Without --port it only waits until it is ended (a leftover process for
// tests).
//
// Its log lines, scripted through the environment:
//
//   STAND_IN_SERVER_OFFLOAD  the counts of its offload line ("20/33"; 33/33
//                            when unset)
//   STAND_IN_SERVER_FAILURE  "cuda" or "vulkan": writes that build's failure
//                            to the log and exits 1 instead of serving
//
// --list-devices answers from files beside the program as it was started
// (argv[0], so a link named llama-server in a build folder serves that
// folder):
//
//   list-devices.out    printed on standard output
//   list-devices.err    printed on standard error
//   list-devices.exit   the exit code, "signal" to end by SIGKILL, or "hang" to
//                       wait (after printing) until it is ended
//   list-devices.runs   one line appended per run: the LD_LIBRARY_PATH it got

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/http_stand_in.hpp"
#include "tests/support/program_args.hpp"

using namespace strell_test_support;

namespace {

std::string read_all(const std::filesystem::path& p, bool& found) {
    std::ifstream in(p, std::ios::binary);
    found = static_cast<bool>(in);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int list_devices(const char* program) {
    const std::filesystem::path dir = std::filesystem::path(program).parent_path();
    {
        std::ofstream runs(dir / "list-devices.runs", std::ios::app);
        const char* lib = std::getenv("LD_LIBRARY_PATH");
        runs << (lib ? lib : "") << "\n";
    }
    bool found = false;
    std::cout << read_all(dir / "list-devices.out", found) << std::flush;
    std::cerr << read_all(dir / "list-devices.err", found) << std::flush;
    const std::string code = read_all(dir / "list-devices.exit", found);
    if (!found) return 0;
    if (code.rfind("signal", 0) == 0) ::raise(SIGKILL);
    if (code.rfind("hang", 0) == 0)
        for (;;) ::pause();
    return std::atoi(code.c_str());
}

namespace bjson = boost::json;

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// The last message's text: a string, or the text parts of a list.
std::string last_message_text(const bjson::value& body) {
    const bjson::value* messages = body.is_object() ? body.as_object().if_contains("messages") : nullptr;
    if (!messages || !messages->is_array() || messages->as_array().empty()) return {};
    const bjson::value& last = messages->as_array().back();
    const bjson::value* content = last.is_object() ? last.as_object().if_contains("content") : nullptr;
    if (!content) return {};
    if (content->is_string()) return std::string(content->as_string());
    std::string text;
    if (content->is_array())
        for (const auto& part : content->as_array())
            if (const auto* t = part.is_object() ? part.as_object().if_contains("text") : nullptr; t && t->is_string())
                text += std::string(t->as_string());
    return text;
}

bjson::object usage_of(std::size_t prompt, std::size_t completion) {
    return {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}};
}

bjson::object chunk(const std::string& alias, bjson::value delta, bjson::value finish) {
    return {{"id", "chatcmpl-stand-in"},
            {"object", "chat.completion.chunk"},
            {"created", 0},
            {"model", alias},
            {"choices", bjson::array{bjson::object{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}}}};
}

StandInReply chat_reply(const std::string& alias, const StandInRequest& r) {
    std::error_code ec;
    const bjson::value body = bjson::parse(r.body, ec);
    if (ec || !body.is_object())
        return StandInReply::json(R"({"error":{"code":400,"message":"invalid JSON","type":"invalid_request_error"}})", 400);
    const std::string asked = last_message_text(body);
    const std::string reply = "stand-in reply from " + alias + " to: " + asked;
    const std::size_t prompt = words_of(asked).size();
    const std::vector<std::string> words = words_of(reply);
    const bjson::value* stream = body.as_object().if_contains("stream");
    if (!stream || !stream->is_bool() || !stream->as_bool()) {
        bjson::object whole{
            {"id", "chatcmpl-stand-in"},
            {"object", "chat.completion"},
            {"created", 0},
            {"model", alias},
            {"choices", bjson::array{bjson::object{{"index", 0},
                                                   {"message", bjson::object{{"role", "assistant"}, {"content", reply}}},
                                                   {"finish_reason", "stop"}}}},
            {"usage", usage_of(prompt, words.size())}};
        return StandInReply::json(bjson::serialize(whole));
    }
    StandInReply sse = StandInReply::sse();
    sse.event(bjson::serialize(chunk(alias, bjson::object{{"role", "assistant"}, {"content", ""}}, nullptr)));
    for (std::size_t i = 0; i < words.size(); ++i)
        sse.event(bjson::serialize(chunk(alias, bjson::object{{"content", (i ? " " : "") + words[i]}}, nullptr)));
    sse.event(bjson::serialize(chunk(alias, bjson::object{}, "stop")));
    const bjson::value* options = body.as_object().if_contains("stream_options");
    const bjson::value* include = options && options->is_object() ? options->as_object().if_contains("include_usage") : nullptr;
    if (include && include->is_bool() && include->as_bool()) {
        bjson::object usage{{"id", "chatcmpl-stand-in"}, {"object", "chat.completion.chunk"}, {"created", 0},
                            {"model", alias},         {"choices", bjson::array{}},          {"usage", usage_of(prompt, words.size())}};
        sse.event(bjson::serialize(usage));
    }
    sse.event("[DONE]");
    return sse;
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
    if (has_arg(args, "--list-devices")) return list_devices(argv[0]);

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

    if (const char* failure = std::getenv("STAND_IN_SERVER_FAILURE")) {
        log_line(log, "0.00.000.000 I load_backend: loaded GPU backend");
        if (std::string(failure) == "cuda")
            log_line(log, "0.00.000.001 E ggml_cuda_compute_forward: CUDA error: the provided PTX was compiled with an "
                          "unsupported toolchain.");
        else
            log_line(log, "0.00.000.001 E ggml_vulkan: vk::Device::createComputePipeline: ErrorDeviceLost");
        return 1;
    }
    const char* offload = std::getenv("STAND_IN_SERVER_OFFLOAD");
    const std::string counts = offload ? offload : "33/33";

    std::unique_ptr<HttpStandIn> server;
    try {
        server = std::make_unique<HttpStandIn>(StandInOptions{"", "", port, true});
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
    server->on("POST", "/v1/chat/completions", [key, alias](const StandInRequest& r) {
        const std::string* auth = r.header("authorization");
        if (!key.empty() && (!auth || *auth != "Bearer " + key))
            return StandInReply::json(R"({"error":{"message":"Invalid API Key"}})", 401);
        return chat_reply(alias, r);
    });
    log_line(log, "0.00.000.001 I main: server is listening on http://127.0.0.1:" + port_text);
    log_line(log, "0.00.000.002 I load_tensors: offloaded " + counts + " layers to GPU");
    server->start();

    int sig = 0;
    sigwait(&wanted, &sig);
    return 0;
}
