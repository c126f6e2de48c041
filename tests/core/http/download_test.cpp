// The streaming download against the scriptable server: what reaches the
// destination, what is left of the partial file, and the texts of failures.

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>

#include "core/http/download.hpp"
#include "core/runtime/runtime.hpp"
#include "core/base/sha256.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/patience.hpp"

namespace strell_core::download {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using strell_test_support::HttpStandIn;
using strell_test_support::read_text;
using strell_test_support::StandInReply;
using strell_test_support::TempDir;
using strell_test_support::write_text;

// 37 bytes, the length the tests promise and compare with. The stale partial file in the first
// test is 57 bytes, so writing over it without emptying it first would leave 20 old bytes at the
// end.
const std::string kBody = "the whole file, as the store holds it";

// Throws rather than returning an error because it initialises a fixture member, where no
// assertion can stop the test; gtest reports the exception as a failure.
http::Client plain_client() {
    auto c = http::Client::create();
    if (!c) throw std::runtime_error(c.error().text());
    return std::move(*c);
}

// Limits a busy machine never reaches by accident, and the shortened ones of
// the cases that wait for them.
DownloadSettings roomy_limits() {
    DownloadSettings s;
    s.stall_limit = 10s;
    s.answer_limit = 10s;
    // The progress test is timed around this value: its long pause lasts longer than 600 ms and
    // its last one, 400 ms, is shorter. Change them together.
    s.progress_interval = 600ms;
    return s;
}

// Only the limit a case waits for is short: a busy machine may take longer
// than 0.2 s to bring a head that is on its way.
enum class Waits { Neither, ForTheHead, ForTheBody };

// Starts from the roomy limits and shortens at most one, so a case that expects a timeout can only
// meet the one it names. The 200 ms appear as "0.2 s" in the expected texts of the case table.
DownloadSettings limits_for(Waits waits) {
    DownloadSettings s = roomy_limits();
    if (waits == Waits::ForTheHead) s.answer_limit = 200ms;
    if (waits == Waits::ForTheBody) s.stall_limit = 200ms;
    return s;
}

// Takes its arguments by value, since a coroutine keeps its own copies across suspensions while
// references could outlive what they name. The pool is only borrowed and has to live until the
// download ends, which the blocking caller sees to.
asio::awaitable<Result<void>> get_into(http::Client client, std::string url, std::optional<std::string> digest,
                                       fs::path dest, runtime::BlockingPool* pool, DownloadSettings settings) {
    auto done = co_await download_with_timeout(std::move(client), std::move(url), std::move(digest), std::move(dest),
                                               *pool, settings);
    co_return done;
}

// Sends a GET and hands its answer to download_file with the progress
// channel and token given.
asio::awaitable<Result<void>> stream_into(http::Client client, std::string url, fs::path dest,
                                          std::optional<ProgressSender> progress,
                                          std::optional<runtime::CancellationToken> cancel,
                                          runtime::BlockingPool* pool, DownloadSettings settings) {
    http::Request request;
    request.url = std::move(url);
    auto answer = co_await client.send(std::move(request));
    // Without an answer there is nothing to download: the client's error is converted to the
    // core's type and the destination has not been touched yet.
    if (!answer) co_return unexpected(answer.error().to_core_error());
    // No digest is ever given on this path, so the length the server announced is all a download
    // can be checked by; a reply without one ends in failure.
    std::optional<std::string> no_digest;
    auto done = co_await download_file(std::move(*answer), std::move(dest), std::move(no_digest), std::move(progress),
                                       std::move(cancel), *pool, settings);
    co_return done;
}

class DownloadTest : public ::testing::Test {
protected:
    // Declared first and therefore destroyed last: the client, the folder and the server all go
    // before the runtime that ran the transfers.
    runtime::Runtime rt;
    HttpStandIn server;
    TempDir dir{"strell-download"};
    http::Client client = plain_client();

    // Blocks the test's thread until the download has ended, so the files and the server's request
    // list can be inspected right after it returns.
    Result<void> get(const std::string& path, std::optional<std::string> digest, const fs::path& dest,
                     DownloadSettings settings = roomy_limits()) {
        return rt.block_on(get_into(client, server.base_url() + path, std::move(digest), dest, &rt.blocking(), settings));
    }

