#pragma once
// A small Zenoh router for tests, on 127.0.0.1 only: accepts client sessions
// over tcp/, tls/ and ws/ (optionally checking user/password), negotiates the
// batch size and the protocol patch as a 1.x router does, records the puts
// and subscriber declarations it receives and the keep-alives, answers
// interests with the subscribers of its other sessions (for an interest in
// the future too, those declared later and the end of each it told of),
// reads past what it does not route, sends documents to the clients (full
// key, key through a declared scope, or in fragments; reliable or best
// effort), and can fall silent or drop every session on demand.
// It runs on a thread of its own; every method may be called from the test.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace strell_test_support {

struct ZenohRouterOptions {
    bool tcp = true;
    // The tcp/ listener's port; 0: a free one of the system's choosing.
    std::uint16_t tcp_port = 0;
    bool tls = false;
    bool ws = false;
    // PEM files of the tls/ listener.
    std::string tls_cert_file;
    std::string tls_key_file;
    // When set, clients must authenticate with this user and password.
    std::optional<std::pair<std::string, std::string>> usrpwd;
    // Announced in OpenAck; keep-alives go out every lease/4.
    std::chrono::milliseconds lease{10000};
    // The largest batch this router takes; InitAck announces the smaller of
    // this and the client's.
    std::uint16_t batch_size = 65535;
    // The protocol patch this router speaks (1: FRAGMENT first/drop markers);
    // InitAck carries it when the client announced a patch too.
    std::uint8_t patch = 1;
};

class ZenohRouter {
public:
    struct Put {
        std::string key;
        std::string payload;
    };
    enum class KeyForm { Full, Declared, Fragmented };

    explicit ZenohRouter(ZenohRouterOptions options = {});
    ~ZenohRouter();
    ZenohRouter(const ZenohRouter&) = delete;
    ZenohRouter& operator=(const ZenohRouter&) = delete;

    // "tcp/127.0.0.1:PORT" and the like; tls/ uses `host` for the name check.
    std::string endpoint(const std::string& protocol, const std::string& host = "127.0.0.1") const;
    std::uint16_t port(const std::string& protocol) const;
    // Hex, as the client reports it in routers().
    std::string zid() const;

    std::vector<Put> puts() const;
    bool wait_for_puts(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Key expressions of every subscriber declaration received, in order.
    std::vector<std::string> subscriptions() const;
    bool wait_for_subscriptions(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    std::size_t sessions_opened() const;
    bool wait_for_sessions(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    std::size_t sessions_refused() const;
    std::size_t sessions_closed_by_client() const;
    bool wait_for_client_close(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    std::vector<std::chrono::steady_clock::time_point> keep_alives() const;
    // Frames or fragments whose sequence number was not the next one.
    std::size_t sequence_errors() const;
    // Batches this router could not decode.
    std::size_t decode_errors() const;
    // Network messages and declarations read past without being routed.
    std::size_t skipped_messages() const;

    // Sends a put to every open session, on its reliable or its best-effort
    // channel. A full key that does not fit the session's batch goes in fragments.
    void send_put(const std::string& key, const std::string& payload, KeyForm form = KeyForm::Full,
                  bool reliable = true);
    // From now on sends nothing (no keep-alives, no answers) and ignores input.
    void stop_answering();
    void resume_answering();
    // Closes every session's connection without a CLOSE message.
    void drop_sessions();

    struct Impl;  // defined in the source; public so its coroutines can name it

private:
    std::shared_ptr<Impl> impl_;
};

// A test certificate authority and a server certificate it signed, for
// localhost and 127.0.0.1, made with the openssl command in `dir`.
struct TestCertificates {
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
};
std::optional<TestCertificates> make_test_certificates(const std::string& dir);

}  // namespace strell_test_support
