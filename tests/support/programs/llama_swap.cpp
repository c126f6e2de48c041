// A stand-in llama-swap, started as the engine starts the real one:
//
//   llama-swap --config swap_config.json --listen 127.0.0.1:PORT
//
// It reads the configuration's `apiKeys` and each model's `cmd`, `proxy` and
// `env`, putting the value of an environment variable in place of
// "${env.NAME}". Every endpoint wants one of the keys as a Bearer token;
// without it the answer is 401 {"src":"llama-swap", ...}.
//
//   GET /running                  200 {"running":[...]}
//   GET /v1/models                the configured models
//   GET /upstream/{alias}/health  starts the model's cmd (once), waits up to
//                                 healthCheckTimeout for its /health, relays
//                                 the answer; 500 when the server exits first
//   GET /api/events               the event stream, from STAND_IN_SWAP_EVENTS
//   POST /v1/*                    the body's "model" started as for a health
//                                 request, then the request sent on to its
//                                 proxy with its Authorization and
//                                 Content-Type; the answer comes back once the
//                                 server has given all of it (an event stream
//                                 one event a chunk); 404 for a model it
//                                 doesn't have
//
// Scripted through the environment:
//   STAND_IN_SWAP_EXIT   print this line (when not empty) and exit 3 at once
//   STAND_IN_SWAP_MUTE   run without listening
//   STAND_IN_SWAP_PLAIN  answer /running 200 without asking for a key, as an
//                        unrelated web server would
//   STAND_IN_SWAP_NOSRC  refuse without the "src" member
//   STAND_IN_SWAP_EVENTS a script for each /api/events stream, one step a
//                        line: "chunk TEXT" sends TEXT as one chunk ("\n"
//                        in it a newline), "pause MS" waits, "after-health N"
//                        waits until this llama-swap has been asked for the
//                        N-th health (a load), "drop" ends the stream; after
//                        the last step the stream stays open
//   STAND_IN_SWAP_MODELS a file whose content is the /v1/models body
//   STAND_IN_SWAP_CALLS  a file that gets a line "health ALIAS" for each
//                        health asked for

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/http/client.hpp"
#include "core/platform/process.hpp"
#include "core/platform/process_tree.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/program_args.hpp"

namespace bjson = boost::json;
using namespace strell_test_support;
namespace platform = strell_core::platform;

namespace {

struct Model {
    std::string cmd;
    std::string proxy;
    std::map<std::string, std::string> env;
};

std::string substituted(std::string text) {
    for (std::size_t at = text.find("${env."); at != std::string::npos; at = text.find("${env.", at)) {
        const auto end = text.find('}', at);
        if (end == std::string::npos) break;
        const std::string name = text.substr(at + 6, end - at - 6);
        const char* value = std::getenv(name.c_str());
        const std::string v = value ? value : "";
        text.replace(at, end - at + 1, v);
        at += v.size();
    }
    return text;
}

// A command line split as llama-swap splits it: blanks separate, double
// quotes group.
std::vector<std::string> split_command(const std::string& cmd) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false, any = false;
    for (char c : cmd) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if ((c == ' ' || c == '\n' || c == '\t') && !quoted) {
            if (any) out.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur += c;
            any = true;
        }
    }
    if (any) out.push_back(cur);
    return out;
}

// What a model's server answered; status 0 when nothing answered.
struct Answer {
    unsigned status = 0;
    std::string content_type;
    std::string body;
};

// A blocking request on loopback, waiting at most `read_limit` between
// pieces of the answer.
Answer loopback_send(strell_core::http::Request r, std::chrono::milliseconds read_limit) {
    static const auto client = [] {
        strell_core::http::ClientSettings s;
        s.connect_timeout = std::chrono::milliseconds(500);
        // Each request runs on an io_context of its own, which a pooled
        // connection would outlive.
        s.max_idle_per_host = 0;
        return *strell_core::http::Client::create(s);
    }();
    r.read_timeout = read_limit;
    boost::asio::io_context io;
    Answer answer;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto reply = co_await client.send(std::move(r));
            if (!reply) co_return;
            if (const std::string* type = reply->header("content-type")) answer.content_type = *type;
            auto text = co_await reply->read_body();
            if (!text) co_return;
            answer.body = *text;
            answer.status = reply->status();
        },
        boost::asio::detached);
    io.run();
    return answer;
}