    // A Range header would mean that a download tried to continue a partial file. The lookup gives
    // null for a header the request did not carry.
    void expect_no_range_asked() {
        for (const auto& r : server.requests()) EXPECT_EQ(r.header("range"), nullptr) << r.path;
    }
};

struct Case {
    const char* name;
    StandInReply reply;
    // Unset means the download is checked by its length. A blank string is not the same: it counts
    // as a digest that matches nothing, as the "digest blank" case shows.
    std::optional<std::string> digest;
    // Empty: success. "{}" stands for the address without its query.
    std::string error;
    Waits waits = Waits::Neither;
};

// Each case runs one download against its own path and folder, so neither replies nor files of one
// case reach another. Those with an error expect the old destination kept, the others expect the
// body in place, and both expect no partial file.
TEST_F(DownloadTest, ChecksLengthOrDigestAndLeavesNothingBehindOnFailure) {
    const std::string digest = sha256::sha256_hex(kBody);
    std::string upper = digest;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A digest makes the length unnecessary: the chunked reply passes with one and fails without.
    // The reset comes after 9 of the 37 promised bytes, and the silent body stops after 3, so
    // neither can pass as complete.
    const Case cases[] = {
        {"digest right", StandInReply::text(kBody), digest, ""},
        {"digest in upper case", StandInReply::text(kBody), upper, ""},
        {"digest right, no length", StandInReply::status(200).chunked().send(kBody.substr(0, 5)).send(kBody.substr(5)),
         digest, ""},
        {"digest wrong", StandInReply::text(kBody), sha256::sha256_hex("other"), "checksum mismatch for {}"},
        {"digest blank", StandInReply::text(kBody), "", "checksum mismatch for {}"},
        {"digest with a space", StandInReply::text(kBody), " " + digest, "checksum mismatch for {}"},
        {"exact length", StandInReply::text(kBody), std::nullopt, ""},
        {"reset mid-body", StandInReply::status(200).length(kBody.size()).send("the whole").reset(), std::nullopt,
         "http: reply body cut short for {}"},
        {"no length", StandInReply::status(200).chunked().send(kBody), std::nullopt,
         "no Content-Length to verify download size: {}"},
        {"404", StandInReply::text("gone", 404), std::nullopt, "http: status 404 Not Found for {}"},
        {"late head", StandInReply::nothing().silence(), digest, "no answer within 0.2 s", Waits::ForTheHead},
        {"silent body", StandInReply::status(200).length(kBody.size()).send("the").silence(), std::nullopt,
         "download stalled: no data for 0.2 s ({})", Waits::ForTheBody},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/files/" + std::to_string(++n);
        server.on("GET", path, c.reply);
        const fs::path dest = dir / std::to_string(n) / "deep" / "file.bin";
        const bool fails = !c.error.empty();
        // A failure leaves an earlier file alone; a stale partial file is
        // emptied, not continued.
        if (fails) write_text(dest, "the earlier file");
        else write_text(part_path(dest), "a stale partial file that is longer than the body ever is");

        // The query is there to be looked for later: the server still answers by the bare path,
        // while an error text must show the address without it.
        auto done = get(path + "?sig=secret", c.digest, dest, limits_for(c.waits));
        if (!fails) {
            ASSERT_TRUE(done) << done.error().to_string();
            EXPECT_EQ(read_text(dest), kBody);
        } else {
            ASSERT_FALSE(done);
            std::string want = c.error;
            // Fills in the address as errors show it, for case 4 the server's base address and
            // "/files/4". The "late head" text has no placeholder and stays as it is.
            if (auto at = want.find("{}"); at != std::string::npos)
                want.replace(at, 2, server.base_url() + path);
            const std::string text = done.error().to_string();
            // Compares only the beginning, so an error may add details after the expected text;
            // the next check covers that remainder too.
            EXPECT_EQ(text.substr(0, want.size()), want);
            EXPECT_EQ(text.find("secret"), std::string::npos) << text;
            EXPECT_EQ(read_text(dest), "the earlier file");
        }
        EXPECT_FALSE(fs::exists(part_path(dest)));
    }
    // Asked once after the loop, over all requests of all cases, including those that began with a
    // stale partial file on disk.
    expect_no_range_asked();
}

// The token is cancelled before the request goes out, so nothing depends on timing. It is handed
// only to the download, not to the send, so the head still arrives; its ten promised bytes never
// do, which leaves the cancel to end the transfer.
TEST_F(DownloadTest, ACancelledTransferRemovesItsPartialFile) {
    server.on("GET", "/head-only", StandInReply::status(200).length(10).silence());
    runtime::CancellationToken token;
    token.cancel();
    const fs::path dest = dir / "cancelled";
    std::optional<ProgressSender> none;
    std::optional<runtime::CancellationToken> cancel(token);
    const DownloadSettings settings;
    auto done = rt.block_on(stream_into(client, server.base_url() + "/head-only", dest, none, cancel, &rt.blocking(),
                                        settings));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(), "cancelled");
    EXPECT_FALSE(fs::exists(part_path(dest)));
    EXPECT_FALSE(fs::exists(dest));
}

