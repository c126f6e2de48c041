// Staging an update: the checksums list and its signature, the program taken
// out of the headless package, the staged program's --version proof, and one
// whole request against a stand-in Control and release store, with what each
// failure leaves on disk.

#include <signal.h>

#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/http/download.hpp"
#include "core/log/capture.hpp"
#include "core/settings/paths.hpp"
#include "core/runtime/runtime.hpp"
#include "core/update/check.hpp"
#include "core/update/record.hpp"
#include "core/update/staging.hpp"
#include "core/update/task.hpp"
#include "tests/core/update/record_print.hpp"
#include "tests/support/archive_builder.hpp"
#include "tests/support/engine_stand_ins.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/release_store.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/patience.hpp"

namespace strell_core::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using strell_test_support::ArchiveEntry;
using strell_test_support::HttpStandIn;
using strell_test_support::read_text;
using strell_test_support::ReleaseStore;
using strell_test_support::ScopedEnv;
using strell_test_support::SigningKey;
using strell_test_support::StandInReply;
using strell_test_support::TempDir;
using strell_test_support::write_text;

// Has the form of a SHA-256 digest, 64 hex digits, but isn't worked out from any file. It serves
// where the list is merely read and no download is compared with it.
const std::string kDigest(64, 'a');
// The headless release is a zip the program must be taken out of. The desktop one below is the
// program itself, so staging it skips the extraction.
const std::string kHeadless = "tarnwick-strell-headless-linux-x64.zip";
const std::string kDesktop = "tarnwick-strell-desktop-linux-x64";

// A small program that answers in place of the real one. The STAND_IN_VERSION variables set what
// it reports, its exit code and whether it stays silent.
fs::path stand_in() { return strell_test_support::support_program("strell_installed_stand_in"); }
std::string stand_in_bytes() { return read_text(stand_in()); }

// Gives 0 for a path that can't be looked at, so a missing file fails a comparison with 0755 and
// needs no check of its own.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ReleaseLayout, NamesAndAddressesFollowTheModeAndTheBase) {
    EXPECT_EQ(release_file_name(true), kHeadless);
    EXPECT_EQ(release_file_name(false), kDesktop);
    // Slashes at the end of the base are dropped. The "v" folder is put before the version as
    // given, so "v2.6.0" becomes "vv2.6.0": callers must pass the form without a "v", which is
    // what the version check returns.
    ScopedEnv base{"TARNWICK_RELEASE_BASE", "https://store.example/agent//"};
    EXPECT_EQ(release_package_url("v2.6.0", true), "https://store.example/agent/vv2.6.0/" + kHeadless);
    EXPECT_EQ(checksums_url("2.6.0"), "https://store.example/agent/v2.6.0/checksums.txt");
}

TEST(ChecksumForFile, FindsTheFirstUsableLineForTheName) {
    // A digest in capitals is taken but given back in small letters, so "B" 64 times comes out as
    // "b" 64 times and can be compared as text.
    const std::string upper(64, 'B');
    const std::string short_digest(63, 'c');
    struct Case {
        std::string text;
        std::optional<std::string> digest;
    } cases[] = {
        {kDigest + "  " + kHeadless + "\n", kDigest},
        {kDigest + " *./" + kHeadless, kDigest},
        {kDigest + " **././" + kHeadless + "\n", kDigest},
        {upper + "  " + kHeadless + "\n", std::string(64, 'b')},
        {short_digest + "  " + kHeadless + "\n" + std::string(64, 'z') + "  " + kHeadless + "\n" + kDigest + "  " +
             kHeadless + "\n",
         kDigest},
        {kDigest + "  " + kDesktop + "\n", std::nullopt},
        {"\r\n" + std::string(64, '1') + "  other\r\n" + kDigest + "  " + kHeadless + "\r\n", kDigest},
        {"  " + kDigest + "\t" + kHeadless + " extra words\n", kDigest},
        {kDigest + "\n" + kHeadless + "\n", std::nullopt},
        {kDigest + "  " + kHeadless + ".sig\n", std::nullopt},
        {kDigest + "  TARNWICK-strell-headless-linux-x64.zip\n", std::nullopt},
        {"", std::nullopt},
    };
    // Each line stands alone: its first word is the digest and its second the name, with leading
    // "*" and "./" taken off, so "**././name" is still "name". Later words are ignored. A digest
    // of 63 characters or with a "z" in it doesn't end the search, and the next line for the name
    // is tried. The name must match whole and in the same case, so "name.sig" isn't a match.
    for (const auto& c : cases) EXPECT_EQ(checksum_for_file(c.text, kHeadless), c.digest) << c.text;
}

