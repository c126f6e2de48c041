/*
 * Checks how a model server's log becomes a short reason to show, and how the end of a large log
 * file is read. The reason cases are plain text in, text out. The port cases also depend on the
 * machine: the same bind error is worded differently when something holds the port during the
 * call, so one free and one held port are used. The tail case reads back a file a little over the
 * limit.
 */
#include "core/engines/llm/log_scan.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/gateway_client.hpp"
#include "tests/support/port_holder.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace ellm = strell_core::engines::llm;

TEST(LastLogReason, IsTheLastLineThatIsNotBlank) {
    // The reason is trimmed and cut at 300 characters, not bytes: 299 y's and an é take 301 bytes
    // in UTF-8 and still come back whole.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"first\nsecond\r\n\n  \t\n", "second"},
        {"  only  ", "only"},
        {"", std::nullopt},
        {"\n \r\n\t\n", std::nullopt},
        {std::string(400, 'x'), std::string(300, 'x')},
        {"a\n" + std::string(299, 'y') + "é", std::string(299, 'y') + "é"},
    };
    for (const auto& [text, reason] : cases) EXPECT_EQ(ellm::last_log_reason(text), reason) << text;
}

TEST(PortConflict, TheFirstErrorLineIsWordedForABindFailure) {
    const std::uint16_t free_port = strell_test_support::free_tcp_port();
    strell_test_support::PortHolder holder;
    const std::string held = std::to_string(holder.port());
    const std::string bind = "0.01.000.000 E couldn't bind HTTP server socket, hostname: 127.0.0.1, port: ";

    EXPECT_EQ(ellm::note_port_conflict(bind + std::to_string(free_port)),
              "This model's server couldn't listen on port " + std::to_string(free_port));
    EXPECT_EQ(ellm::note_port_conflict("0.00.000.001 I starting\r\n" + bind + held + "\n"),
              "Another program was using port " + held + ", which this model's server needs");
    EXPECT_EQ(ellm::note_port_conflict(bind + "none"), "This model's server couldn't listen on its port");
    // The first error line decides, so the later bind failure is ignored here and
    // port_bind_failure finds nothing in the same text.
    EXPECT_EQ(ellm::note_port_conflict("0.1 E out of memory\n" + bind + held), "out of memory");
    EXPECT_EQ(ellm::note_port_conflict("0.1 I fine\nno level here\n"), std::nullopt);
    EXPECT_EQ(ellm::port_bind_failure("0.1 E out of memory\n" + bind + held), std::nullopt);
    EXPECT_EQ(ellm::port_bind_failure(bind + held), "Another program was using port " + held + ", which this model's server needs");
}

TEST(LogTail, OnlyTheLastPartOfALargeLogIsRead) {
    strell_test_support::TempDir dir;
    const auto path = dir.path() / "llm.log";
    {
        std::ofstream out(path, std::ios::binary);
        out << std::string(ellm::kLogTailBytes, 'a') << "tail line\n";
    }
    const std::string tail = ellm::read_log_tail(path);
    EXPECT_EQ(tail.size(), ellm::kLogTailBytes);
    EXPECT_EQ(tail.substr(tail.size() - 10), "tail line\n");
    EXPECT_EQ(ellm::read_log_tail(dir.path() / "missing.log"), "");
    // The second argument is where reading starts: of kLogTailBytes + 10 bytes, skipping
    // kLogTailBytes + 5 leaves the last five.
    EXPECT_EQ(ellm::read_log_tail(path, ellm::kLogTailBytes + 5), "line\n");
}

}  // namespace
