// Request bodies: the share of the memory budget each takes, the limits and
// the words the client is told.

#include "core/serve/request.hpp"

#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "tests/core/serve/body_stream.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace sv = strell_core::serve;
using serve_test::PiecesBody;
using strell_test_support::ScopedEnv;
using Step = sv::BodyStep;

constexpr std::uint64_t kMib = 1048576;

sv::HeaderList with_length(std::string value) { return sv::HeaderList{{"Content-Length", std::move(value)}}; }

TEST(BodyBudget, TheBudgetIsFourTimesTheRequestLimitAndNeverBelow256Mib) {
    struct Case {
        std::uint64_t limit, kib;
    };
    for (const auto& c : {Case{64 * kMib, 262144}, Case{128 * kMib, 524288}, Case{1 * kMib, 262144},
                          Case{~0ull, (~0ull / 1024) * 4}}) {
        EXPECT_EQ(sv::body_budget_kib_for(c.limit), c.kib) << c.limit;
    }
}

TEST(BodyBudget, ShareFollowsTheDeclaredLengthCappedByTheLimit) {
    ScopedEnv limit("TARNWICK_MAX_REQUEST_MIB", std::nullopt);
    auto budget = std::make_shared<sv::BodyBudget>(1'000'000);
    struct Case {
        sv::HeaderList headers;
        std::uint64_t cap;
        std::uint32_t kib;
    };
    const Case cases[] = {
        {{}, 0, 1},                                   // no body still takes 1 KiB
        {with_length("1024"), 64 * kMib, 1},
        {with_length("1025"), 64 * kMib, 2},
        {with_length(" +2048 "), 64 * kMib, 2},
        {with_length("999999999999"), 64 * kMib, 65536},  // capped
        {{}, 64 * kMib, 65536},                       // no length: the whole cap
        {with_length("-5"), 64 * kMib, 65536},
        {with_length("+"), 64 * kMib, 65536},
        {with_length("12\x01"), 64 * kMib, 65536},    // not header text counts as absent
    };
    for (const Case& c : cases) {
        auto permit = sv::reserve_body_budget(c.headers, c.cap, budget);
        ASSERT_TRUE(permit);
        EXPECT_EQ(permit->kib(), c.kib);
    }
    EXPECT_EQ(budget->available(), 1'000'000u);  // every permit went back

    auto huge = sv::reserve_body_budget({}, std::numeric_limits<std::uint64_t>::max(), budget);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), sv::BodyReadError::TooLarge);
}

TEST(BodyBudget, AFifthUndeclaredBodyIsBusyWhileFourAreRead) {
    auto budget = std::make_shared<sv::BodyBudget>(sv::body_budget_kib_for(64 * kMib));
    EXPECT_EQ(budget->available(), 262144u);
    std::vector<sv::BodyBudgetPermit> held;
    for (int i = 0; i < 4; ++i) {
        auto p = sv::reserve_body_budget({}, 64 * kMib, budget);
        ASSERT_TRUE(p) << i;
        held.push_back(std::move(*p));
    }
    auto fifth = sv::reserve_body_budget({}, 64 * kMib, budget);
    ASSERT_FALSE(fifth);
    EXPECT_EQ(fifth.error(), sv::BodyReadError::Busy);
    EXPECT_FALSE(sv::reserve_body_budget(with_length("100"), 64 * kMib, budget));  // nothing left at all
    held.pop_back();
    EXPECT_TRUE(sv::reserve_body_budget({}, 64 * kMib, budget));
    budget->close();
    held.clear();
    auto closed = sv::reserve_body_budget(with_length("1"), 64 * kMib, budget);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), sv::BodyReadError::Busy);
}

TEST(BodyBudget, SizedFromTheLimitWithAFloor) {
    EXPECT_EQ(sv::body_budget_kib_for(1 * kMib), 262144u);
    EXPECT_EQ(sv::body_budget_kib_for(128 * kMib), 524288u);
    EXPECT_EQ(sv::body_budget_kib_for(std::numeric_limits<std::uint64_t>::max()),
              std::numeric_limits<std::uint64_t>::max() / 1024 * 4);
}

struct ReadCase {
    sv::HeaderList headers;
    std::deque<std::string> pieces;
    Step last = Step::End;
    bool known_empty = false;
};

struct BodyRead : ::testing::Test {
    strell_core::runtime::Runtime rt;
    std::shared_ptr<sv::BodyBudget> budget = std::make_shared<sv::BodyBudget>(1'000'000);

    std::optional<std::uint64_t> max_bytes;  // none: the environment's limit

    strell_core::Expected<sv::ReadBody, sv::BodyReadError> read(ReadCase c, int* reads = nullptr) {
        PiecesBody body(std::move(c.pieces), c.last, c.known_empty);
        sv::BodyReadLimits limits;
        limits.budget = budget;
        limits.max_bytes = max_bytes;
        auto out = rt.block_on(sv::read_request_body(c.headers, body, limits));
        if (reads) *reads = body.reads;
        return out;
    }
};