TEST(ChecksumsSignature, OnlyTheReleaseKeysSignatureOfTheseBytesCounts) {
    SigningKey release, other;
    const std::string text = kDigest + "  " + kHeadless + "\n";
    const std::string signature = release.sign(text);
    EXPECT_TRUE(checksums_signed_by(text, signature, release.public_pem()));
    // A signature file usually ends in a line break, so that one is allowed for. The signed text
    // gets no such allowance: one added space, two lines down, breaks it.
    EXPECT_TRUE(checksums_signed_by(text, signature + "\n", release.public_pem()));
    EXPECT_FALSE(checksums_signed_by(text, other.sign(text), release.public_pem()));
    EXPECT_FALSE(checksums_signed_by(text + " ", signature, release.public_pem()));
    // An empty signature, one that isn't base64 and a key that can't be read all give plain false.
    // Callers get one answer for "not signed" and have no error to handle.
    EXPECT_FALSE(checksums_signed_by(text, "", release.public_pem()));
    EXPECT_FALSE(checksums_signed_by(text, "not base64!", release.public_pem()));
    EXPECT_FALSE(checksums_signed_by(text, signature, "not a key"));
    EXPECT_EQ(checksums_not_signed("2.6.0").to_string(), "the checksums of 2.6.0 aren't signed by the release key");
    // The built-in key reads as a P-256 key: nothing of the test's verifies under it.
    ScopedEnv unset{"TARNWICK_RELEASE_KEY", std::nullopt};
    EXPECT_NE(release_key_pem().find("BEGIN PUBLIC KEY"), std::string::npos);
    EXPECT_FALSE(checksums_signed_by(text, signature, release_key_pem()));
}

class StagingFiles : public ::testing::Test {
protected:
    // Must stay first: the two paths below are built from it, and members are set up in the order
    // they are declared.
    TempDir dir{"staging"};
    fs::path package = dir / "update.pkg";
    fs::path staged = dir / "tarnwick-staged";
};

TEST_F(StagingFiles, ExtractionTakesTheFirstProgramEntryAnywhereAndNothingElse) {
    strell_test_support::write_zip(package, {{"docs/tarnwick.txt", "notes"},
                                             {"../tarnwick", "outside"},
                                             {"/tarnwick", "absolute"},
                                             {"tarnwick/", "", 040755},
                                             {"link/tarnwick", "target", 0120777},
                                             {"release/bin/tarnwick", "program", 0100644},
                                             {"tarnwick", "second"}});
    // An earlier staged program is in the way, so the extraction has to replace it.
    write_text(staged, "old staged");
    // The five entries ahead of the right one are passed over in turn: another file name, a path
    // that climbs out, an absolute path, a folder, and a link, which 0120777 marks.
    // "release/bin/tarnwick" is then taken at its depth, and the later "tarnwick" at the top isn't
    // reached.
    ASSERT_TRUE(extract_update_binary(package, staged));
    EXPECT_EQ(read_text(staged), "program");
    // The entry itself was stored as 0644, so the mode is set by the extraction and not copied
    // from the archive.
    EXPECT_EQ(mode_of(staged), 0755u);

    struct Case {
        std::vector<ArchiveEntry> entries;
    } refused[] = {{{{"../tarnwick", "outside"}}}, {{{"tarnwick/", "", 040755}}}, {{{"tarnwick", "x", 0120777}}},
                   {{{"tarnwick.exe", "x"}}}};
    // Each bad entry gets an archive of its own, as in the mixed one above the good entry would
    // hide a wrong choice. The first round begins with "program" still staged from that success,
    // which shows the removal at work.
    for (const auto& c : refused) {
        strell_test_support::write_zip(package, c.entries);
        auto got = extract_update_binary(package, staged);
        ASSERT_FALSE(got) << c.entries[0].name;
        EXPECT_EQ(got.error().to_string(), "no tarnwick binary in the update archive");
        EXPECT_FALSE(fs::exists(staged)) << "the earlier staged file goes first";
    }
    write_text(package, "not a zip at all");
    auto not_zip = extract_update_binary(package, staged);
    ASSERT_FALSE(not_zip);
    // Just the start is compared, because what follows is the zip reader's own wording.
    EXPECT_EQ(not_zip.error().to_string().rfind("zip open: ", 0), 0u) << not_zip.error();
    auto missing = extract_update_binary(dir / "none.pkg", staged);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), CoreError::Kind::Io);
    // A staged file that can't be written says which file.
    strell_test_support::write_zip(package, {{"tarnwick", "program"}});
    // A folder now holds the staged file's name. Clearing away an earlier staged file must not
    // take this empty folder with it, or the write would go through and no error would be seen.
    fs::create_directories(staged);
    auto unwritable = extract_update_binary(package, staged);
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error().to_string(), "io: couldn't write " + staged.string() + ": Is a directory");
}

