#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/daemon/gateway_ports.hpp"
#include "core/settings/facts.hpp"
#include "tests/support/gateway_client.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::daemon {
namespace {

using strell_test_support::ScopedEnv;
using strell_test_support::TempDir;

// A listener on loopback at `port` in a child process of another user, for
// as long as the child lives.
pid_t listen_as_other_user(std::uint16_t port) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const char c = ::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(s, 1) == 0 ? '1' : '0';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    const bool listening = ::read(ready[0], &c, 1) == 1 && c == '1';
    ::close(ready[0]);
    return listening ? pid : -1;
}

void end(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(GatewayPorts, APortOfAnotherUserIsLeftForOneOfTheAgentsOwnKeptForItsNextStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root";
    TempDir root("gateway-ports");
    const std::uint16_t configured = strell_test_support::free_tcp_port();
    ScopedEnv port("TARNWICK_SERVE_PORT", std::to_string(configured));

    // Nobody holds it: the configured port, nothing said.
    EXPECT_EQ(choose_listener_port(root.path(), GatewayListener::serving_proxy, configured), configured);
    EXPECT_EQ(facts::serve_port(), configured);
    EXPECT_EQ(own_port_condition(), std::nullopt);

    const pid_t other = listen_as_other_user(configured);
    ASSERT_GT(other, 0);
    const std::uint16_t own = choose_listener_port(root.path(), GatewayListener::serving_proxy, configured);
    EXPECT_NE(own, configured);
    EXPECT_EQ(facts::serve_port(), own);
    EXPECT_EQ(own_port_condition(),
              "serving on port " + std::to_string(own) + ": port " + std::to_string(configured) + " is another user's");
    // The next start takes the same one: the tools connected meanwhile point there.
    EXPECT_EQ(choose_listener_port(root.path(), GatewayListener::serving_proxy, configured), own);

    // The Claude gateway's is its own matter, kept beside it.
    const std::uint16_t claude = choose_listener_port(root.path(), GatewayListener::claude_gateway, configured);
    EXPECT_NE(claude, configured);
    EXPECT_NE(claude, own);
    EXPECT_EQ(choose_listener_port(root.path(), GatewayListener::serving_proxy, configured), own);

    // Once the other user's program has gone, the configured port is this agent's again.
    end(other);
    EXPECT_EQ(choose_listener_port(root.path(), GatewayListener::serving_proxy, configured), configured);
    EXPECT_EQ(choose_listener_port(root.path(), GatewayListener::claude_gateway, configured), configured);
    EXPECT_EQ(facts::serve_port(), configured);
    EXPECT_EQ(own_port_condition(), std::nullopt);
}

TEST(GatewayPorts, APortOfTheAgentsOwnUserStaysTheConfiguredOne) {
    TempDir root("gateway-ports");
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(s, 1), 0);
    socklen_t len = sizeof at;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&at), &len);
    const std::uint16_t held = ntohs(at.sin_port);
    // Its bind fails and says so, as before: no other person is in the way.
    EXPECT_EQ(choose_listener_port(root.path(), GatewayListener::serving_proxy, held), held);
    EXPECT_FALSE(std::filesystem::exists(own_ports_file(root.path())));
    ::close(s);
}

}  // namespace
}  // namespace strell_core::daemon