TEST_F(BodyRead, WholeBodiesAndTheirShares) {
    ScopedEnv limit("TARNWICK_MAX_REQUEST_MIB", "1");
    {
        auto empty = read({{}, {}, Step::End, true});
        ASSERT_TRUE(empty);
        EXPECT_EQ(empty->bytes, "");
        EXPECT_EQ(empty->permit.kib(), 1u);
    }
    {
        // Without a length the share is one read's room, not the limit.
        auto chunked = read({{}, {"ab", "cd", "ef"}});
        ASSERT_TRUE(chunked);
        EXPECT_EQ(chunked->bytes, "abcdef");
        EXPECT_EQ(chunked->permit.kib(), 64u);
        EXPECT_EQ(budget->available(), 1'000'000u - 64u);
    }
    EXPECT_EQ(budget->available(), 1'000'000u);
    {
        auto declared = read({with_length("3000"), {std::string(3000, 'x')}});
        ASSERT_TRUE(declared);
        EXPECT_EQ(declared->permit.kib(), 3u);  // what it declared
    }
    auto exact = read({with_length(std::to_string(kMib)), {std::string(kMib, 'x')}});
    ASSERT_TRUE(exact);  // a body of exactly the limit passes
    EXPECT_EQ(exact->bytes.size(), kMib);
    // The share grew with the bytes, to cover them and one more read's room.
    EXPECT_GE(exact->permit.kib(), 1024u);
    EXPECT_LE(exact->permit.kib(), 1025u);
}

// The share grows as the bytes come: a body that outgrows what the budget
// has left is refused as busy at that point, and gives back what it took.
TEST_F(BodyRead, ABodyWhoseShareCannotGrowIsBusy) {
    ScopedEnv limit("TARNWICK_MAX_REQUEST_MIB", "1");
    budget = std::make_shared<sv::BodyBudget>(200);
    int reads = -1;
    auto big = read({{}, {std::string(100 * 1024, 'a'), std::string(100 * 1024, 'b'), "c"}}, &reads);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), sv::BodyReadError::Busy);
    EXPECT_GE(reads, 3);  // the first pieces were read under a smaller share
    EXPECT_EQ(budget->available(), 200u);
    auto small = read({{}, {std::string(100 * 1024, 'a')}});
    ASSERT_TRUE(small);
    EXPECT_EQ(small->bytes.size(), 100u * 1024);
}

TEST_F(BodyRead, FailuresGiveTheShareBack) {
    ScopedEnv limit("TARNWICK_MAX_REQUEST_MIB", "1");
    int reads = -1;
    auto declared = read({with_length(std::to_string(kMib + 1)), {"x"}}, &reads);
    ASSERT_FALSE(declared);
    EXPECT_EQ(declared.error(), sv::BodyReadError::TooLarge);
    EXPECT_EQ(reads, 0);  // refused before a byte was read

    auto grown = read({{}, {std::string(kMib, 'x'), "y", std::string(1000, 'z')}}, &reads);
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error(), sv::BodyReadError::TooLarge);
    EXPECT_LE(reads, 18);  // stopped at the byte past the limit, not at the end

    auto broken = read({{}, {"ab"}, Step::Failed});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), sv::BodyReadError::Unreadable);
    auto slow = read({{}, {"ab"}, Step::TimedOut});
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), sv::BodyReadError::TimedOut);
    EXPECT_EQ(budget->available(), 1'000'000u);
}

// A limit the caller read once holds whatever the environment says later.
TEST_F(BodyRead, TheCallersLimitHoldsOverTheEnvironment) {
    ScopedEnv limit("TARNWICK_MAX_REQUEST_MIB", "3");
    max_bytes = kMib;
    auto over = read({with_length(std::to_string(kMib + 1)), {"x"}});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), sv::BodyReadError::TooLarge);
    EXPECT_EQ(sv::body_error_text(over.error(), max_bytes), "the request is larger than Tarnwick Strell takes (1 MiB)");
    max_bytes = 4 * kMib;
    auto under = read({{}, {std::string(3 * kMib + 1, 'x')}});
    ASSERT_TRUE(under);
}

TEST(BodyErrorText, WordsAndStatuses) {
    {
        ScopedEnv limit("TARNWICK_MAX_REQUEST_MIB", std::nullopt);
        EXPECT_EQ(sv::body_error_text(sv::BodyReadError::TooLarge),
                  "the request is larger than Tarnwick Strell takes (64 MiB)");
    }
    ScopedEnv limit("TARNWICK_MAX_REQUEST_MIB", "3");
    EXPECT_EQ(sv::body_error_text(sv::BodyReadError::TooLarge), "the request is larger than Tarnwick Strell takes (3 MiB)");
    EXPECT_EQ(sv::body_error_text(sv::BodyReadError::TimedOut), "the request didn't arrive in time");
    EXPECT_EQ(sv::body_error_text(sv::BodyReadError::Unreadable), "the request couldn't be read");
    EXPECT_EQ(sv::body_error_text(sv::BodyReadError::Busy),
              "Tarnwick Strell is busy with other requests; try again in a moment");
    EXPECT_EQ(sv::body_error_status(sv::BodyReadError::TooLarge), 413);
    EXPECT_EQ(sv::body_error_status(sv::BodyReadError::TimedOut), 408);
    EXPECT_EQ(sv::body_error_status(sv::BodyReadError::Unreadable), 400);
    EXPECT_EQ(sv::body_error_status(sv::BodyReadError::Busy), 503);
}

}  // namespace
