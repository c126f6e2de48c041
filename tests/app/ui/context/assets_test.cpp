// The pages built into the program: the table against pages/, how a request
// finds its file, and the policy a page is served with.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/ui/context/app_context.hpp"
#include "app/ui/context/assets.hpp"
#include "app/ui/context/policy.hpp"
#include "core/base/sha256.hpp"
#include "tests/support/scoped_env.hpp"

namespace tarnwick::ui::context {
namespace {

namespace fs = std::filesystem;
const fs::path kPages = fs::path(STRELL_SOURCE_DIR) / "pages";

// Checks both directions: a page file missing from the table and a table entry with no file each
// make the two lists differ.
TEST(AssetTable, HoldsEveryFileOfThePagesAsItIs) {
    std::vector<std::string> on_disk;
    for (const auto& e : fs::recursive_directory_iterator(kPages))
        if (e.is_regular_file()) on_disk.push_back("/" + fs::relative(e.path(), kPages).generic_string());
    // Only the disk side is sorted, since directory iteration has no fixed order. The table is
    // compared as it stands, so it has to be in sorted path order itself.
    std::sort(on_disk.begin(), on_disk.end());
    std::vector<std::string> built;
    for (const auto& f : asset_files()) {
        built.emplace_back(f.path);
        // The leading slash is dropped because joining an absolute path with `/` would discard
        // `kPages`.
        EXPECT_EQ(f.bytes, strell_test_support::read_text(kPages / f.path.substr(1))) << f.path;
    }
    EXPECT_EQ(built, on_disk);
    for (const char* page : {"/app.html", "/setup.html", "/connect-prompt.html"}) EXPECT_TRUE(find_asset(page)) << page;
}

TEST(AssetTable, RequestsFindTheirFileTheWayTheToolkitLooksThemUp) {
    struct Case {
        std::string path;
        unsigned status;
        std::string file;
    };
    // The rules behind the rows: `.html` is tried for a bare name but `.js` is not, so `/app` is
    // found and `/assets/runtime` isn't. One trailing slash is ignored, two are not. Percent
    // escapes are decoded first, so `%72` becomes `r`, while `%FF` alone isn't valid UTF-8 and
    // finds nothing.
    const std::vector<Case> cases = {
        {"/", 404, ""},
        {"", 404, ""},
        {"/app", 200, "/app.html"},
        {"/app.html", 200, "/app.html"},
        {"/app.html/", 200, "/app.html"},
        {"/connect-prompt", 200, "/connect-prompt.html"},
        {"/assets/runtime.js", 200, "/assets/runtime.js"},
        {"/assets/%72untime.js", 200, "/assets/runtime.js"},
        {"/assets/nope.js", 404, ""},
        {"/assets/runtime", 404, ""},
        {"/assets/%FF.js", 404, ""},
        {"/app.html//", 404, ""},
    };
    for (const auto& c : cases) {
        auto answer = serve_asset(c.path);
        EXPECT_EQ(answer.status, c.status) << c.path;
        // The 404 rows name no file, so there is no asset to dereference below.
        if (c.status != 200) continue;
        EXPECT_EQ(answer.body, find_asset(c.file)->bytes) << c.path;
        EXPECT_EQ(answer.content_type, content_type_for(c.file));
        EXPECT_EQ(answer.policy.has_value(), c.file.ends_with(".html")) << c.path;
    }
    EXPECT_EQ(serve_asset("/app").content_type, "text/html; charset=utf-8");
    EXPECT_EQ(serve_asset("/assets/runtime.js").content_type, "text/javascript; charset=utf-8");
    EXPECT_EQ(serve_asset("/assets/shared.css").content_type, "text/css; charset=utf-8");
    EXPECT_EQ(serve_asset("/assets/claude.svg").content_type, "image/svg+xml");
}

// The standard Base64 of a digest, written out here apart from the program's own.
std::string reference_hash(const std::string& bytes) {
    strell_core::sha256::Sha256 h;
    h.update(bytes);
    const auto d = h.finish();
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The digest is spelled out as a string of 0s and 1s, then cut into groups of six. 32 bytes
    // give 256 bits, and two zeros pad them to 258, which makes 43 characters.
    std::string bits, out;
    for (auto b : d)
        for (int i = 7; i >= 0; --i) bits.push_back(((b >> i) & 1) ? '1' : '0');
    while (bits.size() % 6) bits.push_back('0');
    // Each group is read as a binary number that indexes the alphabet: `000001` is 1, giving `B`.
    for (std::size_t i = 0; i < bits.size(); i += 6) out.push_back(abc[std::stoi(bits.substr(i, 6), nullptr, 2)]);
    // One `=` brings the 43 characters to 44, a multiple of four. That is fixed because a SHA-256
    // digest is 32 bytes long.
    return "'sha256-" + out + "='";
}

TEST(ContentPolicy, PagesGoOutWithTheDirectivesAndOneHashPerScriptFile) {
    std::vector<std::string> expected_hashes;
    for (const auto& e : fs::directory_iterator(kPages / "assets"))
        if (e.path().extension() == ".js") expected_hashes.push_back(reference_hash(strell_test_support::read_text(e.path())));
    // `script_hashes()` has to return the hashes sorted, as the policy text lists them in that
    // same order.
    std::sort(expected_hashes.begin(), expected_hashes.end());
    // Without this, an empty folder and an empty hash list would agree and prove nothing.
    ASSERT_FALSE(expected_hashes.empty());
    EXPECT_EQ(script_hashes(), expected_hashes);
    // 53 is 8 for the opening quote and `sha256-`, 44 for the Base64 text, and 1 for the closing
    // quote.
    for (const auto& h : script_hashes()) EXPECT_EQ(h.size(), 53u) << h;

    std::string script_src = "script-src 'self'";
    for (const auto& h : expected_hashes) script_src += " " + h;
    EXPECT_EQ(*serve_asset("/setup.html").policy,
              "base-uri 'none'; connect-src 'none'; default-src 'self'; font-src 'self'; form-action 'none'; "
              "frame-src 'none'; img-src 'self' data:; object-src 'none'; " + script_src + "; style-src 'self'");

    const auto context = app_context();
    EXPECT_EQ(context.product_name, "Tarnwick Strell");
    EXPECT_EQ(context.version, "2.5.3");
    EXPECT_EQ(context.identifier, "com.tarnwick.strell");
    EXPECT_EQ(context.policy, page_policy());
    EXPECT_EQ(context.assets.size(), asset_files().size());
}

}  // namespace
}  // namespace tarnwick::ui::context
