// Request bodies parsed within a few times their size: bodies of many tiny
// values are refused whatever their size, what coding tools send passes as
// it stands, and what the tree takes is counted as it is made.

#include "core/json/body.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/json/node.hpp"
#include "tests/support/coding_bodies.hpp"

namespace {

namespace json = strell_core::json;
namespace bjson = boost::json;
using strell_test_support::CodingApi;
using strell_test_support::coding_tool_body;
using strell_test_support::many_values;

constexpr std::size_t kMib = 1024 * 1024;

// Counts what it is given, and has room for `room` bytes.
struct Counted final : json::RoomKeeper {
    explicit Counted(std::size_t r) : room(r) {}
    bool take(std::size_t bytes) noexcept override {
        if (bytes > room - taken) return false;
        taken += bytes;
        return true;
    }
    std::size_t room;
    std::size_t taken = 0;
};

TEST(BodyParse, CodingToolBodiesPassAsTheyStand) {
    for (const CodingApi api : {CodingApi::Chat, CodingApi::Messages, CodingApi::Responses}) {
        for (const std::size_t size : {std::size_t{20'000}, 8 * kMib}) {
            const std::string text = coding_tool_body(api, size);
            Counted room(64 * kMib);
            auto parsed = json::parse_body(text, &room);
            ASSERT_TRUE(parsed) << static_cast<int>(api) << " " << size;
            EXPECT_EQ(*parsed, bjson::parse(text, {}, json::kBodyParseOptions));
            // What was counted is the tree's room: about the text, and
            // within its ceiling.
            EXPECT_GE(room.taken, text.size() / 2);
            EXPECT_LE(room.taken, json::body_ceilings(text.size()).tree);
        }
    }
}

TEST(BodyParse, ManyTinyValuesAreTooLargeForTheirSize) {
    for (const std::string_view value : {"1", "{}", "\"\"", R"({"a":1})", "[1,1,1,1]"}) {
        SCOPED_TRACE(std::string(value));
        // A few thousand of them are nothing; eight MiB of them build far past it.
        EXPECT_TRUE(json::parse_body(many_values(value, 20'000)));
        const std::string at_limit = many_values(value, 8 * kMib);
        EXPECT_EQ(json::parse_body(at_limit).error(), json::BodyParseError::TooLarge);
        // Inside an object, as a member a request might carry.
        const std::string inside = R"({"model":"m","messages":[],"metadata":)" + at_limit + "}";
        EXPECT_EQ(json::parse_body(inside).error(), json::BodyParseError::TooLarge);
    }
}

TEST(BodyParse, NotJsonAndNoRoom) {
    for (const std::string& text : {std::string("{model"), std::string("{} {}"), std::string(129, '[') + std::string(129, ']'),
                                    std::string(1000, ' ') + "{\"a\":"})
        EXPECT_EQ(json::parse_body(text).error(), json::BodyParseError::NotJson) << text.substr(0, 20);
    EXPECT_TRUE(json::parse_body(std::string(127, '[') + std::string(127, ']')));
    // A keeper with no room left stops the parse; one with room counts it.
    const std::string text = coding_tool_body(CodingApi::Messages, kMib);
    Counted none(1000);
    EXPECT_EQ(json::parse_body(text, &none).error(), json::BodyParseError::NoRoom);
    EXPECT_EQ(none.taken, 0u);
}

// The tree can be copied from and added to after the parse without limit:
// what translations make of it is theirs to bound.
TEST(BodyParse, TheTreeGrowsFreelyOnceParsed) {
    auto parsed = json::parse_body(coding_tool_body(CodingApi::Chat, 100'000));
    ASSERT_TRUE(parsed);
    bjson::array& messages = parsed->as_object().at("messages").as_array();
    const bjson::value first = messages.front();
    for (int i = 0; i < 20'000; ++i) messages.push_back(first);
    EXPECT_EQ(messages.back(), first);
}

}  // namespace
