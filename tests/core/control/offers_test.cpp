// The offers call and the model reports against the scriptable server, and
// the strict reading of the offers listing.

#include <gtest/gtest.h>

#include "core/control/offers.hpp"
#include "core/log/capture.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/http_stand_in.hpp"

namespace strell_core::control {
namespace {

using log::Capture;
using log::Level;
using strell_test_support::HttpStandIn;
using strell_test_support::StandInReply;

// One complete entry with all five fields. The tests splice it between brackets and commas to
// build longer bodies, so a refusal of such a body can't come from the entry itself.
constexpr std::string_view kOffer =
    R"({"model_id":"m1","display_name":"One","model_type":"llm","size_bytes":7,"filename_on_server":"m1.gguf"})";

TEST(ReadListing, KeepsControlsOrderAndRefusesAnythingButOneListing) {
    // Shows what the strict reader still lets through: the unknown key x, an entry written as a
    // bare array whose five values are taken in field order, and blanks and a newline after the
    // closing brace.
    auto two = read_listing(std::string(R"({"x":1,"models":[)") + std::string(kOffer) +
                            R"(,["m2","Two","asr",0,"m2.bin"],)" + std::string(kOffer) + "]} \n");
    ASSERT_TRUE(two) << two.error();
    ASSERT_EQ(two->size(), 3u);
    EXPECT_EQ((*two)[1], (AvailableModel{"m2", "Two", "asr", 0, "m2.bin"}));
    EXPECT_EQ((*two)[0], (*two)[2]) << "duplicates are kept";
    // An empty list is a valid answer with no offers. It differs from {} in the table below, where
    // the models key itself is missing and the body is refused.
    auto empty = read_listing(R"({"models":[]})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // The names member is text that must turn up in the error message, so a row checks which field
    // or type is blamed and not only that the body was refused.
    struct Refused {
        std::string body;
        std::string names;
    };
    // The second row lacks both display_name and size_bytes, and the error names display_name, the
    // earlier field. Sizes must be whole and not negative, so -1 and 1.5 fail. A repeated key is
    // refused even when both values agree, although a repeated entry is kept above. Anything but
    // white space after the listing is refused too.
    const std::vector<Refused> refused{
        {R"({"models":[{"model_id":"m","display_name":"d","model_type":"t","size_bytes":1}]})",
         "missing field `filename_on_server`"},
        {R"({"models":[{"model_id":"m","model_type":"t","filename_on_server":"f"}]})", "missing field `display_name`"},
        {R"({"models":[{"model_id":"m","display_name":"d","model_type":"t","size_bytes":-1,"filename_on_server":"f"}]})",
         ""},
        {R"({"models":[{"model_id":"m","display_name":"d","model_type":"t","size_bytes":1.5,"filename_on_server":"f"}]})",
         ""},
        {R"({"models":[],"models":[]})", "duplicate field `models`"},
        {R"({"models":[{"model_id":"m","model_id":"m","display_name":"d","model_type":"t","size_bytes":1,"filename_on_server":"f"}]})",
         "duplicate field `model_id`"},
        {R"({"models":[]} [])", ""},
        {R"({})", "missing field `models`"},
        {R"("models")", "struct Listing"},
        {R"({"models":[7]})", "struct AvailableModel"},
    };
    for (const auto& c : refused) {
        auto read = read_listing(c.body);
        // ASSERT rather than EXPECT, because the checks below take the error out of the result and
        // there is none after a successful read.
        ASSERT_FALSE(read) << c.body;
        EXPECT_EQ(read.error().kind(), CoreError::Kind::Http) << c.body;
        EXPECT_NE(read.error().to_string().find("failed to decode the reply body"), std::string::npos);
        EXPECT_NE(read.error().to_string().find(c.names), std::string::npos) << read.error() << " for " << c.body;
    }
}

TEST(ReadDeployRequested, NullAndAbsentAreNoStatus) {
    EXPECT_FALSE(read_deploy_requested("{}")->status);
    // The arrow goes through the result itself, so this line and the one above need the read to
    // succeed and only the status to be absent.
    EXPECT_FALSE(read_deploy_requested(R"({"status":null})")->status);
    // Ties kAlreadyInstalled to the exact text Control sends; a changed constant would fail here.
    // The unknown key x is skipped, as in the listing.
    EXPECT_EQ(read_deploy_requested(R"({"status":"already_installed","x":1})")->status,
              std::optional<std::string>(kAlreadyInstalled));
    // There is no arrow here: a status that is present but not a string makes the whole read fail,
    // unlike null.
    EXPECT_FALSE(read_deploy_requested(R"({"status":3})"));
}

class OffersCall : public ::testing::Test {
protected:
    runtime::Runtime rt;
    HttpStandIn control;

    // The device id holds a space on purpose, so the routes below match only when the client
    // writes it as d%201. With identified false the client gets no identity at all, which is how
    // the not onboarded cases are reached.
    SharedControlClient client(bool identified = true) {
        std::optional<state::Identity> id;
        if (identified) id = state::Identity{"d 1", "device-key", control.base_url(), std::nullopt, std::nullopt};
        return std::make_shared<const ControlClient>(control_client_new(id));
    }
};

TEST_F(OffersCall, FetchesWithTheDeviceKeyAndReportsRefusalsAsControlErrors) {
    control.on("GET", "/agent/d%201/available-models",
               StandInReply::json(std::string(R"({"models":[)") + std::string(kOffer) + "]}"));
    auto offers = rt.block_on(fetch_available_models(client()));
    ASSERT_TRUE(offers) << offers.error();
    EXPECT_EQ(offers->at(0).filename_on_server, "m1.gguf");
    const auto asked = control.requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(*asked[0].header("authorization"), "Bearer device-key");

    // client() points at the fixture's server, so the refusal gets a server and a client of its
    // own. The star answers every GET path with 404.
    HttpStandIn refusing;
    refusing.on("GET", "*", StandInReply::json(R"({"detail":"gone"})", 404));
    auto elsewhere = std::make_shared<const ControlClient>(control_client_new(
        state::Identity{"d1", "k", refusing.base_url(), std::nullopt, std::nullopt}));
    auto refused = rt.block_on(fetch_available_models(elsewhere));
    ASSERT_FALSE(refused);
    // A reply with a refusing status is a ControlApi error that carries the status, while a body
    // that can't be read is of kind Http.
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::ControlApi);
    EXPECT_EQ(refused.error().status(), 404);
    EXPECT_EQ(rt.block_on(fetch_available_models(client(false))).error().to_string(), "not onboarded");
}

TEST_F(OffersCall, AListingPastTheReplyLimitIsRefusedHoweverWellFormed) {
    // Whole entries are added until the text is just past kReplyBodyLimit, then the brackets are
    // closed. The JSON stays valid, so only its length can be the reason for the refusal.
    std::string listing = R"({"models":[)";
    listing += kOffer;
    while (listing.size() <= kReplyBodyLimit) listing.append(",").append(kOffer);
    listing += "]}";
    control.on("GET", "/agent/d%201/available-models", StandInReply::json(listing));
    auto offers = rt.block_on(fetch_available_models(client()));
    ASSERT_FALSE(offers);
    EXPECT_EQ(offers.error().kind(), CoreError::Kind::Http);
    EXPECT_NE(offers.error().to_string().find("over the limit of " + std::to_string(kReplyBodyLimit)), std::string::npos)
        << offers.error();
}

TEST_F(OffersCall, TheDeployRequestPostsWithoutABody) {
    // The slash in a/b has to go out as %2F; sent plainly it would split the model id into two
    // path segments and miss this route.
    control.on("POST", "/agent/d%201/models/a%2Fb/request-deploy", StandInReply::json(R"({"status":"queued"})"));
    auto requested = rt.block_on(request_deploy(client(), "a/b"));
    ASSERT_TRUE(requested) << requested.error();
    EXPECT_EQ(requested->status, std::optional<std::string>("queued"));
    const auto asked = control.requests();
    ASSERT_EQ(asked.size(), 1u);
    // A POST without a body must still state its length. The header is asserted first because the
    // next line dereferences it.
    ASSERT_TRUE(asked[0].header("content-length"));
    EXPECT_EQ(*asked[0].header("content-length"), "0");
}

TEST_F(OffersCall, TheUninstalledReportIsOnePostWhoseFailureIsOnlyAWarning) {
    // The three answers cover the cases: 404 and 204 both pass without a warning, as the test
    // checks after the first two calls, and 409 is a real failure.
    control.on("POST", "/agent/d%201/models/gone%20one/uninstalled", StandInReply::text("", 404));
    control.on("POST", "/agent/d%201/models/a%2Fb/uninstalled", StandInReply::text("", 204));
    control.on("POST", "/agent/d%201/models/busy/uninstalled", StandInReply::json(R"({"detail":"in use"})", 409));
    Capture logs{"strell_core"};
    rt.block_on(report_model_uninstalled(client(), "gone one"));
    rt.block_on(report_model_uninstalled(client(), "a/b"));
    // Has to come before the busy report, whose warning would otherwise be found here.
    EXPECT_FALSE(logs.find(Level::Warn, "uninstalled report failed")) << logs.text();
    rt.block_on(report_model_uninstalled(client(), "busy"));
    const auto failed = logs.find(Level::Warn, "uninstalled report failed");
    ASSERT_TRUE(failed) << logs.text();
    EXPECT_EQ(failed->target, "strell_core::daemon");
    const std::string* error = failed->field("error");
    ASSERT_TRUE(error);
    // The warning carries both the status and Control's own detail text, so the log alone tells
    // why the report was refused.
    EXPECT_NE(error->find("409"), std::string::npos) << *error;
    EXPECT_NE(error->find("in use"), std::string::npos) << *error;

    const auto asked = control.requests();
    // Three calls make three requests: the 409 is not tried again.
    ASSERT_EQ(asked.size(), 3u);
    for (const auto& r : asked) {
        EXPECT_EQ(r.method, "POST");
        ASSERT_TRUE(r.header("content-length"));
        EXPECT_EQ(*r.header("content-length"), "0");
        EXPECT_TRUE(r.body.empty());
    }

    // A fresh capture, so the warning from the busy report can't satisfy the check below.
    Capture unidentified{"strell_core::daemon"};
    rt.block_on(report_model_uninstalled(client(false), "m"));
    EXPECT_TRUE(unidentified.contains(Level::Warn, "uninstalled report failed", {{"error", "not onboarded"}}));
    // Still three, so without an identity the report fails before anything is sent.
    EXPECT_EQ(control.requests().size(), 3u);
}

}  // namespace
}  // namespace strell_core::control
