/*
 * Checks the setup attempt record, first as text through read_setup_attempt and
 * write_setup_attempt, then as a file under a data root. The text functions report exact errors,
 * while loading gives just a record or nothing, and failed saves and removals show up only in the
 * log. The file tests therefore start a log capture before their first call and judge failures by
 * its events.
 */
#include "core/state/setup_attempt.hpp"

#include <gtest/gtest.h>

#include "core/log/capture.hpp"
#include "core/settings/paths.hpp"
#include "tests/core/state/state_test_support.hpp"

namespace strell_core::state {
namespace {

using namespace strell_state_test;

TEST(SetupAttemptRecord, RoundTripsTheGoldenFileFromBothForms) {
    const std::string text = golden("setup-attempt.json");
    auto object = read_setup_attempt(text);
    ASSERT_TRUE(object) << object.error().text();
    EXPECT_EQ(write_setup_attempt(*object), text);
    auto array = read_setup_attempt(array_form(text));
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_EQ(write_setup_attempt(*array), text);
}

TEST(SetupAttemptRecord, OptionalMembersAreLeftOut) {
    // Array elements go by position, with started_ms third and setup_path sixth, so a null must
    // hold the place of an absent device_id. The last two may be missing altogether, as in the
    // four-element case. 18446744073709551615 is the largest u64 and must come back unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"id":"a","started_ms":5,"analytics_at_start":false})", R"({"id":"a","started_ms":5,"analytics_at_start":false})"},
        {R"({"analytics_at_start":true,"device_id":null,"started_ms":0,"id":"a","newer":{"x":1}})",
         R"({"id":"a","started_ms":0,"analytics_at_start":true})"},
        {R"(["a",null,5,true])", R"({"id":"a","started_ms":5,"analytics_at_start":true})"},
        {R"(["a","d",18446744073709551615,true,null,"key"])",
         R"({"id":"a","device_id":"d","started_ms":18446744073709551615,"analytics_at_start":true,"setup_path":"key"})"},
    };
    for (const auto& [input, output] : cases) {
        auto a = read_setup_attempt(input);
        ASSERT_TRUE(a) << input << ": " << a.error().text();
        EXPECT_EQ(write_setup_attempt(*a), output);
    }
    // Three array elements are too few because the fourth, analytics_at_start, is required. A
    // seventh is refused at its own column, 28, and not ignored as an unknown object member is.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"id":"a","started_ms":5})", "missing field `analytics_at_start` at line 1 column 25"},
        {R"({"id":"a","started_ms":-5,"analytics_at_start":true})", "invalid value: integer `-5`, expected u64 at line 1 column 25"},
        {R"({"id":"a","started_ms":1.5,"analytics_at_start":true})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 26"},
        {R"({"id":null,"started_ms":1,"analytics_at_start":true})", "invalid type: null, expected a string at line 1 column 10"},
        {R"(["a",null,5])", "invalid length 3, expected struct SetupAttempt with 6 elements at line 1 column 12"},
        {R"(["a",null,5,true,null,null,1])", "trailing characters at line 1 column 28"},
    };
    for (const auto& [input, error] : refused) {
        auto a = read_setup_attempt(input);
        ASSERT_FALSE(a) << input;
        EXPECT_EQ(a.error().text(), error);
    }
}

TEST(SetupAttemptRecord, MillisecondsFromTheClock) {
    using namespace std::chrono;
    EXPECT_EQ(unix_millis(system_clock::time_point(milliseconds(1718000000123))), 1718000000123u);
    EXPECT_EQ(unix_millis(system_clock::time_point(microseconds(1999))), 1u);
    // A time before 1970 gives 0; a plain cast of -5000 to the unsigned type would wrap to a huge
    // number. Fractions are cut, so 1999 microseconds give 1.
    EXPECT_EQ(unix_millis(system_clock::time_point(seconds(-5))), 0u);
}

class SetupAttemptFile : public DataRoot {
protected:
    fs::path file() const { return paths::setup_attempt_file(root_); }
};

TEST_F(SetupAttemptFile, SaveLoadRemove) {
    log::Capture logs{"strell_core::state::setup_attempt"};
    EXPECT_FALSE(load_setup_attempt(root_));
    remove_setup_attempt(root_);

    const SetupAttempt attempt = *read_setup_attempt(golden("setup-attempt.json"));
    save_setup_attempt(root_, attempt);
    EXPECT_EQ(read_file(file()), golden("setup-attempt.json"));
    EXPECT_EQ(load_setup_attempt(root_), attempt);
    remove_setup_attempt(root_);
    EXPECT_FALSE(fs::exists(file()));
    // Neither the load nor the removal of a missing file may log. An empty capture proves this
    // only if its target name is right, which FailuresAreOnlyLogged shows by finding warnings
    // under the same name.
    EXPECT_TRUE(logs.events().empty()) << logs.text();

    write_file(file(), R"({"id":"a"})");
    EXPECT_FALSE(load_setup_attempt(root_));
    EXPECT_EQ(read_file(file()), R"({"id":"a"})") << "a bad file is left for the next save";
    EXPECT_TRUE(logs.events().empty()) << logs.text();
}

TEST_F(SetupAttemptFile, FailuresAreOnlyLogged) {
    log::Capture logs{"strell_core::state::setup_attempt"};
    // A folder where the file belongs: neither a save nor a removal can work.
    fs::create_directories(file() / "inside");
    // The folder inside makes the obstacle non-empty, which matters for the removal below: a
    // filesystem remove can delete an empty folder but not a full one. Neither call returns an
    // error, so the warnings are the only trace.
    save_setup_attempt(root_, SetupAttempt{"a", std::nullopt, 1, false, std::nullopt, std::nullopt});
    EXPECT_TRUE(logs.find(log::Level::Warn, "setup attempt not saved")) << logs.text();
    EXPECT_FALSE(load_setup_attempt(root_));
    remove_setup_attempt(root_);
    EXPECT_TRUE(logs.find(log::Level::Warn, "setup attempt not removed")) << logs.text();
}

}  // namespace
}  // namespace strell_core::state