TEST_F(StagingFiles, VerificationRunsTheStagedProgramWithinItsLimit) {
    struct Case {
        std::optional<std::string> version_text, exit_code, silent;
        // Looked for in the report as a whole version. "2.6" is found in "tarnwick v2.6.", where
        // the last dot just ends the sentence, but not in "12.6", "2.6+b7" or "2.6.0-rc.1". A "v"
        // in the report may be extra, but one that is asked for must be there: "v2.6.0" isn't
        // found in "tarnwick 2.6.0".
        std::string version;
        std::string error;  // empty: passes
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "2.6.0", ""},
        {"Tarnwick Strell v2.6.0 (linux)", std::nullopt, std::nullopt, "v2.6.0", ""},
        {"tarnwick 2.5.9", std::nullopt, std::nullopt, "2.6.0",
         "staged binary failed verification (reported: tarnwick 2.5.9)"},
        {"tarnwick 2.6.0", "1", std::nullopt, "2.6.0",
         "staged binary failed verification (exit code 1; reported: tarnwick 2.6.0)"},
        {"tarnwick 2.6.0", std::nullopt, std::nullopt, "v2.6.0",
         "staged binary failed verification (reported: tarnwick 2.6.0)"},
        // The version whole: its own start would compare the longer one with
        // the record and drop the record, and with it the trial.
        {"tarnwick 2.6.0-rc.1", std::nullopt, std::nullopt, "2.6",
         "staged binary failed verification (reported: tarnwick 2.6.0-rc.1)"},
        {"tarnwick 2.6+b7", std::nullopt, std::nullopt, "2.6",
         "staged binary failed verification (reported: tarnwick 2.6+b7)"},
        {"tarnwick 12.6", std::nullopt, std::nullopt, "2.6", "staged binary failed verification (reported: tarnwick 12.6)"},
        {"tarnwick v2.6.", std::nullopt, std::nullopt, "2.6", ""},
        {std::nullopt, std::nullopt, "1", "2.6.0", "staged binary failed verification (no answer within 1 s)"},
    };
    for (const auto& c : cases) {
        // These three last for one round and reach the staged program as the environment it is
        // started with, so they must be set before it is verified.
        ScopedEnv text{"STAND_IN_VERSION", c.version_text};
        ScopedEnv code{"STAND_IN_VERSION_EXIT", c.exit_code};
        ScopedEnv silent{"STAND_IN_VERSION_SILENT", c.silent};
        // Copied again each round, because a failed verification deletes the staged file. The copy
        // keeps the permissions of the original, so it can be run.
        fs::copy_file(stand_in(), staged, fs::copy_options::overwrite_existing);
        const auto begun = std::chrono::steady_clock::now();
        // A sanitized program can take seconds to start on a loaded machine:
        // only the silent one is held to the short limit.
        auto got = verify_staged_binary(staged, c.version, c.silent ? 1s : 60s);
        if (c.error.empty()) {
            EXPECT_TRUE(got) << got.error();
            EXPECT_TRUE(fs::exists(staged));
        } else {
            ASSERT_FALSE(got) << c.version;
            EXPECT_EQ(got.error().to_string(), c.error);
            EXPECT_FALSE(fs::exists(staged));
        }
        if (c.silent) {
            // The silent program is given 1 s. The wide bound leaves room for a slow machine and
            // still catches a verification that waits on the program without end.
            EXPECT_LT(std::chrono::steady_clock::now() - begun, strell_test_support::patience(30s));
        }
    }
    // A program that answers and leaves a process holding its output is
    // judged as it exits, and what it left is ended.
    const fs::path left = dir / "left.pid";
    // The sleep inherits the script's output and holds it open for 30 s after the script has
    // exited. A verification that read until the output closed would take that long and miss the
    // 10 s bound below.
    strell_test_support::write_script(staged, "echo 'tarnwick 2.6.0'\nsleep 30 &\necho $! > '" + left.string() + "'\nexit 0\n");
    const auto begun = std::chrono::steady_clock::now();
    auto answered = verify_staged_binary(staged, "2.6.0", 60s);
    EXPECT_TRUE(answered) << answered.error();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, strell_test_support::patience(10s));
    // The script writes this number before it exits, so the file is complete once the verification
    // has returned.
    const pid_t leftover = static_cast<pid_t>(std::stol(read_text(left)));
    EXPECT_TRUE(strell_test_support::eventually(
        [&] {
            // Nothing to read means the process is gone. A "Z" after the bracketed name means it
            // has ended and waits to be collected by its parent, which counts as well. The 5 s
            // allowed are far short of the 30 s sleep, so it can't pass by running out on its own.
            const std::string stat = read_text("/proc/" + std::to_string(leftover) + "/stat");
            return stat.empty() || stat.find(") Z ") != std::string::npos;
        },
        5s));

    // A file that can't run is kept, and the start's error told.
    write_text(staged, "#!/bin/sh\n");
    ::chmod(staged.c_str(), 0644);
    // With mode 0644 the file can't be started, so nothing was learned about the program. That is
    // why it stays on disk, unlike one that ran and gave a wrong answer.
    auto not_started = verify_staged_binary(staged, "2.6.0", 1s);
    ASSERT_FALSE(not_started);
    EXPECT_EQ(not_started.error().kind(), CoreError::Kind::Io) << not_started.error();
    EXPECT_TRUE(fs::exists(staged));
}

