// The error a 4xx or 5xx reply makes, as downloads and the manifest fetch
// report it.

#include "tests/core/http/harness.hpp"
#include "tests/support/http_stand_in.hpp"

namespace strell_core::http::test {
namespace {

using strell_test_support::StandInReply;

class ErrorStatus : public StandInClientTest {};

asio::awaitable<std::optional<std::string>> status_error_of(Client client, std::string url) {
    auto reply = co_await client.send(get(std::move(url)));
    if (!reply) co_return "request failed: " + reply.error().text();
    auto refused = error_status_of(*reply);
    if (!refused) co_return std::nullopt;
    co_return refused->to_string();
}

TEST_F(ErrorStatus, NamesTheStatusAndTheAddressWithoutItsCredentials) {
    server.on("GET", "/gone", StandInReply::status(404, "Not Found"));
    server.on("GET", "/busy", StandInReply::status(503, "Busy"));
    server.on("GET", "/fine", StandInReply::text("ok"));
    const std::string host = server.base_url().substr(std::string("http://").size());
    const std::string with_credentials = "http://user:secret@" + host;
    const struct {
        std::string url;
        std::optional<std::string> error;
    } cases[] = {
        {with_credentials + "/gone?token=t", "http: status 404 Not Found for http://" + host + "/gone"},
        {server.base_url() + "/busy", "http: status 503 Busy for " + server.base_url() + "/busy"},
        {server.base_url() + "/fine", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(run(status_error_of(client, c.url)), c.error);
    }
}

}  // namespace
}  // namespace strell_core::http::test
