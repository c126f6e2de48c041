/*
 * Checks the cache sizes worked out from a GGUF header or a Hugging Face config.json, and the
 * bytes a model takes on disk. The table tests build a small model in a temporary folder, run the
 * reader on it and compare the whole GgufFacts value, so a wrong figure in one field fails the
 * case. Most GGUF cases start from plain() and add pairs to it; a repeated key overrides the
 * earlier one, which is how they change a default. read_gguf_metadata gives the text of a read
 * error, while read_gguf_facts gives no value, logs the failure and remembers it for as long as
 * the file looks unchanged.
 */
#include "core/engines/gguf.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/log/capture.hpp"
#include "tests/support/gguf_builder.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace strell_core::engines::gguf;
using strell_test_support::GgufBuilder;
using strell_test_support::TempDir;
using strell_test_support::write_text;
using Level = strell_core::log::Level;

constexpr const char* kGgufTarget = "strell_core::engines::gguf";

// Architecture "t": 2 layers, 4 heads, 2 key/value heads of 8+8 values, so
// full attention costs 2 layers x 2 heads x 16 x 2 bytes = 128 bytes a token.
GgufBuilder plain(std::uint32_t blocks = 2, bool kv_heads = true) {
    // Callers chain more pairs onto the returned builder. A key given again comes later in the
    // file and wins, so plain().i8("t.attention.key_length", -1) replaces the 8 set here.
    GgufBuilder b;
    b.text("general.architecture", "t").u32("t.block_count", blocks).u32("t.attention.head_count", 4);
    // Without this pair each layer counts the 4 plain heads as key/value heads, which doubles the
    // 128 bytes a token to 256.
    if (kv_heads) b.u32("t.attention.head_count_kv", 2);
    // No value length is written, so it takes the key length, giving the 8+8 values a head.
    b.u32("t.attention.key_length", 8).u64("t.context_length", 4096);
    return b;
}

// One layer of one head of 1+1 values (4 bytes a token), under an
// architecture name of any length.
GgufBuilder one_layer_named(const std::string& arch) {
    GgufBuilder b;
    // The keys are prefixed with the architecture's own name, so a name that isn't kept leaves the
    // layer and head counts unfound. There is no context length either, which is why the expected
    // context is nullopt.
    b.text("general.architecture", arch).u32(arch + ".block_count", 1).u32(arch + ".attention.head_count", 1)
        .u32(arch + ".attention.key_length", 1);
    return b;
}

// Two layers of 2 key/value heads with an embedding of 64 and no key length.
GgufBuilder embedding_only(std::uint32_t heads) {
    GgufBuilder b;
    // With no key length the head size is embedding over heads: 64 / 4 = 16 for 4 heads. A head
    // costs 16+16 values, so the two layers of 2 key/value heads take 2 x 2 x 32 x 2 = 256 bytes a
    // token.
    b.text("general.architecture", "t").u32("t.block_count", 2).u32("t.attention.head_count", heads)
        .u32("t.attention.head_count_kv", 2).u32("t.embedding_length", 64);
    return b;
}

// One header and the facts it must give. The builder is made by a function, so it is built inside
// the loop under its own trace; nullopt means the read must give no facts at all.
struct FactsCase {
    const char* name;
    std::function<GgufBuilder()> build;
    std::optional<GgufFacts> expected;
};

// Puts the figure that varies most first and defaults the rest to what plain() declares. The
// parameter order is not the field order of GgufFacts.
GgufFacts facts(std::uint64_t full, std::uint64_t sliding = 0, std::uint64_t recurrent = 0,
                std::uint32_t blocks = 2, std::uint32_t window = kNoSlidingWindow,
                std::optional<std::uint32_t> ctx = 4096) {
    // Filled by position: context, full, sliding and recurrent bytes, layers, window. Several
    // neighbours are integers that convert silently, so a change in the field order has to be
    // followed here.
    return GgufFacts{ctx, full, sliding, recurrent, blocks, window};
}