// One request end to end: Control offers a version, the store has it.
class StageUpdate : public ::testing::Test {
protected:
    runtime::Runtime rt;
    TempDir dir{"stage-update"};
    fs::path root = dir / "root";
    HttpStandIn control;
    ReleaseStore store;
    // The address settings here and below are built from the two servers, so those have to be
    // declared, and with that started, before them.
    ScopedEnv check{std::string(kVersionCheckSetting), control.base_url() + "/latest"};
    ScopedEnv base{"TARNWICK_RELEASE_BASE", store.base()};
    // Puts the store's key in place of the built-in one, under which nothing signed in these tests
    // would verify.
    ScopedEnv key{"TARNWICK_RELEASE_KEY", store.key().public_pem()};
    ScopedEnv verified{"STAND_IN_VERSION", std::nullopt};

    // Shared with the handler registered in the constructor, so offer() changes what that handler
    // answers next without registering it again. There is no lock: change it between requests, not
    // during one.
    std::shared_ptr<std::string> offered = std::make_shared<std::string>("2.6.0");

    StageUpdate() {
        fs::create_directories(paths::state_dir(root));
        // Read by the server's thread only while a request of the test runs.
        control.on("GET", "/latest", [v = offered](const strell_test_support::StandInRequest&) {
            return StandInReply::json(R"({"latest_version":")" + *v + R"("})");
        });
    }
    void offer(const std::string& version) { *offered = version; }
    void publish_headless(const std::string& version = "2.6.0") {
        const fs::path zip = dir / "package.zip";
        strell_test_support::write_zip(zip, {{"tarnwick-strell/tarnwick", stand_in_bytes(), 0100755}});
        store.publish(version, kHeadless, read_text(zip));
    }
    // Runs one whole request and returns when it has ended. The two limits can be shortened by
    // tests that want to see them run out; the defaults are long so that a slow machine doesn't
    // reach them.
    UpdateResult stage(bool headless = true, std::chrono::milliseconds answer_limit = 30s,
                       std::chrono::milliseconds trial_wait_limit = 60s) {
        auto client = download::store_client();
        StagingContext ctx{std::move(*client), root, &rt.blocking(), {}};
        ctx.settings.download.answer_limit = answer_limit;
        // Looks at the record every 20 ms while waiting for a trial, so the waiting test goes on
        // soon after the trial ends.
        ctx.settings.trial_poll = 20ms;
        ctx.settings.trial_wait_limit = trial_wait_limit;
        // The stand-in is a sanitized program, which can take many seconds to
        // start on a loaded machine; the silent case has its own test.
        ctx.settings.verify_limit = 60s;
        // No identity is needed: the setting already gives the full address of the check.
        auto control_client = std::make_shared<const control::ControlClient>(control::control_client_new(std::nullopt));
        return rt.block_on(stage_update(std::move(ctx), control_client, headless));
    }
    // Turns a result into text that can be compared directly. Success gives a text no failure has,
    // so one comparison covers both, and an unexpected failure shows its error in the test's
    // output.
    std::string failure(const UpdateResult& r) {
        auto* f = std::get_if<update_result::Failed>(&r);
        return f ? f->error : std::string("(not a failure)");
    }
};

