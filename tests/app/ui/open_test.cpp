// Handing addresses, folders and files to the desktop, against a stand-in
// opener on the test PATH that records each run's arguments.

#include <gtest/gtest.h>

#include "app/ui/open.hpp"
#include "core/log/capture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_tools.hpp"

namespace tarnwick::ui::open {
namespace {

using strell_core::log::Capture;
using strell_core::log::Level;
using strell_test_support::eventually;
using strell_test_support::read_text;
using strell_test_support::ScopedEnv;
using strell_test_support::TempDir;
using strell_test_support::write_script;

// The log target each capture in these tests listens on.
constexpr std::string_view kTarget = "tarnwick::ui::windows";

// An opener on a PATH of its own: each run appends its argument count and
// arguments, one a line, and exits with `code`.
struct FakeOpener {
    // `path_env` is built from `bin.path()`, so `bin` has to stay declared before it. The system
    // folders follow on the PATH because the script still needs a shell.
    explicit FakeOpener(int code = 0)
        : path_env("PATH", (bin.path()).string() + ":/usr/bin:/bin") {
        // A run with one argument adds two lines, `1` and the argument. An argument split at a
        // space would show as a count of 2 or more.
        write_script(bin.path() / "xdg-open", "printf '%s\\n' \"$#\" \"$@\" >> '" + runs().string() + "'\nexit " +
                                                  std::to_string(code) + "\n");
    }
    std::filesystem::path runs() const { return bin.path() / "runs"; }
    // Waits for `n` lines.
    std::string wait_lines(std::size_t n) const {
        std::string text;
        // The opener runs on its own time, so the file is polled. If the lines never come, the
        // text read last is returned and the caller's comparison shows what was there.
        eventually([&] {
            text = read_text(runs());
            return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= n;
        });
        return text;
    }
    TempDir bin{"strell-opener"};
    ScopedEnv path_env;
};

TEST(OpenWebUrl, OnlyWebAddressesReachTheOpenerUnchanged) {
    struct Case {
        std::string url;
        bool opened;
    };
    const std::vector<Case> cases = {
        {"HTTPS://x", true},     {"http://a b", true},       {"https://a b", true},
        {"https://", false},     {"http:/x", false},         {"mailto:a@b.c", false},
        {"file:///etc/passwd", false}, {"ftp://host/x", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_web_url(c.url), c.opened) << c.url;

    FakeOpener opener;
    Capture logs{kTarget};
    for (const auto& c : cases) open_web_url(c.url);
    // The accepted ones, each as one argument, in any order.
    const auto text = opener.wait_lines(6);
    // The `1` ahead of each address shows it arrived whole, even with a space in it.
    for (const auto& url : {"HTTPS://x", "http://a b", "https://a b"})
        EXPECT_NE(text.find("1\n" + std::string(url) + "\n"), std::string::npos) << text;
    for (const auto& c : cases) {
        if (c.opened) continue;
        EXPECT_TRUE(logs.contains(Level::Warn, "refusing to open a non-web URL", {{"url", c.url}})) << logs.text();
    }
    // One warning for each of the six refused rows. The six lines awaited above are a separate
    // sum: three accepted addresses at two lines each.
    EXPECT_EQ(logs.count("refusing to open a non-web URL"), 6u);
}

TEST(OpenWebUrl, AnOpenerThatFailsOrIsMissingIsLogged) {
    {
        FakeOpener opener(4);
        Capture logs{kTarget};
        // The opener starts but exits with 4, which is known only once it ends; hence the wait for
        // the warning, which carries the exit code.
        open_web_url("https://x.test/a");
        EXPECT_TRUE(logs.wait_for("could not open the browser"));
        EXPECT_TRUE(logs.contains(Level::Warn, "could not open the browser", {{"url", "https://x.test/a"}, {"code", "4"}}))
            << logs.text();
    }
    TempDir empty("strell-no-opener");
    // The PATH now holds a single empty folder, so no opener can be found at all.
    ScopedEnv path("PATH", empty.path().string());
    Capture logs{kTarget};
    open_web_url("https://x.test/b");
    open_folder(empty.path() / "logs");
    show_file_in_explorer(empty.path() / "saved.zip");
    // Checked without waiting: for an address or a folder, a missing opener must be logged by the
    // time the calls have returned. Only the file's warning is waited for.
    EXPECT_TRUE(logs.contains(Level::Warn, "could not open the browser", {{"url", "https://x.test/b"}})) << logs.text();
    EXPECT_TRUE(logs.find(Level::Warn, "could not open the folder").has_value()) << logs.text();
    EXPECT_TRUE(logs.wait_for("could not show the file")) << logs.text();
}

TEST(OpenFolder, MakesAMissingFolderAndPassesItAsOneArgument) {
    FakeOpener opener;
    TempDir root("strell-open-folder");
    // Both levels are missing, and the space would split the path if it went through a shell
    // unquoted.
    const auto logs_dir = root.path() / "data with spaces" / "logs";
    open_folder(logs_dir);
    EXPECT_TRUE(std::filesystem::is_directory(logs_dir));
    EXPECT_EQ(opener.wait_lines(2), "1\n" + logs_dir.string() + "\n");
}

TEST(ShowFile, GoesToTheFileManagerServiceElseTheFolder) {
    FakeOpener opener;
    TempDir root("strell-show-file");
    const auto file = root.path() / "my diagnostics" / "report.zip";

    // The callback may run on another thread, so the list it fills is guarded.
    std::mutex mu;
    std::vector<std::filesystem::path> shown;
    set_show_items([&](const std::filesystem::path& f) {
        std::lock_guard lock(mu);
        shown.push_back(f);
        return true;
    });
    show_file_in_explorer(file);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return shown.size() == 1;
    }));
    EXPECT_EQ(shown.front(), file);

    // A false answer means the file manager service didn't show the file, and the folder holding
    // it is opened instead.
    set_show_items([](const std::filesystem::path&) { return false; });
    show_file_in_explorer(file);
    // An exact match, so it also shows that the first call, which the service answered, never ran
    // the opener.
    EXPECT_EQ(opener.wait_lines(2), "1\n" + file.parent_path().string() + "\n");
    // Takes the test's callback out again so that it doesn't carry over into later tests.
    set_show_items(nullptr);
}

TEST(ControlWebUrl, ComesFromTheVariableWithoutTrailingSlashes) {
    {
        ScopedEnv env("TARNWICK_CONTROL_URL", std::nullopt);
        EXPECT_EQ(control_web_url(), "https://control.tarnwick.com");
    }
    // Both trailing slashes go, while the path before them stays: `/console//` becomes `/console`.
    ScopedEnv env("TARNWICK_CONTROL_URL", "http://127.0.0.1:9/console//");
    EXPECT_EQ(control_web_url(), "http://127.0.0.1:9/console");
}

}  // namespace
}  // namespace tarnwick::ui::open