// Covers the limits of the reader on both sides (65,536 and 65,537 key bytes, 256 and 257
// architecture bytes, 1024 and 1025 array entries, 4096 and 4097 layers) and the rules that sort
// layers into full, sliding and recurrent. An overlong key fails the read, while an overlong array
// is passed over and the file still gives facts.
TEST(GgufFacts, ReadFromTheHeaderAsTheLayersDeclareThem) {
    // Declared before the table because two builders capture these strings by reference and run
    // only in the loop below.
    const std::string key_65536(65536, 'k');
    const std::string key_65537(65537, 'k');
    // One full-attention layer of plain() costs 2 x 16 x 2 = 64 bytes, the unit in many rows. A
    // per-layer list of {3} gives layer 0 three heads, 3 x 16 x 2 = 96, and layer 1 none. In the
    // hybrid row 9 blocks less 1 predict layer leave 8 to sort, yet the block count stays 9. Its
    // 1312 elements are 288 + 1024, the 3 being the convolution kernel of 4 less one.
    const std::vector<FactsCase> cases = {
        {"plain transformer", [] { return plain(); }, facts(128)},
        {"version 2 reads as 3", [] { return plain().version(2); }, facts(128)},
        {"version 1", [] { return plain().version(1); }, std::nullopt},
        {"wrong magic", [] { return plain().magic(0x46554746); }, std::nullopt},
        {"key of 65,536 bytes", [&] { return plain().u32(key_65536, 1); }, facts(128)},
        {"key of 65,537 bytes", [&] { return plain().u32(key_65537, 1); }, std::nullopt},
        {"architecture of 256 bytes", [] { return one_layer_named(std::string(256, 'a')); },
         facts(4, 0, 0, 1, kNoSlidingWindow, std::nullopt)},
        {"architecture of 257 bytes is passed over", [] { return one_layer_named(std::string(257, 'a')); },
         std::nullopt},
        {"head counts per layer, 1024 kept",
         [] { return plain(2, false).u32_array("t.attention.head_count_kv", std::vector<std::uint32_t>(1024, 1)); },
         facts(64)},
        {"head counts per layer, 1025 passed over (the head count stands)",
         [] { return plain(2, false).u32_array("t.attention.head_count_kv", std::vector<std::uint32_t>(1025, 1)); },
         facts(256)},
        {"float arrays and floats are passed over",
         [] { return plain(2, false).f32_array("t.attention.head_count_kv", 3).f32("t.attention.value_length", 1.5f); },
         facts(256)},
        {"a list shorter than the layers gives 0 heads past its end",
         [] { return plain(2, false).u32_array("t.attention.head_count_kv", {3}); }, facts(96)},
        {"a signed 8-bit -1 widens to 255",
         [] { return plain().i8("t.attention.key_length", -1); }, facts(2 * 2 * (255 + 255) * 2)},
        {"block_count 4096", [] { return plain(4096); }, facts(4096 * 64, 0, 0, 4096)},
        {"block_count 4097", [] { return plain(4097); }, std::nullopt},
        {"no head count", [] {
             // Both head counts are absent here. Layers and key length alone are not enough for a
             // size, so no facts come back rather than a size of 0.
             GgufBuilder b;
             b.text("general.architecture", "t").u32("t.block_count", 2).u32("t.attention.key_length", 8);
             return b;
         }, std::nullopt},
        {"K from embedding over heads", [] { return embedding_only(4); },
         facts(2 * 2 * 32 * 2, 0, 0, 2, kNoSlidingWindow, std::nullopt)},
        {"K from embedding over 0 heads divides by 1", [] { return embedding_only(0); },
         facts(2 * 2 * 128 * 2, 0, 0, 2, kNoSlidingWindow, std::nullopt)},
        {"sliding pattern true, true, false",
         [] {
             // Layers 0 and 1 slide and use the separate 4+4 head size: 2 layers x 2 heads x 8 x 2
             // = 64 bytes. Layer 2 attends fully with 8+8, also 64, so the two totals are equal by
             // coincidence of the numbers.
             return plain(3).u32("t.attention.sliding_window", 512).u32("t.attention.key_length_swa", 4)
                 .u32("t.attention.value_length_swa", 4).bool_array("t.attention.sliding_window_pattern",
                                                                    {true, true, false});
         },
         facts(64, 2 * 2 * 8 * 2, 0, 3, 512)},
        {"the same pattern without a window is all full attention",
         [] {
             // The pattern and the separate key length count only together with a window. Without
             // one the three layers keep the 8+8 head size, 3 x 64 = 192.
             return plain(3).u32("t.attention.key_length_swa", 4).bool_array("t.attention.sliding_window_pattern",
                                                                             {true, true, false});
         },
         facts(3 * 64, 0, 0, 3)},
        {"hybrid with full attention every 4th of 8 layers",
         [] {
             // Layers 3 and 7 attend; 0-2 and 4-6 keep recurrent state of
             // 3 x (64 + 2 x 16 x 1) + 16 x 64 = 1312 four-byte elements.
             return plain(9).u32("t.nextn_predict_layers", 1).u32("t.full_attention_interval", 4)
                 .u32("t.ssm.state_size", 16).u32("t.ssm.inner_size", 64).u32("t.ssm.conv_kernel", 4)
                 .u32("t.ssm.group_count", 1);
         },
         facts(2 * 64, 0, 4 * 6 * (4 * 1312), 9)},
        {"recurrent layers listed, shared KV layers at the end hold no cache",
         [] {
             // Layer 0 is recurrent, layers 1 and 2 attend for 2 x 64 bytes, and layer 3 shares
             // another layer's cache and adds nothing. With no convolution kernel the recurrent
             // state is just 1 x 10 elements of four bytes.
             return plain(4).bool_array("t.attention.recurrent_layers", {true, false, false, false})
                 .u32("t.attention.shared_kv_layers", 1).u32("t.ssm.state_size", 1).u32("t.ssm.inner_size", 10);
         },
         facts(2 * 64, 0, 4 * 1 * (4 * 10), 4)},
        {"overflowing head sizes saturate",
         [] { return plain().u64("t.attention.key_length", ~0ull); }, facts(~0ull)},
    };
    TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a path of its own. Results are remembered per file, and two headers of
        // equal length written within one clock tick to the same path could not be told apart.
        const fs::path p = dir / ("m" + std::to_string(n++) + ".gguf");
        c.build().write(p);
        EXPECT_EQ(read_gguf_facts(p), c.expected);
    }
}