TEST_F(StageUpdate, HeadlessAndDesktopStageTheProgramAndWriteThePendingRecord) {
    publish_headless();
    store.publish("2.6.0", kDesktop, stand_in_bytes());
    // The second round finds the pending record of the first. That doesn't hold it up, because the
    // record leads to 2.6.0 and not to the running version, so no trial is under way.
    for (bool headless : {true, false}) {
        // Without this, the file from the headless round could pass for the desktop round's
        // result.
        fs::remove(paths::staged_binary_path(root));
        UpdateResult got = stage(headless);
        ASSERT_TRUE(std::holds_alternative<update_result::Staged>(got)) << failure(got);
        EXPECT_EQ(std::get<update_result::Staged>(got).version, "2.6.0");
        EXPECT_EQ(read_text(paths::staged_binary_path(root)), stand_in_bytes());
        EXPECT_EQ(mode_of(paths::staged_binary_path(root)), 0755u);
        EXPECT_FALSE(fs::exists(paths::update_package_file(root)));
        EXPECT_EQ(read_update_record(root), (Journal{"2.5.3", "2.6.0", UpdatePhase::pending, 0}));
    }
    // The list and its signature come before the program both times, so no program is fetched
    // until the list is known to be signed. The second round asks for all three again, so nothing
    // is carried over from the first.
    EXPECT_EQ(store.fetched(), (std::vector<std::string>{"/v2.6.0/checksums.txt", "/v2.6.0/checksums.txt.sig",
                                                         "/v2.6.0/" + kHeadless, "/v2.6.0/checksums.txt",
                                                         "/v2.6.0/checksums.txt.sig", "/v2.6.0/" + kDesktop}));
}

TEST_F(StageUpdate, AnOfferWithAVOrABuildIsStagedAndRefusedInItsOneForm) {
    publish_headless();
    offer("v2.6.0+b7");
    UpdateResult got = stage();
    ASSERT_TRUE(std::holds_alternative<update_result::Staged>(got)) << failure(got);
    EXPECT_EQ(std::get<update_result::Staged>(got).version, "2.6.0");
    // The address has a single "v": the one in the offer was taken off before the address was
    // built.
    EXPECT_EQ(store.fetched().at(0), "/v2.6.0/checksums.txt");
    EXPECT_EQ(read_update_record(root), (Journal{"2.5.3", "2.6.0", UpdatePhase::pending, 0}));

    // The record holds the bare "2.6.0" while the next offer is "v2.6.0". They must be seen as the
    // same version, or a release that was rolled back would be staged again.
    ASSERT_TRUE(write_update_record(root, {"2.5.3", "2.6.0", UpdatePhase::rolled_back, 4}));
    offer("v2.6.0");
    EXPECT_EQ(failure(stage()), "update to 2.6.0 was rolled back on this device; not reapplying");

    // A person who rolled it back may ask for it again: nothing failed.
    Journal chosen{"2.5.3", "2.6.0", UpdatePhase::rolled_back, 4};
    // The one difference from the refused record above. It has to survive being written to the
    // file, since the request reads the record from there.
    chosen.by_choice = true;
    ASSERT_TRUE(write_update_record(root, chosen));
    offer("2.6.0");
    EXPECT_EQ(failure(stage()), "(not a failure)");
    // A new record takes the old one's place: the phase is pending again and the 4 attempts are
    // back to 0.
    EXPECT_EQ(read_update_record(root), (Journal{"2.5.3", "2.6.0", UpdatePhase::pending, 0}));
}