// Takes what is queued and stops at the first empty try, without waiting. Call it once the
// transfer has returned, or later offers are missed.
std::vector<TransferProgress> drain(runtime::Receiver<TransferProgress>& rx) {
    std::vector<TransferProgress> out;
    while (auto p = rx.try_recv()) out.push_back(*p);
    return out;
}

// Five pieces of 1000 bytes make the total of 5000. The first three go out together, the fourth
// after more than an interval, the fifth 400 ms later, within the interval. So the fourth is
// offered because time has passed, and the fifth because the total is reached.
TEST_F(DownloadTest, ProgressIsOfferedAtTheStartThenAtMostOncePerIntervalAndAtTheTotal) {
    const std::string a(1000, 'a'), b(1000, 'b'), c(1000, 'c'), d(1000, 'd'), e(1000, 'e');
    const std::uint64_t total = 5000;
    // The fourth piece comes well past the interval after the first, so that
    // a busy machine that reads the first late still offers the fourth.
    const auto past_the_interval = 600ms + strell_test_support::patience(200ms);
    server.on("GET", "/paced", StandInReply::status(200).length(total).send(a).send(b).send(c).delay(past_the_interval).send(d)
                                   .delay(400ms).send(e));
    server.on("GET", "/unsized", StandInReply::status(200).chunked().send(a).send(b));
    const DownloadSettings settings = roomy_limits();
    const std::optional<runtime::CancellationToken> no_cancel;
    // Makes a channel of the given capacity, leaves its receiver in `rx` and runs the whole
    // transfer before returning. Nobody reads meanwhile, so the capacity decides how many offers
    // survive.
    auto paced = [&](const fs::path& dest, std::size_t capacity, runtime::Receiver<TransferProgress>& rx,
                     const std::string& path) {
        auto channel = runtime::channel<TransferProgress>(capacity);
        rx = std::move(channel.second);
        std::optional<ProgressSender> progress(std::move(channel.first));
        return rt.block_on(stream_into(client, server.base_url() + path, dest, progress, no_cancel, &rt.blocking(),
                                       settings));
    };

    {
        // Only a receiver to assign over: `paced` replaces it with the one of its own channel.
        auto rx = runtime::channel<TransferProgress>(1).second;
        auto done = paced(dir / "paced", 16, rx, "/paced");
        ASSERT_TRUE(done) << done.error().to_string();
        auto offers = drain(rx);
        ASSERT_EQ(offers.size(), 3u);
        EXPECT_GT(offers[0].received, 0u);
        // How many of the first three pieces the first read brings is up to the machine, so
        // between 1 and 3000 bytes is accepted. The later offers are exact because pauses separate
        // their pieces.
        EXPECT_LE(offers[0].received, 3000u);
        EXPECT_EQ(offers[1], (TransferProgress{total, 4000}));
        EXPECT_EQ(offers[2], (TransferProgress{total, total}));
    }
    {
        // Without a length nothing is forced at the end.
        auto rx = runtime::channel<TransferProgress>(1).second;
        auto done = paced(dir / "unsized", 16, rx, "/unsized");
        EXPECT_FALSE(done);  // no length to check it by
        auto offers = drain(rx);
        // Both pieces come without a pause, so the second falls within the interval of the first
        // and is not offered.
        ASSERT_EQ(offers.size(), 1u);
        EXPECT_EQ(offers[0].total, std::nullopt);
    }
    {
        // A reader that never reads: the offers it has no room for are dropped.
        auto rx = runtime::channel<TransferProgress>(1).second;
        // With room for one, the first offer fills the channel and those at 4000 and 5000 find no
        // place. The download must neither wait for the reader nor fail because of it.
        auto done = paced(dir / "unread", 1, rx, "/paced");
        ASSERT_TRUE(done) << done.error().to_string();
        EXPECT_EQ(read_text(dir / "unread").size(), total);
        EXPECT_EQ(drain(rx).size(), 1u);
    }
}