// Pins the exact text of each read error. The lengths are chosen to trip a check before any data
// of that size is needed, so the files themselves stay tiny.
TEST(GgufFacts, ReadErrorsEndTheReadWithTheirText) {
    // One past the largest signed 64-bit value: it fits the unsigned length field but not a signed
    // file offset.
    const std::uint64_t two63 = std::uint64_t{1} << 63;
    std::string huge_len;
    GgufBuilder::append_le(huge_len, two63, 8);
    std::string skip_of_2_63;  // a string array element that long
    // An array value is laid out as element type (4 bytes), count (8 bytes), then the elements.
    // Here that is type 8, a string, one element, and the string's length of 2^63 with no bytes
    // behind it.
    GgufBuilder::append_le(skip_of_2_63, 8, 4);
    GgufBuilder::append_le(skip_of_2_63, 1, 8);
    GgufBuilder::append_le(skip_of_2_63, two63, 8);
    // 16777217 is 2^24 + 1, just over the limit for string arrays. 2^62 elements of eight bytes
    // are 2^65, which overflows 64 bits and is refused as an array, while 2^63 single bytes can
    // still be counted and fail only at the skip.
    const std::vector<std::pair<GgufBuilder, std::string>> cases = {
        {plain().magic(0x12345678), "not a GGUF file"},
        {plain().version(0), "GGUF version 1 is not supported"},
        {plain().u32(std::string(65537, 'k'), 1), "key too long"},
        {plain().raw("x", 13, ""), "unknown GGUF value type 13"},
        {plain().array_head("x", 9, 1), "unsupported GGUF array type"},
        {plain().array_head("x", 13, 1), "unsupported GGUF array type"},
        {plain().array_head("x", 8, 16777217), "string array too long"},
        {plain().array_head("x", 10, std::uint64_t{1} << 62), "array too long"},
        {plain().array_head("x", 0, two63), "skip too long"},
        {plain().raw("x", 8, huge_len), "skip too long"},
        {plain().raw("x", 9, skip_of_2_63), "skip too long"},
        {plain().extra_pairs(1), "the file ends early"},
    };
    TempDir dir;
    for (const auto& [builder, text] : cases) {
        SCOPED_TRACE(text);
        builder.write(dir / "bad.gguf");
        auto read = read_gguf_metadata(dir / "bad.gguf");
        // Has to stop the test, since read.error() below needs a failed read.
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), text);
    }
    // Three bytes end inside the four-byte magic, so this fails as a short file and not as a wrong
    // magic.
    write_text(dir / "short.gguf", "GGU");
    EXPECT_EQ(read_gguf_metadata(dir / "short.gguf").error(), "the file ends early");
}