// The checksums and their signature are held to the release file's limit.
TEST_F(StageUpdate, AStoreThatGoesQuietIsGivenUpOnAtTheReleaseFilesLimit) {
    for (const std::string& file : {std::string("checksums.txt"), std::string("checksums.txt.sig"), kHeadless}) {
        SCOPED_TRACE(file);
        // Publishing again each round puts normal answers back, so the file silenced in the round
        // before doesn't stop this one early.
        publish_headless();
        // The store takes the request and never replies, so it is the answer limit that ends it,
        // cut to 2 s below from the usual 30 s.
        store.answer("2.6.0", file, StandInReply::nothing().silence());
        const auto begun = std::chrono::steady_clock::now();
        // The error names what the store didn't answer for.
        EXPECT_EQ(failure(stage(true, 2s)), "no answer within 2 s from " + store.base() + "/v2.6.0/" + file);
        EXPECT_LT(std::chrono::steady_clock::now() - begun, strell_test_support::patience(60s));
        EXPECT_FALSE(fs::exists(paths::staged_binary_path(root)));
    }
}

// A store that keeps its files elsewhere and redirects to them.
TEST_F(StageUpdate, TheStoresRedirectsAreFollowed) {
    publish_headless();
    // The list is moved unchanged, because the signature covers its exact bytes. It still names
    // the package by the same file name, so the digest is found as before.
    const std::string checksums = store.checksums("2.6.0");
    store.serve("moved", "checksums.txt", checksums);
    store.serve("moved", "checksums.txt.sig", store.key().sign(checksums));
    store.serve("moved", kHeadless, read_text(dir / "package.zip"));
    // All three files redirect, so a fetch that didn't follow would fail whichever of them it was
    // for. The target folder is "vmoved" because the store puts a "v" before the version it is
    // given, here "moved".
    for (const std::string& file : {std::string("checksums.txt"), std::string("checksums.txt.sig"), kHeadless})
        store.answer("2.6.0", file, StandInReply::status(302).header("Location", store.base() + "/vmoved/" + file).body(""));
    UpdateResult got = stage();
    ASSERT_TRUE(std::holds_alternative<update_result::Staged>(got)) << failure(got);
    EXPECT_EQ(read_text(paths::staged_binary_path(root)), stand_in_bytes());
    EXPECT_EQ(read_update_record(root), (Journal{"2.5.3", "2.6.0", UpdatePhase::pending, 0}));
}

// A network where only the proxy reaches out, as Control's check does.
TEST_F(StageUpdate, TheStoreIsReachedThroughTheProxyOfTheEnvironment) {
    publish_headless();
    ScopedEnv proxy{"HTTP_PROXY", store.server().base_url()};
    // Names under ".invalid" are reserved and don't resolve, so the request can succeed just by
    // being handed to the proxy, a part the store's own server plays here.
    ScopedEnv far_base{"TARNWICK_RELEASE_BASE", "http://releases.invalid/releases"};
    UpdateResult got = stage();
    ASSERT_TRUE(std::holds_alternative<update_result::Staged>(got)) << failure(got);
    EXPECT_EQ(read_text(paths::staged_binary_path(root)), stand_in_bytes());
}

TEST_F(StageUpdate, NothingNewerFetchesNothing) {
    // The running version itself is offered. The request must end at the check, before even the
    // checksums are asked for.
    offer("2.5.3");
    EXPECT_TRUE(std::holds_alternative<update_result::UpToDate>(stage()));
    EXPECT_TRUE(store.fetched().empty());
}

