#pragma once
// A scriptable HTTP/1.1 server for tests, on 127.0.0.1 only: the ground of the
// fake Control, cloud providers, peers and stores. Each route answers with a
// reply script: a status and headers, then body pieces (whole, by length or
// chunked), SSE events, pauses, waits on a gate the test opens, and an end:
// the connection stays open for the next request, or falls silent, is reset or
// is closed. Every request is logged with the id of its connection.
//
//   HttpStandIn server;
//   server.on("POST", "/v1/chat/completions", StandInReply::sse().event("{}").event("[DONE]"));
//   server.on("GET", "/slow", [&](const StandInRequest&) {
//       return StandInReply::status(200).length(10).send("12345").wait(gate).send("67890");
//   });
//   ... server.base_url() + "/slow" ...
//   server.requests()[0].connection
//
// It runs on a thread of its own; every method may be called from the test.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace strell_test_support {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct StandInRequest {
    // 1, 2, ... in the order the connections were accepted.
    std::uint64_t connection = 0;
    std::string method;
    // As sent: origin form, or absolute form from a plain proxy.
    std::string target;
    // Without the query, and without scheme and host of an absolute form.
    std::string path;
    std::string query;
    HttpHeaders headers;
    std::string body;

    // The first header of the name (ASCII case ignored), or nullptr.
    const std::string* header(std::string_view name) const;
};

// Holds a reply at a point until the test opens it (from any thread).
class Gate {
public:
    Gate();
    void open() const;
    bool is_open() const;

private:
    struct State;
    std::shared_ptr<State> st_;
};

class StandInReply {
public:
    // A head with this status (and the usual reason); the body follows.
    static StandInReply status(unsigned code, std::string reason = "");
    // A complete reply with a Content-Length body.
    static StandInReply text(std::string body, unsigned code = 200);
    static StandInReply json(std::string body, unsigned code = 200);
    // 200, text/event-stream, chunked; the events follow with event().
    static StandInReply sse();
    // No reply at all; end it with silence(), reset() or close().
    static StandInReply nothing();

    StandInReply& header(std::string name, std::string value);
    // The whole body, announced with its length.
    StandInReply& body(std::string bytes);
    // Announces a length; the bytes follow with send().
    StandInReply& length(std::uint64_t n);
    // The pieces that follow go out as chunks.
    StandInReply& chunked();
    // One piece of the body, in a write of its own: a chunk when chunked.
    StandInReply& send(std::string bytes);
    // One event as a chunk: "event: {name}\n" when named, then "data: {data}\n\n".
    StandInReply& event(std::string data, std::string name = "");
    // Bytes exactly as given, no framing.
    StandInReply& raw(std::string bytes);
    StandInReply& delay(std::chrono::milliseconds d);
    StandInReply& wait(Gate gate);
    // Ends. Without one, a chunked body gets its last chunk and the
    // connection waits for the next request (unless the request asked to
    // close). silence(): nothing more is sent or read, the connection stays
    // open. reset(): the connection is aborted (RST). close(): closed after
    // what came before.
    StandInReply& silence();
    StandInReply& reset();
    StandInReply& close();

    struct Step;
    const std::vector<Step>& steps() const { return *steps_; }

private:
    StandInReply();
    void add(Step s);
    std::shared_ptr<std::vector<Step>> steps_;
};

// One step of a reply script.
struct StandInReply::Step {
    enum class Kind { Status, Header, Length, Chunked, Piece, Raw, Delay, Wait, Silence, Reset, Close };
    explicit Step(Kind k, std::string text = {}, std::string value = {}, std::uint64_t number = 0)
        : kind(k), a(std::move(text)), b(std::move(value)), n(number) {}
    Kind kind;
    // a: a status's reason, a header's name, or bytes; b: a header's value;
    // n: a status code or a length.
    std::string a, b;
    std::uint64_t n = 0;
    std::chrono::milliseconds d{0};
    std::optional<Gate> gate;
};

using StandInHandler = std::function<StandInReply(const StandInRequest&)>;

// A file's reply with Range answers: 200 with the whole content, 206 with
// Content-Range for one satisfiable "bytes=" range, 416 for one that isn't;
// the body left out for HEAD.
StandInReply file_reply(const StandInRequest& request, const std::string& content,
                        const std::string& content_type = "application/octet-stream");

struct StandInOptions {
    // TLS when both are set.
    std::string tls_cert_file;
    std::string tls_key_file;
    // 0: a free port.
    std::uint16_t port = 0;
    // Listening, but nobody is accepted before start(): a stand-in program
    // that others connect to as soon as its port opens has its routes in
    // place first.
    bool deferred = false;
};

class HttpStandIn {
public:
    explicit HttpStandIn(StandInOptions options = {});
    ~HttpStandIn();
    HttpStandIn(const HttpStandIn&) = delete;
    HttpStandIn& operator=(const HttpStandIn&) = delete;

    // Starts accepting (a deferred stand-in); once only.
    void start();

    std::uint16_t port() const;
    // "http://127.0.0.1:PORT" (https with TLS); `host` in place of 127.0.0.1.
    std::string base_url(std::string_view host = "127.0.0.1") const;

    // The first route whose method and path match answers ("*" as method
    // matches any; a path ending in "*" matches that prefix); others get 404.
    void on(std::string method, std::string path, StandInHandler handler);
    void on(std::string method, std::string path, StandInReply reply);
    // A handler that may block (it waits for another server) runs on a
    // thread of its own, so that the stand-in's other connections go on
    // meanwhile; it must be safe to run beside itself.
    void on_slow(std::string method, std::string path, StandInHandler handler);
    // GET and HEAD of the path answer with file_reply.
    void file(std::string path, std::string content);

    std::vector<StandInRequest> requests() const;
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    std::size_t connections_accepted() const;
    std::size_t connections_closed() const;
    bool wait_for_closed(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Closes every connection that is waiting for its next request.
    void close_idle_connections();

    struct Impl;  // defined in the source; public so its coroutines can name it

private:
    std::shared_ptr<Impl> impl_;
};

// The path of the stand-in as a program of its own (strell_http_stand_in).
std::string http_stand_in_program();

}  // namespace strell_test_support