TEST(GgufFacts, RepeatedKeysKeepTheLaterValue) {
    TempDir dir;
    plain().u32("t.block_count", 3).write(dir / "m.gguf");
    // The local hides the facts() helper for the rest of this test.
    auto facts = read_gguf_facts(dir / "m.gguf");
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->block_count, 3u);
}

// The second read of an unchanged file must be answered from memory, and a changed write time must
// drop that answer. The log is the witness, as both reads return the same empty result: one
// message for two calls means one real read.
TEST(GgufFacts, AnUnchangedBrokenFileIsReadOnceAndARewrittenOneAgain) {
    TempDir dir;
    const fs::path p = dir / "m.gguf";
    plain().version(1).write(p);
    strell_core::log::Capture logs{kGgufTarget};
    EXPECT_FALSE(read_gguf_facts(p));
    EXPECT_FALSE(read_gguf_facts(p));
    const auto failures = [&] {
        int n = 0;
        for (const auto& e : logs.events()) n += e.message == "GGUF header not read";
        return n;
    };
    EXPECT_EQ(failures(), 1);
    EXPECT_TRUE(logs.contains(Level::Debug, "GGUF header not read",
                              {{"path", p.string()}, {"error", "GGUF version 1 is not supported"}}))
        << logs.text();

    // Same length, new contents: only the write time tells.
    const auto before = fs::last_write_time(p);
    plain().write(p);
    // Set explicitly because the rewrite may land on the same timestamp as the first write on a
    // coarse file system clock, and the old failure would then be returned.
    fs::last_write_time(p, before + std::chrono::seconds(1));
    EXPECT_EQ(read_gguf_facts(p), facts(128));
    EXPECT_EQ(failures(), 1);

    EXPECT_FALSE(read_gguf_facts(dir / "missing.gguf"));
    EXPECT_EQ(failures(), 1);  // metadata that can't be read is neither logged nor cached
}