TEST_F(StageUpdate, EachFailureEndsTheRequestAndLeavesNoPackage) {
    const std::string checksums_address = store.base() + "/v2.6.0/checksums.txt";
    // What of the release was asked for.
    enum Fetched { nothing, no_package, package };
    struct Case {
        std::string name;
        // Run after a good release has been published, so each case spoils one thing and the
        // failure can be traced to it.
        std::function<void()> arrange;
        std::string error;  // the start of the text
        Fetched fetched;
    } cases[] = {
        {"rolled back",
         [&] { ASSERT_TRUE(write_update_record(root, {"2.5.3", "2.6.0", UpdatePhase::rolled_back, 4})); },
         "update to 2.6.0 was rolled back on this device; not reapplying", nothing},
        {"no checksums", [&] { store.withdraw("2.6.0", "checksums.txt"); }, "http: status 404", no_package},
        {"other mode only",
         [&] {
             store.withdraw("2.6.0", kHeadless);
             store.publish("2.6.0", kDesktop, "desktop");
             store.withdraw("2.6.0", "checksums.txt");
             // A list that is properly signed but names just the desktop file. The signature
             // passes, and the request still has to stop because the headless package has no
             // digest.
             std::string only = kDigest + "  " + kDesktop + "\n";
             store.serve("2.6.0", "checksums.txt", only);
             store.serve("2.6.0", "checksums.txt.sig", store.key().sign(only));
         },
         "no valid sha256 for " + kHeadless + " in " + checksums_address, no_package},
        {"no signature", [&] { store.withdraw("2.6.0", "checksums.txt.sig"); },
         "the checksums of 2.6.0 aren't signed by the release key", no_package},
        // A store that can't give the signature says why: the list may well
        // be signed.
        {"signature store failing",
         [&] { store.answer("2.6.0", "checksums.txt.sig", StandInReply::text("busy", 503)); },
         "http: status 503 Service Unavailable for " + checksums_address + ".sig", no_package},
        {"signature cut off", [&] { store.answer("2.6.0", "checksums.txt.sig", StandInReply::nothing().reset()); },
         "http: ", no_package},
        {"signed by another key",
         [&] { store.serve("2.6.0", "checksums.txt.sig", SigningKey().sign(store.checksums("2.6.0"))); },
         "the checksums of 2.6.0 aren't signed by the release key", no_package},
        {"digest mismatch", [&] { store.serve("2.6.0", kHeadless, "changed after signing"); }, "checksum mismatch",
         package},
        {"not a zip", [&] { store.publish("2.6.0", kHeadless, "not a zip"); }, "zip open: ", package},
        {"no program inside",
         [&] {
             // Published in the normal way, so its digest and signature are right and the failure
             // comes from the extraction itself.
             const fs::path zip = dir / "other.zip";
             strell_test_support::write_zip(zip, {{"../tarnwick", "x"}, {"tarnwick/", "", 040755}});
             store.publish("2.6.0", kHeadless, read_text(zip));
         },
         "no tarnwick binary in the update archive", package},
        {"reports another version", [&] { ::setenv("STAND_IN_VERSION", "tarnwick 2.5.9", 1); },
         "staged binary failed verification (reported: tarnwick 2.5.9)", package},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the last case left. The rollback record of the first case would otherwise
        // refuse 2.6.0 in all the cases after it.
        fs::remove_all(root);
        fs::create_directories(paths::state_dir(root));
        ::unsetenv("STAND_IN_VERSION");
        // The store's list of requests grows through the whole test. This count marks where the
        // round begins, and what came before it is cut off below.
        const std::size_t before = store.fetched().size();
        publish_headless();
        c.arrange();
        UpdateResult got = stage();
        const std::string text = failure(got);
        EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
        std::vector<std::string> fetched = store.fetched();
        fetched.erase(fetched.begin(), fetched.begin() + static_cast<std::ptrdiff_t>(before));
        const bool package_fetched = std::find(fetched.begin(), fetched.end(), "/v2.6.0/" + kHeadless) != fetched.end();
        EXPECT_EQ(package_fetched, c.fetched == package);
        if (c.fetched == nothing) {
            // The message is put together when the check fails and not otherwise, and then the
            // list has a first entry to show.
            EXPECT_TRUE(fetched.empty()) << fetched.front();
        }
        EXPECT_FALSE(fs::exists(paths::update_package_file(root)));
        EXPECT_FALSE(fs::exists(paths::staged_binary_path(root)));
        const auto record = read_update_record(root);
        // No failure may leave a pending record, as that would announce a program that isn't
        // there. The rollback record of the first case was there before the request and may stay.
        EXPECT_TRUE(!record || record->phase == UpdatePhase::rolled_back);
    }
}

