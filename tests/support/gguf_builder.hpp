/*
 * Collects the parts of a model file in separate strings and joins them only when asked. Key/value
 * calls append to body_ and count in pairs_, while tensor() fills infos_ and data_; pairs and
 * tensors may thus be added in mixed order and still come out in separate sections. The setters
 * return the builder for chaining. bytes() puts the counts in front and write() saves the result;
 * both leave the builder unchanged, so it can be extended and written again.
 */
#pragma once
// Builds GGUF model files byte by byte: magic, version, counts and typed
// key/value pairs, little-endian, then any 32-bit float tensors with their
// data aligned as the format's default alignment (32) asks. Header-only so
// that the benchmarks can use it too.
//
//   GgufBuilder b;
//   b.text("general.architecture", "llama").u32("llama.block_count", 32);
//   b.write(dir / "m.gguf");

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace strell_test_support {

class GgufBuilder {
public:
    // The values are the type numbers stored in the file, so the order matters: counting up from
    // U8 = 0 gives String 8, Array 9 and F64 12. Inserting or moving a name would change the
    // output.
    enum Type : std::uint32_t {
        U8 = 0, I8, U16, I16, U32, I32, F32, Bool, String, Array, U64, I64, F64
    };

    GgufBuilder& magic(std::uint32_t m) { magic_ = m; return *this; }
    GgufBuilder& version(std::uint32_t v) { version_ = v; return *this; }
    // Declares more pairs than are written (a file cut short).
    GgufBuilder& extra_pairs(std::uint64_t n) { extra_ = n; return *this; }

    GgufBuilder& u8(std::string_view key, std::uint8_t v) { return scalar(key, U8, v, 1); }
    // Signed values pass through the unsigned type of their own width: -2 becomes 254 and is
    // written as the single byte FE.
    GgufBuilder& i8(std::string_view key, std::int8_t v) { return scalar(key, I8, static_cast<std::uint8_t>(v), 1); }
    GgufBuilder& u16(std::string_view key, std::uint16_t v) { return scalar(key, U16, v, 2); }
    GgufBuilder& u32(std::string_view key, std::uint32_t v) { return scalar(key, U32, v, 4); }
    GgufBuilder& i32(std::string_view key, std::int32_t v) { return scalar(key, I32, static_cast<std::uint32_t>(v), 4); }
    GgufBuilder& u64(std::string_view key, std::uint64_t v) { return scalar(key, U64, v, 8); }
    GgufBuilder& boolean(std::string_view key, bool v) { return scalar(key, Bool, v ? 1 : 0, 1); }
    GgufBuilder& f32(std::string_view key, float v) {
        std::uint32_t bits = 0;
        static_assert(sizeof bits == sizeof v);
        // Copies the bit pattern; a plain conversion would store the number's integer part
        // instead. 1.0f has the bits 3F800000 and is written as 00 00 80 3F.
        __builtin_memcpy(&bits, &v, sizeof bits);
        return scalar(key, F32, bits, 4);
    }
    GgufBuilder& text(std::string_view key, std::string_view v) {
        pair_head(key, String);
        // A string is an 8-byte length and then its bytes, with no terminator. text("a", "hi")
        // adds 8 + 1 + 4 bytes for key and type, then 8 + 2, so 23 in total.
        put(v.size(), 8);
        body_.append(v);
        return *this;
    }
    GgufBuilder& u32_array(std::string_view key, const std::vector<std::uint32_t>& values) {
        array_head(key, U32, values.size());
        for (auto v : values) put(v, 4);
        return *this;
    }
    GgufBuilder& i32_array(std::string_view key, const std::vector<std::int32_t>& values) {
        array_head(key, I32, values.size());
        for (auto v : values) put(static_cast<std::uint32_t>(v), 4);
        return *this;
    }
    GgufBuilder& text_array(std::string_view key, const std::vector<std::string>& values) {
        // The element type is given once in the array head, so the elements carry only length and
        // bytes.
        array_head(key, String, values.size());
        for (const auto& v : values) {
            put(v.size(), 8);
            body_.append(v);
        }
        return *this;
    }
    // A 32-bit float tensor; `dims` innermost first, as ggml counts them.
    GgufBuilder& tensor(std::string_view name, const std::vector<std::uint64_t>& dims, const std::vector<float>& data) {
        append_le(infos_, name.size(), 8);
        infos_.append(name);
        append_le(infos_, dims.size(), 4);
        for (auto d : dims) append_le(infos_, d, 8);
        append_le(infos_, 0, 4);  // F32
        // The offset counts from the start of the data section, not of the file, and must be taken
        // before this tensor's floats are appended. The number of floats isn't checked against
        // `dims`.
        append_le(infos_, data_.size(), 8);
        for (float f : data) {
            std::uint32_t bits = 0;
            __builtin_memcpy(&bits, &f, sizeof bits);
            append_le(data_, bits, 4);
        }
        // Pads so that the next tensor's offset is a multiple of 32: three floats take 12 bytes
        // and get 20 zeros, while eight floats fill 32 exactly. The outer modulo turns a padding
        // of 32 into 0.
        data_.append((kAlignment - data_.size() % kAlignment) % kAlignment, '\0');
        ++tensors_;
        return *this;
    }
    GgufBuilder& bool_array(std::string_view key, const std::vector<bool>& values) {
        array_head(key, Bool, values.size());
        for (bool v : values) put(v ? 1 : 0, 1);
        return *this;
    }
    GgufBuilder& f32_array(std::string_view key, std::size_t count) {
        array_head(key, F32, count);
        // The elements are zero bytes, so each reads as 0.0f; only the count matters to the
        // caller.
        body_.append(count * 4, '\0');
        return *this;
    }
    // `count` strings, each `each` bytes long.
    GgufBuilder& string_array(std::string_view key, std::size_t count, std::size_t each) {
        array_head(key, String, count);
        for (std::size_t i = 0; i < count; ++i) {
            put(each, 8);
            body_.append(each, 's');
        }
        return *this;
    }
    // A pair whose value part is given as raw bytes after the type.
    GgufBuilder& raw(std::string_view key, std::uint32_t type, std::string_view value_bytes) {
        // The type is written as given and needn't be one of the enumerators, and nothing compares
        // the bytes with it.
        pair_head(key, type);
        body_.append(value_bytes);
        return *this;
    }
    // Only an array's head: element type and count, no elements.
    GgufBuilder& array_head(std::string_view key, std::uint32_t elem, std::uint64_t count) {
        // Counts the pair itself, so the array methods must not call pair_head() as well. They
        // have to append exactly `count` elements after it.
        pair_head(key, Array);
        put(elem, 4);
        put(count, 8);
        return *this;
    }

    std::string bytes() const {
        std::string out;
        append_le(out, magic_, 4);
        append_le(out, version_, 4);
        append_le(out, tensors_, 8);
        // Two written pairs with extra_pairs(1) are announced as 3, so a reader looks for a third
        // that isn't there.
        append_le(out, pairs_ + extra_, 8);
        out += body_;
        // Without tensors the file ends right after the pairs, with no padding.
        if (tensors_ == 0) return out;
        out += infos_;
        // Here the whole file's length counts, so that the data section starts on a multiple of
        // 32: after 100 bytes come 28 zeros and the data begins at 128.
        out.append((kAlignment - out.size() % kAlignment) % kAlignment, '\0');
        out += data_;
        return out;
    }

    void write(const std::filesystem::path& path) const {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        const std::string b = bytes();
        f.write(b.data(), static_cast<std::streamsize>(b.size()));
    }

    static void append_le(std::string& out, std::uint64_t v, int width) {
        // Lowest byte first: 0x1234 with width 2 gives 34 12. Bits above `width` bytes are
        // dropped, and width may be at most 8, since a longer shift of a 64-bit value is
        // undefined.
        for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }

private:
    GgufBuilder& scalar(std::string_view key, std::uint32_t type, std::uint64_t v, int width) {
        pair_head(key, type);
        put(v, width);
        return *this;
    }
    void pair_head(std::string_view key, std::uint32_t type) {
        ++pairs_;
        put(key.size(), 8);
        body_.append(key);
        put(type, 4);
    }
    void put(std::uint64_t v, int width) { append_le(body_, v, width); }

    static constexpr std::size_t kAlignment = 32;
    std::uint32_t magic_ = 0x46554747;
    std::uint32_t version_ = 3;
    std::uint64_t pairs_ = 0;
    std::uint64_t extra_ = 0;
    std::string body_;
    std::uint64_t tensors_ = 0;
    std::string infos_;
    std::string data_;
};

}  // namespace strell_test_support
