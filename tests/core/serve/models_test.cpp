// /health, /healthz and the model lists, in both shapes.

#include "core/serve/models.hpp"

#include <gtest/gtest.h>

namespace {

namespace sv = strell_core::serve;
using sv::HeaderList;

// Pins the exact JSON, status and headers of the health replies and model lists. Each test calls a
// reply builder directly, with no server running, and compares whole strings, so member order and
// the choice between a null member and an absent one are part of what is checked. The constants
// below are shared inputs that no test changes.
const sv::OriginContext kWithoutOrigin{};
// The second entry has no token limit, so the lists can show that the limit members are left out
// rather than written as null.
const std::vector<sv::ModelEntry> kModels{{"qwen", "Qwen via Tarnwick", 32768}, {"llama", "Llama via Tarnwick", std::nullopt}};

TEST(HealthReplies, ReadyAndNot) {
    sv::Reply ok = sv::health_reply(true, kWithoutOrigin);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"status":"ok"})");
    // Vary is expected even though no origin was given, because a cache must not reuse this reply
    // for a caller whose origin would change the headers.
    EXPECT_EQ(ok.headers, (HeaderList{{"content-type", "application/json"}, {"Vary", "Origin"}}));
    sv::Reply down = sv::health_reply(false, kWithoutOrigin);
    EXPECT_EQ(down.status, 503);
    EXPECT_EQ(down.body, R"({"error":{"message":"no model is ready on this computer","type":"unavailable"}})");
}

TEST(HealthzBody, LocalCallersSeeFourMembers) {
    // With false as the first argument, the device id and the destination are passed in but must
    // not show in the body.
    EXPECT_EQ(sv::healthz_body(false, std::string("dev"), sv::DestinationInUse{"local", "m", "n", 1}), R"({"status":"ok"})");
    EXPECT_EQ(sv::healthz_body(true, std::nullopt, std::nullopt),
              R"({"status":"ok","device_id":null,"version":")" STRELL_VERSION R"(","in_use":null})");
    EXPECT_EQ(sv::healthz_body(true, std::string("dev-1"), sv::DestinationInUse{"openai", "gpt", std::nullopt, 2}),
              R"({"status":"ok","device_id":"dev-1","version":")" STRELL_VERSION
              R"(","in_use":{"destination":"openai","model":"gpt","name":null,"step":2}})");
}

TEST(ModelList, BothShapesAndTheSpeechModel) {
    EXPECT_EQ(sv::model_list_reply(kModels, std::string("whisper"), false, kWithoutOrigin).body,
              R"({"object":"list","data":[)"
              R"({"id":"qwen","object":"model","created":0,"owned_by":"tarnwick","name":"Qwen via Tarnwick"},)"
              R"({"id":"llama","object":"model","created":0,"owned_by":"tarnwick","name":"Llama via Tarnwick"},)"
              R"({"id":"whisper","object":"model","created":0,"owned_by":"tarnwick","name":"whisper"}]})");
    // In this shape the first id member starts at offset 26, so searching from 40 skips it and
    // would find only a second qwen entry.
    EXPECT_EQ(sv::model_list_reply(kModels, std::string("qwen"), false, kWithoutOrigin).body.find("\"id\":\"qwen\"", 40),
              std::string::npos);  // listed once
    // The speech model is passed but not listed in this shape, so last_id stays llama.
    EXPECT_EQ(sv::model_list_reply(kModels, std::string("whisper"), true, kWithoutOrigin).body,
              R"({"first_id":"qwen","last_id":"llama","data":[)"
              R"({"type":"model","id":"qwen","display_name":"Qwen via Tarnwick","created_at":"2026-01-01T00:00:00Z","max_tokens":32768,"max_input_tokens":32768},)"
              R"({"type":"model","id":"llama","display_name":"Llama via Tarnwick","created_at":"2026-01-01T00:00:00Z"}],"has_more":false})");
    EXPECT_EQ(sv::model_list_reply({}, std::nullopt, true, kWithoutOrigin).body,
              R"({"first_id":null,"last_id":null,"data":[],"has_more":false})");
}

TEST(ModelReply, OneModelOr404InTheAskedShape) {
    sv::Reply speech = sv::model_reply("whisper", kModels, std::string("whisper"), false, kWithoutOrigin);
    EXPECT_EQ(speech.status, 200);
    EXPECT_EQ(speech.body, R"({"id":"whisper","object":"model","created":0,"owned_by":"tarnwick","name":"whisper"})");
    // The id that was just found gives 404 here, since this shape does not list the speech model.
    sv::Reply missing = sv::model_reply("whisper", kModels, std::string("whisper"), true, kWithoutOrigin);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body,
              R"({"type":"error","error":{"type":"not_found_error","message":"Tarnwick Strell lists no model named whisper"}})");
    EXPECT_EQ(sv::model_reply("", kModels, std::nullopt, false, kWithoutOrigin).body,
              R"({"error":{"message":"Tarnwick Strell lists no model named ","type":"invalid_request_error"}})");
}

TEST(PeerModelEntries, SortedAndNamedByAlias) {
    // The names are given out of order, and alp is a prefix of alpha, so it must sort before it.
    sv::PeerOffer offer{{"zeta", "alpha", "alp"}};
    EXPECT_EQ(sv::peer_model_entries(offer),
              (std::vector<sv::ModelEntry>{{"alp", "alp", std::nullopt}, {"alpha", "alpha", std::nullopt},
                                           {"zeta", "zeta", std::nullopt}}));
}

}  // namespace
