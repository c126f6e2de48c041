#pragma once
// A language model small enough to write in a test and real enough for
// llama-server to load and run: the llama architecture with two blocks of
// width 64, weights drawn from a fixed seed, a vocabulary of the printable
// ASCII characters and the byte tokens of ASCII (which the tokenizer falls
// back on for a line feed; no byte beyond ASCII, so every reply is valid
// text), and a ChatML chat template. What it says is noise; that it answers
// is the point.
//
//   write_text(dir / "tiny.gguf", tiny_llama_gguf());

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/gguf_builder.hpp"

namespace strell_test_support {

inline std::string tiny_llama_gguf() {
    constexpr std::uint64_t embd = 64, ff = 128, heads = 4, blocks = 2;
    // "\xe2\x96\x81" is SentencePiece's mark of a space.
    std::vector<std::string> tokens{"<unk>", "<s>", "</s>", "\xe2\x96\x81"};
    std::vector<std::int32_t> types{2, 3, 3, 1};
    for (char c = '!'; c <= '~'; ++c) {
        tokens.emplace_back(1, c);
        types.push_back(1);
    }
    static const char* hex = "0123456789ABCDEF";
    for (unsigned b = 0; b < 0x80; ++b) {
        tokens.push_back(std::string("<0x") + hex[b >> 4] + hex[b & 15] + ">");
        types.push_back(6);
    }
    const std::uint64_t vocab = tokens.size();

    GgufBuilder b;
    b.text("general.architecture", "llama")
        .text("general.name", "tiny test model")
        .u32("llama.context_length", 2048)
        .u32("llama.embedding_length", embd)
        .u32("llama.block_count", blocks)
        .u32("llama.feed_forward_length", ff)
        .u32("llama.attention.head_count", heads)
        .u32("llama.attention.head_count_kv", heads)
        .u32("llama.rope.dimension_count", embd / heads)
        .f32("llama.attention.layer_norm_rms_epsilon", 1e-5f)
        .u32("llama.vocab_size", static_cast<std::uint32_t>(vocab))
        .text("tokenizer.ggml.model", "llama")
        .text_array("tokenizer.ggml.tokens", tokens)
        .f32_array("tokenizer.ggml.scores", vocab)
        .i32_array("tokenizer.ggml.token_type", types)
        .u32("tokenizer.ggml.unknown_token_id", 0)
        .u32("tokenizer.ggml.bos_token_id", 1)
        .u32("tokenizer.ggml.eos_token_id", 2)
        .text("tokenizer.chat_template",
              "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\n' + message['content'] + "
              "'<|im_end|>' + '\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}"
              "{% endif %}");

    std::mt19937 rng(110);
    std::uniform_real_distribution<float> weight(-0.1f, 0.1f);
    auto random = [&](std::uint64_t n) {
        std::vector<float> v(n);
        for (float& f : v) f = weight(rng);
        return v;
    };
    auto ones = [](std::uint64_t n) { return std::vector<float>(n, 1.0f); };
    b.tensor("token_embd.weight", {embd, vocab}, random(embd * vocab));
    for (std::uint64_t i = 0; i < blocks; ++i) {
        const std::string blk = "blk." + std::to_string(i) + ".";
        b.tensor(blk + "attn_norm.weight", {embd}, ones(embd));
        for (const char* w : {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_output.weight"})
            b.tensor(blk + w, {embd, embd}, random(embd * embd));
        b.tensor(blk + "ffn_norm.weight", {embd}, ones(embd));
        b.tensor(blk + "ffn_gate.weight", {embd, ff}, random(embd * ff));
        b.tensor(blk + "ffn_up.weight", {embd, ff}, random(embd * ff));
        b.tensor(blk + "ffn_down.weight", {ff, embd}, random(ff * embd));
    }
    b.tensor("output_norm.weight", {embd}, ones(embd));
    b.tensor("output.weight", {embd, vocab}, random(embd * vocab));
    return b.bytes();
}

}  // namespace strell_test_support
