/*
 * Checks how the platform layer reads its surroundings: the environment, the running executable,
 * the kernel and host names, and the display. Most tests walk a table of cases, setting variables
 * through a ScopedEnv that lives for one pass of the loop, so a row's values don't leak into the
 * next. An empty optional in a table means the variable is unset, which is a different case from
 * an empty string. Where the right answer depends on the machine, the test asks the system
 * separately, through gethostname, uname or a socket it opens itself, and compares. The
 * environment belongs to the whole process, so these tests must not run side by side in threads.
 */
#include <gtest/gtest.h>

#include "tests/support/listening_socket.hpp"
#include "tests/support/scoped_env.hpp"
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/computer_name.hpp"
#include "core/platform/display.hpp"
#include "core/platform/env.hpp"
#include "core/base/text.hpp"
#include "core/platform/executable.hpp"
#include "core/platform/known_folders.hpp"
#include "core/platform/os.hpp"

namespace strell_core::platform {
namespace {

namespace fs = std::filesystem;

using strell_test_support::ScopedEnv;

std::string host_name() {
    // The buffer is zeroed and the call is told one byte less than its size, so the last byte
    // stays NUL even if a long name is cut off without a terminator.
    char buf[HOST_NAME_MAX + 1] = {};
    EXPECT_EQ(::gethostname(buf, sizeof buf - 1), 0);
    return buf;
}

using Opt = std::optional<std::string>;

// Paths are compared after "." and ".." are resolved, and by whole components. With home
// "/home/ann/", "/home/ann/a/../b" becomes "~/b", while "/home/ann2/x" merely shares leading
// characters and stays as it is. "/home/ann/../bob" leads out of the home folder, so it is shown
// as written, not in its resolved form.
TEST(DisplayPath, HomeShownAsTilde) {
    const struct {
        Opt home;
        std::string path, shown;
    } cases[] = {
        {"/home/ann", "/home/ann/.local/bin", "~/.local/bin"},
        {"/home/ann/", "/home/ann/a/../b", "~/b"},
        {"/home/ann", "/home/ann", "~/"},
        {"/home/ann", "/home/ann/", "~/"},
        {"/home/ann", "/home/ann2/x", "/home/ann2/x"},
        {"/home/ann", "/home/ann/../bob", "/home/ann/../bob"},
        {"/home/ann", "rel/x", "rel/x"},
        {std::nullopt, "/home/ann/x", "/home/ann/x"},
    };
    for (const auto& c : cases) {
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(display_path(c.path), c.shown) << c.path;
    }
}

// Each folder is worked out on its own: with HOME unset and XDG_DATA_HOME at "/x/data", the local
// folder is still found while the roaming and profile folders are absent. An empty HOME or XDG
// value counts as unset.
TEST(KnownFolders, FollowXdgVariablesElseHome) {
    struct Case {
        Opt home, data, config;
        Opt local, roaming, profile;
    };
    const std::vector<Case> cases = {
        {"/home/u", "/x/data", "/x/config", "/x/data", "/x/config", "/home/u"},
        {"/home/u", std::nullopt, std::nullopt, "/home/u/.local/share", "/home/u/.config", "/home/u"},
        {"/home/u", "", "", "/home/u/.local/share", "/home/u/.config", "/home/u"},
        // Relative XDG values are not usable base folders.
        {"/home/u", "rel/data", "rel/config", "/home/u/.local/share", "/home/u/.config", "/home/u"},
        {std::nullopt, "/x/data", std::nullopt, "/x/data", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    // Comparing strings is stricter than comparing paths: two fs::path values that differ by a
    // doubled slash are equal, their text is not.
    const auto text = [](const std::optional<fs::path>& p) -> Opt {
        if (!p) return std::nullopt;
        return p->string();
    };
    for (const auto& c : cases) {
        ScopedEnv home("HOME", c.home), data("XDG_DATA_HOME", c.data), config("XDG_CONFIG_HOME", c.config);
        SCOPED_TRACE(c.home.value_or("<unset>") + " " + c.data.value_or("<unset>"));
        EXPECT_EQ(text(local_data_dir()), c.local);
        EXPECT_EQ(text(roaming_data_dir()), c.roaming);
        EXPECT_EQ(text(profile_dir()), c.profile);
    }
}

class ExecutableTest : public ::testing::Test {
protected:
    strell_test_support::TempDir tmp_{"exe"};
    // Initialised from tmp_, so it must stay declared after it; members are constructed in order
    // of declaration.
    fs::path dir_ = tmp_.path();
};

TEST_F(ExecutableTest, RunningFileIsRecognisedUnderAnyNameButACopyIsNot) {
    const auto exe = current_exe_path();
    ASSERT_TRUE(exe);
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_TRUE(fs::is_regular_file(*exe));

    fs::create_symlink(*exe, dir_ / "link");
    // The copy has the same bytes but is another file, so a check by content would wrongly accept
    // it.
    fs::copy_file(*exe, dir_ / "copy");

    EXPECT_TRUE(is_current_exe(*exe));
    EXPECT_TRUE(is_current_exe(dir_ / "link"));
    // Goes up out of the folder and back in by its name, so the path's text differs though it ends
    // at the same link.
    EXPECT_TRUE(is_current_exe(dir_ / "." / ".." / dir_.filename() / "link"));
    EXPECT_FALSE(is_current_exe(dir_ / "copy"));
    EXPECT_FALSE(is_current_exe(dir_ / "missing"));
    EXPECT_FALSE(is_current_exe(dir_));
}

TEST(Os, ReportsLinuxAndTheKernelsMachineName) {
    EXPECT_EQ(os_name(), "Linux");
    EXPECT_EQ(platform_tag(), "linux-x64");

    std::string machine;
    if (FILE* p = ::popen("uname -m", "r")) {
        char buf[128] = {};
        if (std::fgets(buf, sizeof buf, p)) machine = buf;
        ::pclose(p);
    }
    while (!machine.empty() && (machine.back() == '\n' || machine.back() == ' ')) machine.pop_back();
    // Also catches a popen or fgets that failed, since both leave the string empty.
    ASSERT_FALSE(machine.empty());
    EXPECT_EQ(arch(), machine);
}

// A usable value is taken exactly, surrounding spaces included. Empty, unset or non-UTF-8 values
// give the host name.
TEST(ComputerName, OverrideWhenUsableElseHostName) {
    const std::string host = host_name();
    ASSERT_FALSE(host.empty());
    struct Case {
        Opt variable;
        Opt expected;
    };
    const std::vector<Case> cases = {
        {"BUILD-PC.corp", "BUILD-PC.corp"},
        {" spaced ", " spaced "},
        {"", host},
        {std::nullopt, host},
        {std::string("bad\xff"), host},
    };
    for (const auto& c : cases) {
        ScopedEnv v("COMPUTERNAME", c.variable);
        EXPECT_EQ(computer_name(), c.expected) << c.variable.value_or("<unset>");
    }
}

TEST(Env, TextReadersRefuseValuesThatAreNotUtf8) {
    {
        ScopedEnv v("STRELL_TEST_ENV", std::string("caf\xc3\xa9"));
        EXPECT_EQ(env_var("STRELL_TEST_ENV"), "caf\xc3\xa9");
        EXPECT_EQ(env_text("STRELL_TEST_ENV"), "caf\xc3\xa9");
        EXPECT_EQ(env_nonempty_text("STRELL_TEST_ENV"), "caf\xc3\xa9");
    }
    {
        // The byte E9 opens a three-byte sequence that never follows, so the text is not UTF-8;
        // env_var still hands over the raw bytes.
        ScopedEnv v("STRELL_TEST_ENV", std::string("caf\xe9"));
        EXPECT_EQ(env_var("STRELL_TEST_ENV"), "caf\xe9");
        EXPECT_EQ(env_text("STRELL_TEST_ENV"), std::nullopt);
    }
    {
        ScopedEnv v("STRELL_TEST_ENV", std::string());
        EXPECT_EQ(env_text("STRELL_TEST_ENV"), "");
        EXPECT_EQ(env_nonempty_text("STRELL_TEST_ENV"), std::nullopt);
    }
    {
        ScopedEnv v("STRELL_TEST_ENV", std::nullopt);
        EXPECT_EQ(env_var("STRELL_TEST_ENV"), std::nullopt);
    }
}

TEST(Env, Utf8Validation) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // The pairs sit on both sides of a limit: F4 8F BF BF is the last code point, F4 90 80 80 the
    // first value past it. The NUL row passes its length, as a plain literal would end at "a".
    const std::vector<Case> cases = {
        {"", true},
        {"plain ascii", true},
        {"\xc3\xa9", true},              // U+00E9
        {"\xe2\x80\x83", true},          // U+2003
        {"\xf0\x9f\x98\x80", true},      // U+1F600
        {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
        {"\xc3", false},                 // cut short
        {"\xe2\x80", false},             // cut short
        {"\x80", false},                 // continuation first
        {"\xc0\xaf", false},             // overlong "/"
        {"\xe0\x80\xaf", false},         // overlong "/"
        {"\xed\xa0\x80", false},         // surrogate U+D800
        {"\xf4\x90\x80\x80", false},     // beyond U+10FFFF
        {"\xc3\x28", false},             // bad continuation
        {std::string("a\0b", 3), true},  // NUL is a character
    };
    for (const auto& c : cases) {
        // PrintToString escapes the bytes, so a failing row stays readable.
        EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
    }
}

// The session's display is there while its socket takes a connection (and,
// for an X display, its server answers); one across the network is asked the
// same way, so a host that isn't there is no display.
TEST(Display, ThereWhileItsSocketTakesAConnection) {
    strell_test_support::TempDir dir;
    const fs::path socket = dir / "wayland-test";
    strell_test_support::ListeningSocket listener(socket);
    ASSERT_TRUE(listener.listening());
    struct Case {
        Opt wayland, x;
        DisplayLook look;
    } cases[] = {
        {std::nullopt, std::nullopt, DisplayLook::none},
        {socket.string(), std::nullopt, DisplayLook::reachable},
        {(dir / "wayland-gone").string(), std::string(":0"), DisplayLook::gone},
        {std::nullopt, std::string("other-host.invalid:0"), DisplayLook::gone},
        {std::nullopt, std::string(":98765.0"), DisplayLook::gone},
    };
    // The row with both variables set must give gone even on a desktop with a server at ":0", so a
    // dead Wayland socket must not fall back to DISPLAY. Names under ".invalid" are reserved and
    // never resolve.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wayland.value_or("-") + " " + c.x.value_or("-"));
        ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
        ScopedEnv x("DISPLAY", c.x);
        EXPECT_EQ(look_at_display(), c.look);
    }
    // The same path was reachable in the loop above, so the changed answer shows that the look is
    // taken afresh and not remembered.
    listener.close();
    ScopedEnv wayland("WAYLAND_DISPLAY", socket.string());
    EXPECT_EQ(look_at_display(), DisplayLook::gone);
}

}  // namespace
}  // namespace strell_core::platform