// A blocking GET on loopback: the status, or 0 when nothing answered.
unsigned loopback_get(const std::string& url, std::string* body) {
    strell_core::http::Request r;
    r.url = url;
    Answer answer = loopback_send(std::move(r), std::chrono::milliseconds(1000));
    if (body) *body = std::move(answer.body);
    return answer.status;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string unescaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The health requests so far, and the gates of the event streams that wait
// for a number of them.
class HealthCalls {
public:
    explicit HealthCalls(const char* log) : log_(log ? log : "") {}

    void count(const std::string& alias) {
        std::lock_guard lk(mu_);
        ++seen_;
        if (!log_.empty()) std::ofstream(log_, std::ios::app) << "health " << alias << "\n";
        for (auto& [n, gate] : waiting_)
            if (n <= seen_) gate.open();
    }
    // A gate that opens with the n-th health request.
    Gate after(int n) {
        std::lock_guard lk(mu_);
        Gate gate;
        if (n <= seen_) gate.open();
        else waiting_.emplace_back(n, gate);
        return gate;
    }

private:
    std::string log_;
    std::mutex mu_;
    int seen_ = 0;
    std::vector<std::pair<int, Gate>> waiting_;
};

StandInReply scripted_stream(const std::string& script_path, HealthCalls& calls) {
    StandInReply reply = StandInReply::status(200).header("content-type", "text/event-stream").chunked();
    std::istringstream script(file_text(script_path));
    std::string line;
    while (std::getline(script, line)) {
        if (line.rfind("chunk ", 0) == 0) reply.send(unescaped(line.substr(6)));
        else if (line.rfind("pause ", 0) == 0) reply.delay(std::chrono::milliseconds(std::stoi(line.substr(6))));
        else if (line.rfind("after-health ", 0) == 0) reply.wait(calls.after(std::stoi(line.substr(13))));
        else if (line == "drop") return reply.close();
    }
    return reply.silence();
}

struct Swap {
    std::vector<std::string> keys;
    std::map<std::string, Model> models;
    std::chrono::seconds health_timeout{120};
    std::mutex mu;
    std::map<std::string, platform::ChildSlot> servers;
    HealthCalls calls{std::getenv("STAND_IN_SWAP_CALLS")};

    bool authorised(const StandInRequest& r) const {
        const std::string* auth = r.header("authorization");
        if (!auth) return false;
        for (const auto& k : keys)
            if (!k.empty() && *auth == "Bearer " + k) return true;
        return false;
    }

    StandInReply health(const std::string& alias) {
        auto it = models.find(alias);
        if (it == models.end()) return StandInReply::json(R"({"error":"model not found"})", 404);
        calls.count(alias);
        std::string body;
        unsigned status = 0;
        if (auto failed = ready(it->second, alias, body, status)) return std::move(*failed);
        return StandInReply::json(body, status);
    }

    // The request sent on to the server of the model its body names, started
    // first when it isn't running.
    StandInReply forward(const StandInRequest& r) {
        std::error_code ec;
        const bjson::value body = bjson::parse(r.body, ec);
        const bjson::value* model = !ec && body.is_object() ? body.as_object().if_contains("model") : nullptr;
        const std::string alias = model && model->is_string() ? std::string(model->as_string()) : std::string();
        auto it = models.find(alias);
        if (it == models.end())
            return StandInReply::json(R"({"error":"could not find suitable inference handler for )" + alias + "\"}", 404);
        std::string health_body;
        unsigned health_status = 0;
        if (auto failed = ready(it->second, alias, health_body, health_status)) return std::move(*failed);
        strell_core::http::Request sent;
        sent.method = strell_core::http::Method::Post;
        sent.url = it->second.proxy + r.target;
        for (const char* name : {"authorization", "content-type"})
            if (const std::string* value = r.header(name)) sent.headers.emplace_back(name, *value);
        sent.body = r.body;
        // A real model can take a while before its first token.
        Answer answer = loopback_send(std::move(sent), std::chrono::minutes(5));
        if (answer.status == 0) return StandInReply::text("upstream didn't answer", 502);
        StandInReply reply = StandInReply::status(answer.status);
        if (!answer.content_type.empty()) reply.header("content-type", answer.content_type);
        if (answer.content_type.rfind("text/event-stream", 0) != 0) return reply.body(std::move(answer.body));
        reply.chunked();
        for (std::size_t at = 0; at < answer.body.size();) {
            std::size_t end = answer.body.find("\n\n", at);
            end = end == std::string::npos ? answer.body.size() : end + 2;
            reply.send(answer.body.substr(at, end - at));
            at = end;
        }
        return reply;
    }

    // Starts the model's server once and waits for its health; an error reply
    // when it didn't come up, else none with the health's answer.
    std::optional<StandInReply> ready(const Model& model, const std::string& alias, std::string& body, unsigned& status) {
        std::lock_guard lk(mu);
        platform::ChildSlot& slot = servers[alias];
        if (!slot || slot->try_wait().value_or(std::nullopt)) {
            const std::vector<std::string> parts = split_command(model.cmd);
            if (parts.empty()) return StandInReply::text("no command", 500);
            platform::Command c(parts.front(), std::vector<std::string>(parts.begin() + 1, parts.end()));
            for (const auto& [name, value] : model.env) c.env[name] = value;
            auto child = platform::spawn(c);
            if (!child) return StandInReply::text("upstream command couldn't start", 500);
            slot.emplace(std::move(*child));
        }
        // As llama-swap does, the server gets the configuration's
        // healthCheckTimeout to answer: a sanitized stand-in server on a busy
        // machine takes seconds to start.
        const auto deadline = std::chrono::steady_clock::now() + health_timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            auto ended = slot->try_wait();
            if (ended && *ended) return StandInReply::text("upstream command exited prematurely", 500);
            status = loopback_get(model.proxy + "/health", &body);
            if (status != 0) return std::nullopt;
        }
        return StandInReply::text("health check timed out", 500);
    }

    void end_servers() {
        std::lock_guard lk(mu);
        for (auto& [alias, slot] : servers)
            if (slot && !slot->status()) {
                platform::end_process_tree(slot->pid(), slot->leads_group());
                (void)slot->wait();
            }
    }
};

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (const char* line = std::getenv("STAND_IN_SWAP_EXIT")) {
        if (*line) std::cout << "llama-swap stand-in starting\n" << line << "\n\n";
        return 3;
    }
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGTERM);
    sigaddset(&wanted, SIGINT);
    pthread_sigmask(SIG_BLOCK, &wanted, nullptr);
    if (std::getenv("STAND_IN_SWAP_MUTE")) {
        int sig = 0;
        sigwait(&wanted, &sig);
        return 0;
    }

    const std::string config_path = arg_after(args, "--config");
    const std::string listen = arg_after(args, "--listen");
    std::ifstream in(config_path);
    std::stringstream text;
    text << in.rdbuf();
    Swap swap;
    const bjson::value config = bjson::parse(text.str());
    for (const auto& k : config.at("apiKeys").as_array()) swap.keys.push_back(substituted(std::string(k.as_string())));
    if (const auto* timeout = config.as_object().if_contains("healthCheckTimeout"))
        swap.health_timeout = std::chrono::seconds(timeout->to_number<std::int64_t>());
    for (const auto& [alias, entry] : config.at("models").as_object()) {
        Model m;
        m.cmd = substituted(std::string(entry.at("cmd").as_string()));
        m.proxy = std::string(entry.at("proxy").as_string());
        if (const auto* env = entry.as_object().if_contains("env"))
            for (const auto& e : env->as_array()) {
                const std::string kv = substituted(std::string(e.as_string()));
                const auto eq = kv.find('=');
                if (eq != std::string::npos) m.env[kv.substr(0, eq)] = kv.substr(eq + 1);
            }
        swap.models.emplace(std::string(alias), std::move(m));
    }

    const auto colon = listen.rfind(':');
    const auto port = static_cast<std::uint16_t>(std::stoi(listen.substr(colon + 1)));
    // Routes first: the agent's probe connects as soon as the port opens.
    HttpStandIn server(StandInOptions{"", "", port, true});
    const bool no_src = std::getenv("STAND_IN_SWAP_NOSRC") != nullptr;
    const bool plain = std::getenv("STAND_IN_SWAP_PLAIN") != nullptr;
    const auto refuse = [no_src] {
        if (no_src) return StandInReply::json(R"({"error":"unauthorized","src":"other"})", 401);
        return StandInReply::json(R"({"error":"unauthorized","src":"llama-swap"})", 401);
    };
    server.on("GET", "/running", [&](const StandInRequest& r) {
        if (!plain && !swap.authorised(r)) return refuse();
        return StandInReply::json(R"({"running":[]})");
    });
    const char* events_script = std::getenv("STAND_IN_SWAP_EVENTS");
    server.on("GET", "/api/events", [&](const StandInRequest& r) {
        if (!swap.authorised(r)) return refuse();
        if (!events_script) return StandInReply::status(200).header("content-type", "text/event-stream").chunked().silence();
        return scripted_stream(events_script, swap.calls);
    });
    const char* models_body = std::getenv("STAND_IN_SWAP_MODELS");
    server.on("GET", "/v1/models", [&](const StandInRequest& r) {
        if (!swap.authorised(r)) return refuse();
        if (models_body) return StandInReply::json(file_text(models_body));
        bjson::array data;
        for (const auto& [alias, m] : swap.models)
            data.push_back(bjson::object{{"id", alias}, {"object", "model"},
                                         {"capabilities", bjson::object{{"function_calling", true}}}});
        return StandInReply::json(bjson::serialize(bjson::object{{"object", "list"}, {"data", data}}));
    });
    server.on_slow("GET", "/upstream/*", [&](const StandInRequest& r) {
        if (!swap.authorised(r)) return refuse();
        const std::string rest = r.path.substr(std::string("/upstream/").size());
        const auto slash = rest.find('/');
        if (slash == std::string::npos || rest.substr(slash) != "/health") return StandInReply::text("not here", 404);
        // The alias is one escaped segment.
        std::string alias;
        for (std::size_t i = 0; i < slash; ++i) {
            if (rest[i] == '%' && i + 2 < slash) {
                alias += static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                alias += rest[i];
            }
        }
        return swap.health(alias);
    });
    server.on_slow("POST", "/v1/*", [&](const StandInRequest& r) {
        if (!swap.authorised(r)) return refuse();
        return swap.forward(r);
    });
    std::cout << "llama-swap stand-in listening on " << listen << "\n" << std::flush;
    server.start();

    int sig = 0;
    sigwait(&wanted, &sig);
    swap.end_servers();
    return 0;
}
