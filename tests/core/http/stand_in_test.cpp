// The stand-ins themselves, where later tests lean on them: Range answers of
// files, the request log, and the stand-ins as programs of their own.

#include <boost/json/parse.hpp>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "core/platform/process.hpp"
#include "tests/core/http/harness.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::http::test {
namespace {

using strell_test_support::HttpStandIn;
using strell_test_support::StandInReply;
using strell_test_support::TempDir;

class StandInTest : public StandInClientTest {};

TEST_F(StandInTest, FilesAnswerRangeRequests) {
    server.file("/f.bin", "0123456789");
    struct Case {
        const char* range;
        unsigned status;
        const char* body;
        const char* content_range;
    };
    const Case cases[] = {
        {"", 200, "0123456789", ""},
        {"bytes=2-4", 206, "234", "bytes 2-4/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=-3", 206, "789", "bytes 7-9/10"},
        {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
        {"bytes=10-", 416, "", "bytes */10"},
        {"bytes=4-2", 416, "", "bytes */10"},
        {"lines=1-2", 200, "0123456789", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        Request r = get(url("/f.bin"));
        if (*c.range) r.headers = {{"range", c.range}};
        Fetched f = fetch(client, r);
        ASSERT_FALSE(f.error) << f.error->text();
        EXPECT_EQ(f.status, c.status);
        EXPECT_EQ(f.body, c.body);
        const std::string* cr = f.header("content-range");
        EXPECT_EQ(cr ? *cr : "", c.content_range);
    }
    Request head = get(url("/f.bin"));
    head.method = Method::Head;
    Fetched h = fetch(client, head);
    EXPECT_EQ(*h.header("content-length"), "10");
    EXPECT_EQ(h.body, "");
}

TEST_F(StandInTest, TheLogKeepsEveryRequestWithItsConnection) {
    server.on("POST", "/v1/*", StandInReply::json("{}"));
    Request r = post(url("/v1/chat?debug=1"), "{\"a\":1}");
    r.headers = {{"authorization", "Bearer k"}, {"content-type", "application/json"}};
    ASSERT_FALSE(fetch(client, r).error);
    Fetched missing = fetch(client, get(url("/elsewhere")));
    EXPECT_EQ(missing.status, 404u);

    auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].target, "/v1/chat?debug=1");
    EXPECT_EQ(log[0].path, "/v1/chat");
    EXPECT_EQ(log[0].query, "debug=1");
    EXPECT_EQ(*log[0].header("Authorization"), "Bearer k");
    EXPECT_EQ(log[0].body, "{\"a\":1}");
    EXPECT_EQ(log[0].connection, 1u);
    EXPECT_EQ(log[1].connection, 1u);
}

// A stand-in program, ended with SIGTERM when the test is done.
class StandInProgram {
public:
    explicit StandInProgram(std::vector<std::string> args) {
        platform::Command cmd(strell_test_support::http_stand_in_program(), std::move(args));
        cmd.stdout_stream = platform::Stdio::pipe();
        auto child = platform::spawn(cmd);
        if (!child) throw std::runtime_error("cannot start the stand-in: " + child.error().message());
        child_.emplace(std::move(*child));
        out_ = child_->take_stdout();
        std::string line = read_line();
        if (line.rfind("port ", 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    }
    ~StandInProgram() {
        ::kill(static_cast<pid_t>(child_->pid()), SIGTERM);
        (void)child_->wait();
    }
    std::uint16_t port() const { return port_; }

private:
    std::string read_line() {
        std::string line;
        char c;
        pollfd p{out_.get(), POLLIN, 0};
        while (::poll(&p, 1, 60000) > 0 && ::read(out_.get(), &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    std::optional<platform::Child> child_;
    platform::UniqueFd out_;
    std::uint16_t port_ = 0;
};

TEST_F(StandInTest, TheProgramServesItsRoutesAndLogsEachRequest) {
    TempDir dir("strell-stand-in");
    strell_test_support::write_text(dir / "routes.json", R"({
      "routes": [
        {"method": "GET", "path": "/api/v1/version", "headers": {"content-type": "application/json"}, "body": "{\"v\":1}"},
        {"method": "POST", "path": "/stream", "chunks": ["a", "b", "c"]},
        {"method": "GET", "path": "/events", "sse": ["{}", "[DONE]"]},
        {"method": "GET", "path": "/broken", "status": 200, "chunks": ["x"], "end": "reset"}
      ],
      "files": [{"path": "/files/a.bin", "content": "abcdef"}]
    })");
    std::string log_file = (dir / "requests.jsonl").string();
    {
        StandInProgram program({"--routes", (dir / "routes.json").string(), "--log", log_file});
        ASSERT_NE(program.port(), 0);
        const std::string base = "http://127.0.0.1:" + std::to_string(program.port());

        Fetched version = fetch(client, get(base + "/api/v1/version"));
        ASSERT_FALSE(version.error) << version.error->text();
        EXPECT_EQ(version.body, "{\"v\":1}");
        EXPECT_EQ(*version.header("content-type"), "application/json");
        EXPECT_EQ(fetch(client, post(base + "/stream", "up")).body, "abc");
        EXPECT_EQ(fetch(client, get(base + "/events")).body, "data: {}\n\ndata: [DONE]\n\n");
        Request range = get(base + "/files/a.bin");
        range.headers = {{"range", "bytes=1-2"}};
        EXPECT_EQ(fetch(client, range).body, "bc");
        EXPECT_EQ(fetch(client, get(base + "/nope")).status, 404u);
        Fetched broken = fetch(client, get(base + "/broken"));
        ASSERT_TRUE(broken.error);
    }
    std::istringstream lines(strell_test_support::read_text(log_file));
    std::vector<boost::json::object> entries;
    for (std::string line; std::getline(lines, line);) entries.push_back(boost::json::parse(line).as_object());
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[1].at("method").as_string(), "POST");
    EXPECT_EQ(entries[1].at("target").as_string(), "/stream");
    EXPECT_EQ(entries[1].at("body").as_string(), "up");
    EXPECT_EQ(entries[1].at("connection").as_int64(), 1);
    EXPECT_EQ(entries[4].at("target").as_string(), "/nope");
}

TEST_F(StandInTest, TheProxyProgramForwardsPlainRequests) {
    server.on("GET", "/p", StandInReply::text("through"));
    StandInProgram proxy({"--proxy"});
    ASSERT_NE(proxy.port(), 0);
    ClientSettings s;
    ProxyConfig config;
    config.http = ProxySetting{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())};
    s.proxy = config;
    Fetched f = fetch(make_client(s), get("http://somewhere.test:" + std::to_string(server.port()) + "/p"));
    ASSERT_FALSE(f.error) << f.error->text();
    EXPECT_EQ(f.body, "through");
    EXPECT_EQ(server.requests().at(0).target, "http://somewhere.test:" + std::to_string(server.port()) + "/p");
}

}  // namespace
}  // namespace strell_core::http::test
