// The HTTP stand-in as a process of its own, for tests that need the server
// outside the test process (a fake Control for the agent binary, say).
//
//   strell_http_stand_in --routes routes.json [--log requests.jsonl]
//                        [--tls-cert server.crt --tls-key server.key] [--port N]
//   strell_http_stand_in --proxy
//
// Prints "port N" on a line of its own once it listens, then serves until
// SIGTERM or SIGINT. routes.json:
//
//   {"routes": [{"method": "GET", "path": "/api/v1/x", "status": 200,
//                "headers": {"content-type": "application/json"}, "body": "{}"},
//               {"method": "POST", "path": "/stream", "chunks": ["a", "b"], "delay_ms": 5},
//               {"method": "POST", "path": "/events", "sse": ["{}", "[DONE]"]},
//               {"method": "GET", "path": "/broken", "body": "xy", "end": "reset"}],
//    "files": [{"path": "/files/a.bin", "content": "bytes"}]}
//
// "end" is "reset", "close" or "silence". Each request goes to the log file as
// one JSON line: connection, method, target, headers (pairs) and body.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "tests/support/connect_proxy.hpp"
#include "tests/support/http_stand_in.hpp"

namespace json = boost::json;
using namespace strell_test_support;

namespace {

std::string text_of(const json::object& o, std::string_view key, std::string fallback = "") {
    auto it = o.find(key);
    return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : fallback;
}

StandInReply reply_of(const json::object& r) {
    auto status_it = r.find("status");
    unsigned status = status_it != r.end() && status_it->value().is_int64()
                          ? static_cast<unsigned>(status_it->value().get_int64())
                          : 200;
    StandInReply reply = StandInReply::status(status);
    if (auto h = r.find("headers"); h != r.end() && h->value().is_object())
        for (const auto& [name, value] : h->value().get_object())
            if (value.is_string()) reply.header(std::string(name), std::string(value.get_string()));
    std::chrono::milliseconds delay(0);
    if (auto d = r.find("delay_ms"); d != r.end() && d->value().is_int64()) delay = std::chrono::milliseconds(d->value().get_int64());
    if (auto sse = r.find("sse"); sse != r.end() && sse->value().is_array()) {
        reply.header("content-type", "text/event-stream").chunked();
        for (const auto& e : sse->value().get_array()) {
            if (delay.count()) reply.delay(delay);
            if (e.is_string()) reply.event(std::string(e.get_string()));
        }
    } else if (auto chunks = r.find("chunks"); chunks != r.end() && chunks->value().is_array()) {
        reply.chunked();
        for (const auto& c : chunks->value().get_array()) {
            if (delay.count()) reply.delay(delay);
            if (c.is_string()) reply.send(std::string(c.get_string()));
        }
    } else if (r.contains("body")) {
        reply.body(text_of(r, "body"));
    }
    std::string end = text_of(r, "end");
    if (end == "reset") reply.reset();
    else if (end == "close") reply.close();
    else if (end == "silence") reply.silence();
    return reply;
}

int wait_for_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Block the signals before any thread starts, so sigwait gets them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    std::string routes_file, log_file;
    StandInOptions options;
    bool proxy = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--routes") routes_file = next();
        else if (a == "--log") log_file = next();
        else if (a == "--tls-cert") options.tls_cert_file = next();
        else if (a == "--tls-key") options.tls_key_file = next();
        else if (a == "--port") options.port = static_cast<std::uint16_t>(std::stoi(next()));
        else if (a == "--proxy") proxy = true;
        else {
            std::cerr << "unknown argument " << a << "\n";
            return 2;
        }
    }

    if (proxy) {
        ConnectProxy p;
        std::cout << "port " << p.port() << std::endl;
        return wait_for_signal();
    }

    json::object script;
    if (!routes_file.empty()) {
        std::ifstream in(routes_file);
        std::stringstream text;
        text << in.rdbuf();
        boost::system::error_code ec;
        json::value v = json::parse(text.str(), ec);
        if (ec || !v.is_object()) {
            std::cerr << "cannot read " << routes_file << "\n";
            return 2;
        }
        script = v.get_object();
    }

    HttpStandIn server(options);
    auto log = std::make_shared<std::ofstream>();
    auto log_mu = std::make_shared<std::mutex>();
    if (!log_file.empty()) log->open(log_file, std::ios::app);

    auto logged = [log, log_mu](StandInHandler inner) -> StandInHandler {
        return [log, log_mu, inner](const StandInRequest& req) {
            if (log->is_open()) {
                json::array headers;
                for (const auto& [n, v] : req.headers) headers.push_back(json::array{json::string(n), json::string(v)});
                json::object line{{"connection", req.connection}, {"method", req.method}, {"target", req.target},
                                  {"headers", std::move(headers)}, {"body", req.body}};
                std::lock_guard<std::mutex> lock(*log_mu);
                *log << json::serialize(line) << std::endl;
            }
            return inner(req);
        };
    };

    if (auto routes = script.find("routes"); routes != script.end() && routes->value().is_array()) {
        for (const auto& r : routes->value().get_array()) {
            if (!r.is_object()) continue;
            const auto& o = r.get_object();
            StandInReply reply = reply_of(o);
            server.on(text_of(o, "method", "GET"), text_of(o, "path", "/"),
                      logged([reply](const StandInRequest&) { return reply; }));
        }
    }
    if (auto files = script.find("files"); files != script.end() && files->value().is_array()) {
        for (const auto& f : files->value().get_array()) {
            if (!f.is_object()) continue;
            auto content = std::make_shared<std::string>(text_of(f.get_object(), "content"));
            StandInHandler h = logged([content](const StandInRequest& req) { return file_reply(req, *content); });
            std::string path = text_of(f.get_object(), "path", "/");
            server.on("GET", path, h);
            server.on("HEAD", path, h);
        }
    }
    // Anything else is logged too, and answered 404.
    server.on("*", "*", logged([](const StandInRequest& req) {
                  return StandInReply::text("no route for " + req.method + " " + req.path, 404);
              }));

    std::cout << "port " << server.port() << std::endl;
    return wait_for_signal();
}
