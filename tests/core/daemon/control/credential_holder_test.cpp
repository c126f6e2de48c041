// The credential holder against a scripted Control, its timers shrunk: what
// it fetches in which order, what each answer does to the published set, and
// when it stops asking.

#include "core/daemon/control/credential_holder.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/strand.hpp>

#include <ctime>
#include <thread>

#include "core/log/capture.hpp"
#include "core/runtime/runtime.hpp"
#include "core/base/rfc3339.hpp"
#include "core/runtime/spawn.hpp"
#include "tests/core/daemon/control/control_stand_in.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::daemon {
namespace {

using namespace std::chrono_literals;
using log::Capture;
using log::Level;
using strell_test_support::ScriptedControl;

// An RFC 3339 text `from_now` away, in UTC.
std::string rfc3339_in(std::chrono::seconds from_now) {
    // The text has whole seconds, so the expiry can lie up to a second earlier than asked for.
    // That matters only for very short lifetimes.
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + from_now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The arguments go into the JSON unescaped, so they must hold no quotes, backslashes or line
// breaks.
std::string credential_doc(const std::string& token, const std::string& expires_at) {
    return R"({"credential":")" + token + R"(","kid":"k1","expires_at":")" + expires_at + R"(","org_id":null})";
}

// A P-256 public key made for the test run.
const std::string& public_key_pem() {
    // The key pair is made once per process, on first use, by the openssl command, which has to be
    // installed. The text is read before the directory object goes out of scope.
    static const std::string pem = [] {
        strell_test_support::TempDir dir{"holder-key"};
        const std::string key = (dir / "k.pem").string(), pub = (dir / "k.pub").string();
        const std::string make = "openssl ecparam -name prime256v1 -genkey -noout -out " + key +
                                 " 2>/dev/null && openssl ec -in " + key + " -pubout -out " + pub + " 2>/dev/null";
        // The lambda returns a value, so an ASSERT, which returns nothing, can't be used; after a
        // failure the code still goes on to read the file.
        EXPECT_EQ(std::system(make.c_str()), 0);
        return strell_test_support::read_text(pub);
    }();
    return pem;
}

// A JSON string can't hold a raw line break, so each one in the PEM text becomes a backslash and
// an n. Nothing else in PEM needs escaping.
std::string pem_json() {
    std::string out;
    for (char c : public_key_pem()) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

// The three entries share one PEM text and differ only in kid and algorithm, so an entry that is
// dropped is dropped for its algorithm. "es256" is there to show that the comparison heeds case.
std::string keys_doc() {
    const std::string pem = pem_json();
    return R"({"owner":"org-1","issuer":"control","audience":"peers","keys":[)"
           R"({"kid":"k1","algorithm":"ES256","public_key_pem":")" + pem + R"("},)"
           R"({"kid":"k384","algorithm":"ES384","public_key_pem":")" + pem + R"("},)"
           R"({"kid":"lower","algorithm":"es256","public_key_pem":")" + pem + R"("}]})";
}

// Starts a holder on a strand of its own, as the agent runs it; the flag turns
// true once it has ended.
std::shared_ptr<std::atomic<bool>> start_holder(runtime::Runtime& rt, boost::asio::awaitable<void> holder) {
    // Shared between the caller and the coroutine, so the flag outlives whichever of them finishes
    // first.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The holder and the flag are passed as parameters and not captured. Parameters move into the
    // coroutine's frame, whereas captures stay in the lambda object, which is gone at the end of
    // this statement while the coroutine still runs.
    runtime::spawn(boost::asio::make_strand(rt.executor()), "credential holder",
                   [](boost::asio::awaitable<void> run,
                      std::shared_ptr<std::atomic<bool>> flag) -> boost::asio::awaitable<void> {
                       co_await std::move(run);
                       // Reached only when the holder returns normally; if it threw, the flag
                       // would stay false and the test's wait would run out.
                       flag->store(true);
                   }(std::move(holder), ended));
    return ended;
}

// The parts a holder works with are plain members that tests change while it runs: the scripted
// answers, the client, the switch and the stop token go in, and sets come out through key_set,
// whose version counts the publications. Nothing runs until a test calls start() or
// start_holder().
class CredentialHolderRun : public ::testing::Test {
protected:
    static constexpr const char* kCredentialPath = "/agent/d1/membership-credential";
    static constexpr const char* kKeysPath = "/agent/d1/org-verification-keys";

    runtime::Runtime rt;
    ScriptedControl control;
    ClientWatch clients{nullptr};
    runtime::Watch<bool> peer_use{true};
    KeySetWatch key_set{empty_key_set()};
    runtime::CancellationToken stop;
    CredentialHolderSettings settings;

    CredentialHolderRun() {
        // Short enough for several passes within a test. Tests that must rule out the timer set an
        // hour instead.
        settings.cycle = 150ms;
        control.answer(kCredentialPath, credential_doc("token-1", rfc3339_in(3600s)));
        control.answer(kKeysPath, keys_doc());
    }
    // The destructor's body runs before any member is destroyed, so the holder is told to stop
    // while everything it was given still exists.
    ~CredentialHolderRun() override { stop.cancel(); }

    void start(const std::string& device = "d1") {
        // The client is in place before the holder starts, so its first pass can already ask
        // Control.
        clients.send(control.client(device));
        // On a strand of its own, as the agent runs it.
        runtime::spawn(boost::asio::make_strand(rt.executor()), "credential holder",
                       run_credential_holder(clients, peer_use, key_set, stop, settings));
    }

    // Waits (at most 10 s) for a published set that passes `test`.
    template <class Test>
    SharedKeySet published(Test test) {
        // This looks at the newest set every 10 ms, so a set that is replaced between two looks is
        // missed. It suits states that last, not passing ones.
        for (int i = 0; i < 1000; ++i) {
            SharedKeySet set = key_set.get();
            if (test(*set)) return set;
            std::this_thread::sleep_for(10ms);
        }
        return nullptr;
    }
    // The set once `n` more sets have been published after version `after`.
    SharedKeySet published_after(std::uint64_t after, std::uint64_t n = 1) {
        // With `after` 4 and `n` 3 this waits for version 7. The set returned is the newest at
        // that moment, which may be later still; null means the 10 s ran out.
        for (int i = 0; i < 1000 && key_set.version() < after + n; ++i) std::this_thread::sleep_for(10ms);
        return key_set.version() >= after + n ? key_set.get() : nullptr;
    }
    bool requests_reach(std::size_t n) { return control.server.wait_for_requests(n, 10s); }
};

TEST_F(CredentialHolderRun, FetchesTheCredentialThenTheKeysAndPublishesThemAsOneSet) {
    // Opened before the start, because the skipped keys are reported as soon as the first key
    // document is read.
    Capture skipped{"strell_core::credential"};
    start();
    // The owner comes with the keys, which are fetched second. Finding the credential in the same
    // set shows that the two were published together.
    auto set = published([](const auto& s) { return s.owner.has_value(); });
    ASSERT_TRUE(set);
    EXPECT_EQ(set->own_credential, std::optional<std::string>("token-1"));
    EXPECT_EQ(set->issuer, "control");
    EXPECT_EQ(set->audience, "peers");
    ASSERT_EQ(set->keys.size(), 1u);
    EXPECT_TRUE(set->keys.count("k1"));
    EXPECT_TRUE(skipped.contains(Level::Warn, "skipping verification key with unexpected algorithm",
                                 {{"kid", "k384"}, {"algorithm", "ES384"}}));
    EXPECT_TRUE(skipped.contains(Level::Warn, "skipping verification key with unexpected algorithm",
                                 {{"kid", "lower"}, {"algorithm", "es256"}}));

    const auto asked = control.server.requests();
    // At least two, because the holder goes on asking every cycle; only the order of the first two
    // requests is fixed.
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[0].path, kCredentialPath);
    EXPECT_EQ(asked[1].path, kKeysPath);
    for (const auto& r : asked) EXPECT_EQ(*r.header("authorization"), "Bearer api-key");
}

TEST_F(CredentialHolderRun, AnUnavailableControlChangesNothingAndSaysNothing) {
    // The credential is due again after a cycle, so each cycle asks for both.
    settings.cycle = 100ms;
    start();
    ASSERT_TRUE(published([](const auto& s) { return s.owner && s.own_credential; }));
    // Opened only after the first good set, so that it holds nothing but what is said while
    // Control is unavailable.
    Capture logs{"strell_core::daemon"};
    control.answer(kCredentialPath, "{}", 503);
    control.answer(kKeysPath, "{}", 503);
    const std::size_t before = control.server.requests().size();
    // A pass already under way may still have had the good answers, so three further publications
    // are awaited. They also show that a set is published when a fetch fails, with the held values
    // carried over.
    auto set = published_after(key_set.version(), 3);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->own_credential, std::optional<std::string>("token-1"));
    EXPECT_EQ(set->owner, std::optional<std::string>("org-1"));
    EXPECT_EQ(set->keys.size(), 1u);
    EXPECT_GT(control.server.requests().size(), before + 2);
    EXPECT_TRUE(logs.events().empty()) << logs.text();
}

TEST_F(CredentialHolderRun, APassCalledOffMidFetchSaysNothing) {
    Capture logs{"strell_core::daemon"};
    // With no answer coming, the holder stays inside its first fetch until something calls it off.
    control.fall_silent(kCredentialPath);
    clients.send(control.client("d1"));
    auto ended = start_holder(rt, run_credential_holder(clients, peer_use, key_set, stop, settings));

    // The switch turned off while the credential is asked for.
    ASSERT_TRUE(requests_reach(1));
    // The version is read before the switch is turned, so the set published in response can't slip
    // by unnoticed.
    const auto before = key_set.version();
    peer_use.send(false);
    // The credential request never gets an answer, so a new set can only mean that the fetch was
    // abandoned and not waited out.
    ASSERT_TRUE(published_after(before));
    // On again, and the holder stopped while it waits for the answer.
    peer_use.send(true);
    ASSERT_TRUE(requests_reach(2));
    stop.cancel();
    // The log is checked only after the holder has ended, so anything it says on the way out is
    // counted too.
    for (int i = 0; i < 1000 && !ended->load(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(ended->load());
    EXPECT_TRUE(logs.events().empty()) << logs.text();
}

TEST_F(CredentialHolderRun, RefusalsDropWhatTheyConcernAndTheOrganisationsPauseTheHolder) {
    struct Case {
        std::string name;
        std::string credential_body;
        unsigned credential_status;
        unsigned keys_status;
        bool paused;
        // The one warning logged, if any.
        std::string warning;
    };
    // The texts decide between the two kinds of 403 on the credential: "Device left the
    // Organization" pauses the holder, while "organisation" and a detail that is a number don't. A
    // 403 on the keys pauses it whatever the body. The last two cases get a 200 whose document
    // can't be used.
    const std::vector<Case> cases{
        {"credential refused for the Organization", R"({"detail":"Device left the Organization"})", 403, 200, true, ""},
        {"keys refused", credential_doc("token-1", rfc3339_in(3600s)), 200, 403, true,
         "organization verification keys refused (device revoked or de-listed); dropping keys and pausing peer "
         "verification"},
        {"credential refused otherwise", R"({"detail":"organisation"})", 403, 200, false, ""},
        {"credential refused without a detail text", R"({"detail":7})", 403, 200, false, ""},
        {"expiry without offset", credential_doc("token-1", "2030-01-01T00:00:00"), 200, 200, false,
         "membership credential has an unparseable expiry; not presenting it"},
        {"credential without kid", R"({"credential":"t","expires_at":"2030-01-01T00:00:00Z"})", 200, 200, false,
         "membership credential fetch failed; keeping current token"},
    };
    // Each case has its own Control, watches and stop token, so set versions and request counts
    // start from zero. Only the switch, which stays on, is shared.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime::CancellationToken own_stop;
        ScriptedControl fake;
        fake.answer(kCredentialPath, c.credential_body, c.credential_status);
        fake.answer(kKeysPath, c.keys_status == 200 ? keys_doc() : "{}", c.keys_status);
        KeySetWatch sets{empty_key_set()};
        ClientWatch own_clients{fake.client("d1")};
        Capture logs{"strell_core::daemon"};
        // The case waits for its holder to end, so that a stopped holder's
        // last words don't land in the next case's log.
        auto ended = start_holder(rt, run_credential_holder(own_clients, peer_use, sets, own_stop, settings));
        for (int i = 0; i < 1000 && sets.version() < 1; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_GE(sets.version(), 1u);
        const SharedKeySet first = sets.get();
        // This holds for the refused keys too: the credential had been fetched by then and is
        // dropped along with them.
        EXPECT_FALSE(first->own_credential);
        if (c.paused) {
            EXPECT_FALSE(first->owner) << "the empty set";
            // Three cycles later nothing more was asked or published.
            std::this_thread::sleep_for(settings.cycle * 3);
            EXPECT_EQ(sets.version(), 1u);
            // A refused credential ends the pass before the keys are asked for, hence one request;
            // refused keys come after the credential, hence two.
            EXPECT_EQ(fake.paths().size(), c.credential_status == 403 ? 1u : 2u);
        } else {
            EXPECT_EQ(first->owner, std::optional<std::string>("org-1"));
            // Four requests take more than one pass, as a pass asks for two things at the most.
            ASSERT_TRUE(fake.server.wait_for_requests(4, 10s));
            const auto paths = fake.paths();
            // A plain refusal waits a day before it asks again; the keys come every cycle.
            if (c.credential_status == 403) {
                // The first pass asked for the credential and then the keys, so index 2 is the
                // start of the second pass, which goes straight to the keys.
                EXPECT_EQ(paths[2], kKeysPath);
            }
        }
        std::size_t warnings = 0;
        for (const auto& e : logs.events()) warnings += e.level == Level::Warn;
        if (c.warning.empty()) {
            EXPECT_EQ(warnings, 0u) << logs.text();
        } else {
            EXPECT_TRUE(logs.find(Level::Warn, c.warning)) << logs.text();
            if (c.paused) {
                // A paused holder stops asking, so its warning can't repeat. The other cases keep
                // running and may log theirs again before the test looks, so no exact count is set
                // for them.
                EXPECT_EQ(warnings, 1u) << logs.text();
            }
        }
        own_stop.cancel();
        for (int i = 0; i < 1000 && !ended->load(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(ended->load());
    }
}

TEST_F(CredentialHolderRun, ANewClientOrATurnedSwitchStartsFromNothing) {
    // With an hour between cycles, every fetch after the first pass must come from the new client
    // or the switch and not from the timer.
    settings.cycle = std::chrono::hours(1);
    start();
    ASSERT_TRUE(published([](const auto& s) { return s.owner && s.own_credential; }));
    ASSERT_EQ(control.paths().size(), 2u);

    // Control can't answer the new identity: what the old one held is gone.
    control.answer("/agent/d2/membership-credential", "{}", 503);
    control.answer("/agent/d2/org-verification-keys", "{}", 503);
    clients.send(control.client("d2"));
    // The same 503 answers leave a held set alone when the client stays the same; here the set is
    // emptied because the identity changed.
    ASSERT_TRUE(published([](const auto& s) { return !s.owner && !s.own_credential; }));
    ASSERT_TRUE(requests_reach(4));
    EXPECT_EQ(control.paths()[2], "/agent/d2/membership-credential");
    EXPECT_EQ(control.paths()[3], "/agent/d2/org-verification-keys");

    clients.send(control.client("d1"));
    ASSERT_TRUE(published([](const auto& s) { return s.own_credential.has_value(); }));
    const auto before = key_set.version();
    peer_use.send(false);
    // Turning the switch off publishes an empty set at once, without waiting for the cycle.
    auto off = published_after(before);
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->owner);
    EXPECT_FALSE(off->own_credential);
    // Counted while the switch is off, so the two further requests are those of the pass that
    // turning it on sets off.
    const std::size_t asked = control.paths().size();
    peer_use.send(true);
    ASSERT_TRUE(published([](const auto& s) { return s.own_credential.has_value(); }));
    ASSERT_EQ(control.paths().size(), asked + 2);
    EXPECT_EQ(control.paths()[asked], kCredentialPath);
}

TEST_F(CredentialHolderRun, ACredentialThatExpiresWithinTheHourIsRenewedBeforeItExpires) {
    // The cycle can't bring a second fetch within this test, so the renewal has to come from the
    // credential's own expiry.
    settings.cycle = std::chrono::hours(1);
    settings.shortest_renewal = 10ms;
    // Written in whole seconds, this credential is good for somewhere between two and three
    // seconds.
    control.answer(kCredentialPath, credential_doc("short", rfc3339_in(3s)));
    const auto started = std::chrono::steady_clock::now();
    start();
    ASSERT_TRUE(published([](const auto& s) { return s.own_credential == std::optional<std::string>("short"); }));
    // Changed only after the first credential was seen, so "renewed" can come only from a later
    // fetch.
    control.answer(kCredentialPath, credential_doc("renewed", rfc3339_in(3600s)));
    ASSERT_TRUE(published([](const auto& s) { return s.own_credential == std::optional<std::string>("renewed"); }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "renewed while the first one was still good";
}

TEST_F(CredentialHolderRun, ExpiriesBeyondTheSystemClockAreStillExpiries) {
    // 9999-12-31 is past what the system clock holds (2262), yet a valid
    // date-time: the credential is presented, and one from the year 1000 is
    // held but not presented.
    struct Case {
        std::string expires_at;
        bool presented;
    };
    // The year 1000 lies beyond the other end of the clock's range. Both dates must keep their
    // place before or after now, although neither fits.
    for (const Case& c : {Case{"9999-12-31T23:59:59Z", true}, Case{"1000-01-01T00:00:00Z", false}}) {
        SCOPED_TRACE(c.expires_at);
        ScriptedControl fake;
        fake.answer(kCredentialPath, credential_doc("long", c.expires_at));
        fake.answer(kKeysPath, keys_doc());
        KeySetWatch sets{empty_key_set()};
        ClientWatch own_clients{fake.client("d1")};
        runtime::CancellationToken own_stop;
        Capture logs{"strell_core::daemon"};
        auto ended = start_holder(rt, run_credential_holder(own_clients, peer_use, sets, own_stop, settings));
        for (int i = 0; i < 1000 && sets.version() < 1; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_GE(sets.version(), 1u);
        EXPECT_EQ(sets.get()->own_credential.has_value(), c.presented);
        // Without this check, the old credential could be missing because its date wasn't
        // understood; it has to be missing because it has expired.
        EXPECT_FALSE(logs.find(Level::Warn, "membership credential has an unparseable expiry; not presenting it"))
            << logs.text();
        own_stop.cancel();
        for (int i = 0; i < 1000 && !ended->load(); ++i) std::this_thread::sleep_for(10ms);
    }
}

TEST(CredentialHolderParts, ExpiriesReadAsRfc3339AndAreShownOnlyBeforeThem) {
    using std::chrono::system_clock;
    const auto at = [](std::int64_t secs) { return system_clock::time_point(std::chrono::seconds(secs)); };
    // The first three texts name the same instant: 01:30 at +01:30 and 23:00 the day before at
    // -01:00 are both midnight UTC. A lower-case t is accepted. Refused are a missing time or
    // offset, a day that doesn't exist, a trailing space, a point without digits, and a space in
    // place of the T.
    const std::pair<std::string, std::optional<system_clock::time_point>> cases[] = {
        {"2030-01-01T00:00:00Z", at(1893456000)},
        {"2030-01-01T01:30:00+01:30", at(1893456000)},
        {"2029-12-31t23:00:00-01:00", at(1893456000)},
        {"2030-01-01T00:00:00.250Z", at(1893456000) + std::chrono::milliseconds(250)},
        {"2030-01-01", std::nullopt},
        {"2030-01-01T00:00:00", std::nullopt},
        {"2030-02-30T00:00:00Z", std::nullopt},
        {"2030-01-01T00:00:00Z ", std::nullopt},
        {"2030-01-01T00:00:00.Z", std::nullopt},
        {"2030-01-01 00:00:00Z", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_rfc3339(text), want) << text;

    // The expiry itself is excluded: at second 999 the credential is shown, at 1000 it no longer
    // is. With nothing held there is nothing to show.
    const HeldCredential held{"t", at(1000)};
    EXPECT_EQ(presentable_credential(held, at(999)), std::optional<std::string>("t"));
    EXPECT_FALSE(presentable_credential(held, at(1000))) << "not at its expiry";
    EXPECT_FALSE(presentable_credential(std::nullopt, at(0)));
}

}  // namespace
}  // namespace strell_core::daemon
