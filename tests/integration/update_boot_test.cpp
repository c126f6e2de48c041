// An update on trial with the real program installed in its data root: the
// starts its boot guard counts, and the rollback at the fourth unconfirmed
// start, which hands over through the supervisor to the previous program.

#include <gtest/gtest.h>

#include "core/update/record.hpp"
#include "tests/integration/agent_harness.hpp"
#include "tests/support/engine_stand_ins.hpp"
#include "tests/support/eventually.hpp"

namespace {

using namespace agent_harness;
namespace update = strell_core::update;
using update::Journal;
using update::UpdatePhase;
using strell_test_support::write_text;

constexpr const char* kVersion = STRELL_VERSION;

class UpdateBoot : public AgentRun {
protected:
    fs::path program = root / "tarnwick";
    fs::path out = dir / "out.txt";

    void SetUp() override {
        AgentRun::SetUp();
        fs::create_directories(root);
        fs::copy_file(TARNWICK_BINARY, program);
    }
    void put(std::uint32_t attempts) {
        ASSERT_TRUE(update::write_update_record(root, Journal{"2.5.2", kVersion, UpdatePhase::pending, attempts}));
    }
    std::optional<Journal> record() const { return update::read_update_record(root); }
    platform::Child start_installed(bool supervised) {
        return start({"--root", root.string(), "run"}, out, supervised, program);
    }
};

TEST_F(UpdateBoot, StartsAreCountedBeforeTheyFailAndNotWhenRefused) {
    // The crash marker fails the start after the guard has counted it.
    put(2);
    write_text(root / "state" / "test-crash", kVersion);
    {
        platform::Child crashing = start_installed(/*supervised=*/true);
        EXPECT_EQ(wait_exit(crashing, kAgentStart), 1) << slurp(out);
    }
    EXPECT_NE(slurp(out).find("error: test-crash marker"), std::string::npos) << slurp(out);
    EXPECT_EQ(record(), (Journal{"2.5.2", kVersion, UpdatePhase::pending, 3}));

    // The fourth start has no previous program to go back to: it counts and runs.
    fs::remove(root / "state" / "test-crash");
    agent = start_installed(/*supervised=*/true);
    ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(out);
    EXPECT_EQ(record(), (Journal{"2.5.2", kVersion, UpdatePhase::pending, 4}));

    // A second agent is refused before it counts.
    platform::Child second = start_installed(/*supervised=*/false);
    EXPECT_EQ(wait_exit(second, kAgentStart), 1) << slurp(out);
    EXPECT_EQ(record(), (Journal{"2.5.2", kVersion, UpdatePhase::pending, 4}));
    EXPECT_EQ(slurp(program), slurp(TARNWICK_BINARY));
}

TEST_F(UpdateBoot, FourthStartRollsBackAndTheSupervisorStartsThePreviousProgram) {
    const fs::path previous = root / "previous" / "tarnwick";
    fs::create_directories(previous.parent_path());
    fs::copy_file(strell_test_support::support_program("strell_installed_stand_in"), previous);
    put(3);

    platform::Child supervisor = start_installed(/*supervised=*/false);
    EXPECT_EQ(wait_exit(supervisor, kAgentStart), 0) << slurp(out);
    ASSERT_TRUE(strell_test_support::eventually([&] { return fs::exists(root / "calls.txt"); }, 30s)) << slurp(out);
    EXPECT_EQ(slurp(root / "calls.txt"), root.string() + "\trun\n");

    // The record notes when the previous program went back.
    std::optional<Journal> rolled = record();
    ASSERT_TRUE(rolled);
    EXPECT_TRUE(rolled->rolled_back_at);
    rolled->rolled_back_at.reset();
    EXPECT_EQ(rolled, (Journal{"2.5.2", kVersion, UpdatePhase::rolled_back, 4}));
    EXPECT_EQ(slurp(program), slurp(strell_test_support::support_program("strell_installed_stand_in")));
    EXPECT_EQ(slurp(root / "tarnwick-staged"), slurp(TARNWICK_BINARY));
    EXPECT_FALSE(fs::exists(previous));
    const std::string log = slurp(root / "logs" / "agent.log");
    EXPECT_NE(log.find("update kept failing to boot; rolling back"), std::string::npos) << log;
    EXPECT_NE(log.find("agent updated; starting the new version"), std::string::npos) << log;
}

}  // namespace
