// Control's catalogue as `models available` lists it: the runnable kinds
// only, the columns, the on-device mark and the JSON rows.

#include <gtest/gtest.h>

#include "app/models/catalogue.hpp"
#include "core/json/write.hpp"
#include "tests/app/models/model_records.hpp"

namespace {

using namespace tarnwick::models;
using namespace model_records;

// The two runnable kinds alternate with two that are dropped, so the tests see both filtering and
// kept order. The sizes sit on either side of the change of unit: 999,999,999 bytes still prints
// in MB, 1,000,000,000 in GB.
std::vector<AvailableModel> sample_catalogue() {
    return {offer("a1", "A", "language_models", 999'999'999, "a.gguf"),
            offer("pic", "Pictures", "image_classification", 5, "p.onnx"),
            offer("w11", "Abcdefghijk", "audio_transcription", 1'000'000'000, "w.bin"),
            offer("bird", "Birds", "audio_classification", 5, "b.onnx")};
}

// Installed: w.bin; still downloading: a.gguf.
std::vector<std::string> on_device_names() {
    // The half-downloaded model is on the device's list under the same file name as offer a1, yet
    // its name must not come back, because the on-device mark means the file is complete.
    st::ModelView downloading = language_model("a");
    downloading.installed = false;
    downloading.progress = st::ProgressView{"downloading", 40, std::nullopt, std::nullopt};
    return installed_model_names({downloading, speech_model("w")});
}

TEST(Catalogue, KeepsTheRunnableKindsInControlsOrderWithTheirLabels) {
    const auto kept = runnable_offers(sample_catalogue());
    // An assertion that ends the test here, since the lines below index both entries.
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].model_id, "a1");
    EXPECT_EQ(kept[1].model_id, "w11");
    EXPECT_EQ(model_type_label("language_models"), "language model");
    EXPECT_EQ(model_type_label("audio_transcription"), "transcription");
    EXPECT_EQ(on_device_names(), std::vector<std::string>{"w.bin"});
}

TEST(Catalogue, LinesPadNamesToTheWidestAndMarkOnlyInstalledFiles) {
    const auto kept = runnable_offers(sample_catalogue());
    const std::size_t width = name_column_width(kept);
    EXPECT_EQ(width, 11u);
    const auto names = on_device_names();
    // The unit is chosen before the number is rounded: 999,999,999 bytes is below the GB step, and
    // rounding to one decimal then gives 1000.0 MB. The name takes 11 columns, one letter and ten
    // spaces, and two more spaces part it from the kind.
    EXPECT_EQ(offer_line(kept[0], width, names), "A" + std::string(10, ' ') + "  language model    1000.0 MB  a1\n");
    EXPECT_EQ(offer_line(kept[1], width, names), "Abcdefghijk  transcription        1.0 GB  w11  (on this device)\n");

    // The width is counted in bytes, the padding in characters.
    const std::vector<AvailableModel> accented{offer("x", "\xc3\x89\xc3\xa9", "language_models", 0, "x"),
                                               offer("y", "abc", "language_models", 0, "y")};
    // Each accented letter takes two bytes in UTF-8, so the two-letter name counts as 4. Padding
    // it to 4 characters adds two spaces, and the separator two more, which makes the four spaces
    // expected below. "abc" gets one space and then the separator.
    const std::size_t w = name_column_width(accented);
    EXPECT_EQ(w, 4u);
    EXPECT_EQ(offer_line(accented[0], w, {}).substr(0, 8), "\xc3\x89\xc3\xa9    ");
    EXPECT_EQ(offer_line(accented[1], w, {}).substr(0, 6), "abc   ");

    // A kind label longer than its column is written whole.
    const AvailableModel odd = offer("z", "Z", "a_kind_with_a_long_name", 1, "z");
    // The kind has no label of its own, so its raw name stands in, and one byte rounds down to 0.0
    // MB.
    EXPECT_EQ(offer_line(odd, 1, {}), "Z  a_kind_with_a_long_name     0.0 MB  z\n");
}

TEST(Catalogue, JsonRowsKeepTheirMemberOrderAndTheMark) {
    const auto kept = runnable_offers(sample_catalogue());
    // The text is compared whole, so a renamed, added or reordered member fails here as well as a
    // wrong value. The size stays a plain byte count, unlike in the printed lines.
    EXPECT_EQ(strell_core::json::to_text(available_models_json(kept, on_device_names()), true),
              "[\n"
              "  {\n"
              "    \"model_id\": \"a1\",\n"
              "    \"name\": \"A\",\n"
              "    \"model_type\": \"language_models\",\n"
              "    \"size_bytes\": 999999999,\n"
              "    \"on_device\": false\n"
              "  },\n"
              "  {\n"
              "    \"model_id\": \"w11\",\n"
              "    \"name\": \"Abcdefghijk\",\n"
              "    \"model_type\": \"audio_transcription\",\n"
              "    \"size_bytes\": 1000000000,\n"
              "    \"on_device\": true\n"
              "  }\n"
              "]");
    // An empty list stays on one line even when indented output is asked for.
    EXPECT_EQ(strell_core::json::to_text(available_models_json({}, {}), true), "[]");
}

}  // namespace