TEST_F(DownloadTest, DiskAndFolderFailuresAreIoErrorsThatLeaveTheDestinationAsItWas) {
    server.on("GET", "/file", StandInReply::text(kBody));

    // The disk is full.
    const fs::path full = dir / "full" / "file.bin";
    write_text(full, "the earlier file");
    // Linux's /dev/full refuses every write with "no space left on device", so a partial file that
    // links to it stands in for a full disk.
    fs::create_symlink("/dev/full", part_path(full));
    auto no_room = get("/file", std::nullopt, full);
    ASSERT_FALSE(no_room);
    EXPECT_EQ(no_room.error().kind(), CoreError::Kind::Io);
    EXPECT_EQ(no_room.error().io_code(), std::errc::no_space_on_device);
    EXPECT_EQ(no_room.error().to_string(), "io: couldn't write " + full.string() + ": No space left on device");
    // Looks at the link itself instead of following it: the link has to be gone, not merely its
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(part_path(full))));
    EXPECT_EQ(read_text(full), "the earlier file");

    // A file where the folder should be.
    write_text(dir / "not-a-folder", "x");
    auto no_folder = get("/file", std::nullopt, dir / "not-a-folder" / "file.bin");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().kind(), CoreError::Kind::Io);
    // Searching backwards from position 0 can only match at the start, so this is a prefix check.
    // The system's own reason after the colon is left open. The path named is the folder, not the
    // file inside it.
    EXPECT_EQ(no_folder.error().to_string().rfind("io: couldn't make the folder " + (dir / "not-a-folder").string() + ": ", 0),
              0u)
        << no_folder.error();
    EXPECT_EQ(read_text(dir / "not-a-folder"), "x");

    // A folder at the destination.
    const fs::path taken = dir / "taken";
    write_text(taken / "inside", "kept");
    // A file cannot be renamed onto a folder. The partial file's name, "taken.part", lies beside
    // the folder and is free, so it must be removed again after the failure.
    auto no_rename = get("/file", std::nullopt, taken);
    ASSERT_FALSE(no_rename);
    EXPECT_EQ(no_rename.error().kind(), CoreError::Kind::Io);
    EXPECT_EQ(no_rename.error().to_string().rfind("io: couldn't write " + taken.string() + ": ", 0), 0u)
        << no_rename.error();
    EXPECT_EQ(read_text(taken / "inside"), "kept");
    EXPECT_FALSE(fs::exists(part_path(taken)));
}

TEST(PartPath, AppendsToTheLastComponentOrAddsOne) {
    EXPECT_EQ(part_path("/m/model.gguf"), fs::path("/m/model.gguf.part"));
    EXPECT_EQ(part_path("model"), fs::path("model.part"));
    // A path ending in a slash has an empty last component, so the suffix becomes the whole name.
    // After ".." it is likewise added as a component, since "...part" would be a plain file name
    // inside /m.
    EXPECT_EQ(part_path("/m/"), fs::path("/m/.part"));
    EXPECT_EQ(part_path("/m/.."), fs::path("/m/../.part"));
}

TEST(JsonDetailText, OnlyAStringDetailOfAControlRefusal) {
    struct DetailCase {
        CoreError error;
        std::optional<std::string> detail;
    };
    // Only a control refusal whose body is a JSON object with a string under "detail" yields text.
    // Other value types, a missing key, an array and a body that isn't JSON yield nothing, and so
    // does an http error carrying the very same JSON.
    const DetailCase cases[] = {
        {CoreError::control_api(400, R"({"detail":"model not offered"})"), "model not offered"},
        {CoreError::control_api(400, R"({"detail":{"error":"x"}})"), std::nullopt},
        {CoreError::control_api(400, R"({"detail":3})"), std::nullopt},
        {CoreError::control_api(400, R"({"other":"x"})"), std::nullopt},
        {CoreError::control_api(400, R"(["detail"])"), std::nullopt},
        {CoreError::control_api(502, "Bad Gateway"), std::nullopt},
        {CoreError::io(std::make_error_code(std::errc::io_error)), std::nullopt},
        {CoreError::http(R"({"detail":"x"})"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(json_detail_text(c.error), c.detail) << c.error.to_string();
}

TEST(RedactedUrlText, DropsCredentialsQueryAndFragment) {
    // The port and the path stay, so the address can still be recognised in a message. The second
    // address has nothing to drop and comes back unchanged.
    EXPECT_EQ(redacted_url_text("https://user:pw@store.example:8443/a/b.zip?sig=1#frag"),
              "https://store.example:8443/a/b.zip");
    EXPECT_EQ(redacted_url_text("http://store.example/a"), "http://store.example/a");
}

}  // namespace
}  // namespace strell_core::download