// Covers which of two places a value is taken from and what stands in for an absent one: a
// text_config replaces the root's model fields, and the root's dtype is used only when the nested
// object has none.
TEST(FolderModels, ConfigReadAsTheModelRepositoriesWriteIt) {
    struct Case {
        const char* name;
        const char* config;
        std::optional<GgufFacts> expected;
    };
    // The last factor is the bytes per value: 4 for float32, 2 for bfloat16 or no dtype. Dropping
    // the 7 leaves sliding, full, sliding, so 64 bytes full and 2 x 64 sliding; if it kept its
    // place only one sliding layer would remain in the first three. A pattern of 2 over 4 layers
    // makes every second one full, and the head size there is 32 / 4 = 8.
    const std::vector<Case> cases = {
        {"text_config with the root's dtype",
         R"({"dtype": "float32", "num_hidden_layers": 9, "text_config": {"num_hidden_layers": 2,
             "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 8, "max_position_embeddings": 8192}})",
         GgufFacts{8192, 2 * (2 * 8 * 2 * 4), 0, 0, 2, kNoSlidingWindow}},
        {"text_config's own torch_dtype wins",
         R"({"dtype": "float32", "text_config": {"torch_dtype": "bfloat16", "num_hidden_layers": 2,
             "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 8}})",
         GgufFacts{std::nullopt, 2 * (2 * 8 * 2 * 2), 0, 0, 2, kNoSlidingWindow}},
        {"layer_types drops a non-string and the rest move up",
         R"({"num_hidden_layers": 3, "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 8,
             "sliding_window": 1024, "layer_types": ["sliding_attention", 7, "full_attention", "sliding_attention"]})",
         GgufFacts{std::nullopt, 64, 2 * 64, 0, 3, 1024}},
        {"sliding pattern without layer types",
         R"({"num_hidden_layers": 4, "num_attention_heads": 4, "hidden_size": 32, "sliding_window": 512,
             "sliding_window_pattern": 2})",
         GgufFacts{std::nullopt, 2 * (4 * 8 * 2 * 2), 2 * (4 * 8 * 2 * 2), 0, 4, 512}},
        {"shared layers hold no cache",
         R"({"num_hidden_layers": 4, "num_kv_shared_layers": 3, "num_attention_heads": 1, "head_dim": 8})",
         GgufFacts{std::nullopt, 8 * 2 * 2, 0, 0, 4, kNoSlidingWindow}},
        {"too many layers", R"({"num_hidden_layers": 4097, "num_attention_heads": 1, "head_dim": 8})", std::nullopt},
        {"a negative layer count", R"({"num_hidden_layers": -2, "num_attention_heads": 1, "head_dim": 8})",
         std::nullopt},
        {"text_config that is not an object", R"({"text_config": 1, "num_hidden_layers": 2})", std::nullopt},
        {"not JSON", "{", std::nullopt},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(dir / "model" / "config.json", c.config);
        // Holds for the broken configs too: the check is about the file being there, not about its
        // contents.
        EXPECT_TRUE(has_hf_config(dir / "model"));
        EXPECT_EQ(model_facts(dir / "model"), c.expected);
    }
}

// Adds files step by step, so each total shows what the newest one contributed, or that it was
// left out.
TEST(ModelBytes, FilesProjectorsAndFolderModels) {
    TempDir dir;
    write_text(dir / "q.gguf", std::string(100, 'x'));
    EXPECT_EQ(model_bytes_on_disk(dir / "q.gguf"), 100u);
    // A projector next to the model, named after it, is loaded with it and so is added: 100 + 20.
    write_text(dir / "q.mmproj.gguf", std::string(20, 'x'));
    EXPECT_EQ(model_bytes_on_disk(dir / "q.gguf"), 120u);

    const fs::path folder = dir / "hf";
    write_text(folder / "config.json", "{}");
    write_text(folder / "a.safetensors", std::string(10, 'x'));
    write_text(folder / "b.safetensors", std::string(5, 'x'));
    write_text(folder / "c.SAFETENSORS", std::string(7, 'x'));
    write_text(folder / "nested" / "d.safetensors", std::string(9, 'x'));
    // Only 10 + 5 count. The upper-case extension and the nested folder are left out.
    EXPECT_EQ(model_bytes_on_disk(folder), 15u);
    write_text(folder / "draft" / "e.safetensors", std::string(3, 'x'));
    EXPECT_EQ(model_bytes_on_disk(folder), 15u);  // a draft folder counts only with its config.json
    write_text(folder / "draft" / "config.json", "{}");
    EXPECT_EQ(model_bytes_on_disk(folder), 18u);

    fs::create_directories(dir / "plain-folder");
    // An existing folder without a config.json gives no value, not 0, so callers can tell it from
    // a model of no size.
    EXPECT_FALSE(model_bytes_on_disk(dir / "plain-folder"));
    EXPECT_FALSE(model_bytes_on_disk(dir / "missing.gguf"));
    // A folder that happens to be called config.json must not pass for the config file.
    fs::create_directories(dir / "cfg-dir" / "config.json");
    EXPECT_FALSE(has_hf_config(dir / "cfg-dir"));
}

}  // namespace