// A disk that fills while the program is taken out of its package: what was
// written of it goes at once, not at the next start. (A file size limit
// stands in for the full disk.)
TEST_F(StageUpdate, AFullDiskWhileTakingTheProgramOutLeavesNothingOfIt) {
    const fs::path zip = dir / "large.zip";
    // 4 MiB of one repeated letter, which packs very small. The package must download whole under
    // the 2 MiB limit set below, so that the limit is first met when the program is unpacked.
    strell_test_support::write_zip(zip, {{"tarnwick", std::string(4u << 20, 'x'), 0100755}});
    store.publish("2.6.0", kHeadless, read_text(zip));
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit small = before;
    // Just the soft limit is lowered. The hard one stays as it was, so the process may raise the
    // limit again afterwards.
    small.rlim_cur = 2u << 20;
    // Going over the limit sends this signal, which by default ends the process. With it ignored,
    // the write fails with "File too large" instead, as an ordinary error the code can handle.
    const auto saved_signal = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit holds for the whole process, so it is lifted right after this call and before the
    // checks, which may need to write output themselves.
    UpdateResult got = stage();
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, saved_signal);
    EXPECT_EQ(failure(got), "io: couldn't write " + paths::staged_binary_path(root).string() + ": File too large");
    EXPECT_FALSE(fs::exists(paths::staged_binary_path(root)));
    EXPECT_FALSE(fs::exists(paths::update_package_file(root)));
    // The record is written after the program is in place, so a failed extraction leaves none.
    EXPECT_FALSE(read_update_record(root));
}

// While this version is on trial, an update waits for the trial to end: the
// program it would fall back to must stay the last confirmed one.
TEST_F(StageUpdate, AnUpdateWaitsForTheTrialOfTheRunningVersionToEnd) {
    publish_headless();
    // What makes this a trial is that the record leads to the running version and is still
    // pending.
    const Journal trial{"2.5.2", std::string(running_version()), UpdatePhase::pending, 1};
    ASSERT_TRUE(write_update_record(root, trial));
    log::Capture logs{"strell_core::daemon::reconciler"};
    // Plays the part of the trial being confirmed: removing the record is what ends it. Waiting
    // for the log line makes sure the request has really begun to wait. If the line doesn't come
    // within 30 s the record stays, and the request gives up at its own limit of 60 s, so the join
    // below still returns.
    std::thread confirm([&] {
        if (logs.wait_for("update waits for the update on trial to confirm", 30s)) remove_update_record(root);
    });
    UpdateResult got = stage();
    // Joined before the next assertion, which may leave the test early: destroying a thread that
    // wasn't joined ends the whole program.
    confirm.join();
    ASSERT_TRUE(std::holds_alternative<update_result::Staged>(got)) << failure(got);
    EXPECT_EQ(std::get<update_result::Staged>(got).version, "2.6.0");
    EXPECT_TRUE(logs.contains(log::Level::Info, "update waits for the update on trial to confirm",
                              {{"version", "2.6.0"}, {"trial", std::string(running_version())}}))
        << logs.text();
    // The new record starts from the running version and not from 2.5.2, so a rollback would go to
    // the version just confirmed.
    EXPECT_EQ(read_update_record(root), (Journal{std::string(running_version()), "2.6.0", UpdatePhase::pending, 0}));

    // A trial that doesn't end in time: nothing is fetched or written.
    ASSERT_TRUE(write_update_record(root, trial));
    // Taken after the successful request above, whose fetches are in the same list.
    const std::size_t fetched = store.fetched().size();
    // 200 ms at one look every 20 ms is about ten looks at the record before the request gives up.
    // The text names both versions, the one on trial and the one held back.
    EXPECT_EQ(failure(stage(true, 30s, 200ms)), "the update to " + std::string(running_version()) +
                                                    " hasn't confirmed yet, so 2.6.0 isn't staged; try again once it has");
    EXPECT_EQ(store.fetched().size(), fetched);
    // The trial's record must come through unchanged, attempts included, because the trial is
    // still running.
    EXPECT_EQ(read_update_record(root), trial);
}

}  // namespace
}  // namespace strell_core::update
