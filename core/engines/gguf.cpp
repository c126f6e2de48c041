/*
 * Works out the memory figures for sizing a language model, from a GGUF file or from a folder with
 * a config.json. For GGUF, read_gguf_metadata streams the header through Reader and read_value
 * into a map, gguf_facts_from turns that map into byte counts, and read_gguf_facts wraps both in a
 * mutex-guarded cache. model_facts chooses between that route and read_hf_config, which fills the
 * same structure from JSON. Per-layer sums and products go through saturating helpers, since the
 * operands come straight from file contents. The last functions add up sizes on disk.
 */
#include "core/engines/gguf.hpp"

#include <boost/json/value.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/engines/saturating.hpp"
#include "core/files/fsutil.hpp"
#include "core/json/node.hpp"
#include "core/log/log.hpp"
#include "core/platform/process.hpp"

namespace strell_core::engines::gguf {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "strell_core::engines::gguf";
constexpr std::uint32_t kMagic = 0x46554747;  // "GGUF" read little-endian
// Bound for one skip, so that the offset stays positive when cast to a signed 64-bit long;
// mul_below_63 applies the same limit to products.
constexpr std::uint64_t kSkipLimit = std::uint64_t{1} << 63;
constexpr std::uint64_t kTwo62 = std::uint64_t{1} << 62;
constexpr std::uint64_t kTwo32 = std::uint64_t{1} << 32;

enum ValueType : std::uint64_t {
    // These are the type codes stored in the file, so their order must not change. read_value
    // tests codes against kTypeCount, so a new code has to go before it.
    kU8 = 0, kI8, kU16, kI16, kU32, kI32, kF32, kBool, kString, kArray, kU64, kI64, kF64, kTypeCount
};

std::uint64_t element_width(std::uint64_t type) {
    switch (type) {
        case kU8: case kI8: case kBool: return 1;
        case kU16: case kI16: return 2;
        case kU32: case kI32: case kF32: return 4;
        default: return 8;  // kU64, kI64, kF64
    }
}

// Reads a file front to back through one fixed buffer; skips within the
// buffer move a cursor, longer ones seek, so passing over a large array
// touches none of its bytes.
class Reader {
public:
    explicit Reader(std::FILE* f) : f_(f) {}

    // Loops over refills, so n may exceed the buffer. On failure dst can hold part of the data and
    // the cursor has moved, so the read can't be repeated. An n of 0 succeeds even at the end of
    // the file.
    Expected<void, std::string> read(void* dst, std::size_t n) {
        auto* out = static_cast<unsigned char*>(dst);
        while (n > 0) {
            if (pos_ == len_ && !fill()) return unexpected(std::string("the file ends early"));
            const std::size_t take = std::min(n, len_ - pos_);
            std::memcpy(out, buf_.data() + pos_, take);
            pos_ += take;
            out += take;
            n -= take;
        }
        return {};
    }

    // An unsigned little-endian integer of `width` bytes (1 to 8).
    Expected<std::uint64_t, std::string> le(std::size_t width) {
        unsigned char b[8];
        if (auto r = read(b, width); !r) return unexpected(std::move(r.error()));
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{b[i]} << (8 * i);
        return v;
    }

    Expected<void, std::string> skip(std::uint64_t n) {
        if (n >= kSkipLimit) return unexpected(std::string("skip too long"));
        // The file position stands at the end of the buffer, so bytes still buffered count towards
        // the skip and fseek gets the rest. With 8192 bytes loaded and the cursor at 100, skipping
        // 10000 uses up 8092 and seeks 1908, landing at 10100.
        const std::uint64_t buffered = len_ - pos_;
        if (n <= buffered) {
            pos_ += static_cast<std::size_t>(n);
            return {};
        }
        const auto rest = static_cast<long>(n - buffered);
        pos_ = len_ = 0;
        if (std::fseek(f_, rest, SEEK_CUR) != 0) return unexpected(std::generic_category().message(errno));
        return {};
    }

private:
    // Overwrites the buffer, so it is called only once that is used up. fread gives 0 for a read
    // error as well as for the end of the file, and read reports both alike.
    bool fill() {
        pos_ = 0;
        len_ = std::fread(buf_.data(), 1, buf_.size(), f_);
        return len_ > 0;
    }

    std::FILE* f_;
    std::array<unsigned char, 8192> buf_{};
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

// Declares var and a helper var_r in the surrounding scope and returns from the enclosing function
// on failure. It expands to several statements, so as the body of a loop or an if it needs braces.
#define TRY_READ(var, expr)                                      \
    auto var##_r = (expr);                                       \
    if (!var##_r) return unexpected(std::move(var##_r.error())); \
    auto var = *var##_r

// The whole length is allocated before the first byte is read, so callers must bound n first, or a
// damaged length field could ask for a huge block of memory.
Expected<std::string, std::string> read_bytes(Reader& r, std::uint64_t n) {
    std::string s(static_cast<std::size_t>(n), '\0');
    if (auto got = r.read(s.data(), s.size()); !got) return unexpected(std::move(got.error()));
    return s;
}

// Reads one value; nothing when it is of a kind that is passed over.
Expected<std::optional<GgufValue>, std::string> read_value(Reader& r, std::uint64_t type) {
    // Values that are passed over must still be consumed to their exact end; otherwise the next
    // key length would be taken from the wrong bytes.
    if (type >= kTypeCount) return unexpected("unknown GGUF value type " + std::to_string(type));
    if (type == kF32 || type == kF64) {
        if (auto s = r.skip(element_width(type)); !s) return unexpected(std::move(s.error()));
        return std::optional<GgufValue>{};
    }
    if (type == kString) {
        TRY_READ(len, r.le(8));
        if (len > kMaxKeptText) {
            if (auto s = r.skip(len); !s) return unexpected(std::move(s.error()));
            return std::optional<GgufValue>{};
        }
        TRY_READ(bytes, read_bytes(r, len));
        return std::optional<GgufValue>{Text{platform::utf8_lossy(bytes)}};
    }
    if (type != kArray) {
        TRY_READ(v, r.le(element_width(type)));
        return std::optional<GgufValue>{Number{v}};
    }
    TRY_READ(elem, r.le(4));
    TRY_READ(count, r.le(8));
    if (elem >= kTypeCount || elem == kArray) return unexpected(std::string("unsupported GGUF array type"));
    if (elem == kString) {
        if (count > kMaxStringArray) return unexpected(std::string("string array too long"));
        for (std::uint64_t i = 0; i < count; ++i) {
            TRY_READ(len, r.le(8));
            if (auto s = r.skip(len); !s) return unexpected(std::move(s.error()));
        }
        return std::optional<GgufValue>{};
    }
    const std::uint64_t width = element_width(elem);
    // Short integer and boolean arrays are kept because per-layer settings arrive as such lists,
    // indexed by layer. Float arrays and longer ones fall through to the skip below.
    if (count <= kMaxKeptArray && elem != kF32 && elem != kF64) {
        if (elem == kBool) {
            BoolList list;
            list.values.reserve(static_cast<std::size_t>(count));
            for (std::uint64_t i = 0; i < count; ++i) {
                TRY_READ(b, r.le(1));
                list.values.push_back(b != 0);
            }
            return std::optional<GgufValue>{std::move(list)};
        }
        IntList list;
        list.values.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t i = 0; i < count; ++i) {
            TRY_READ(v, r.le(width));
            list.values.push_back(v);
        }
        return std::optional<GgufValue>{std::move(list)};
    }
    // Tested by division, because width * count itself could wrap and give a short skip that lands
    // inside the array.
    if (count > kSaturated / width) return unexpected(std::string("array too long"));
    if (auto s = r.skip(width * count); !s) return unexpected(std::move(s.error()));
    return std::optional<GgufValue>{};
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// ---- deriving the facts ----

std::optional<std::uint64_t> number(const GgufValue* v) {
    if (const auto* n = v ? std::get_if<Number>(v) : nullptr) return n->value;
    return std::nullopt;
}

// A product of 2^63 or more counts as not fitting.
std::uint64_t mul_below_63(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t p = sat_mul(a, b);
    return p >= kSkipLimit ? kSaturated : p;
}

// Whether list element i exists and is set, for either list kind; nothing
// when the value is not a list.
std::optional<bool> list_flag(const GgufValue* v, std::uint64_t i) {
    // An index past the end of a list gives false, not nothing. Callers turn to the interval rule
    // only on nothing, so a list that is too short still decides for the layers it doesn't cover.
    if (!v) return std::nullopt;
    if (const auto* l = std::get_if<IntList>(v)) return i < l->values.size() && l->values[i] != 0;
    if (const auto* l = std::get_if<BoolList>(v)) return i < l->values.size() && l->values[i];
    return std::nullopt;
}

// State size and inner size are both needed, or the result is 0; kernel and group count are
// optional. State size 16, inner size 4096, kernel 4 and no groups give 3 * 4096 + 16 * 4096 =
// 77824 elements, so 311296 is returned.
std::uint64_t recurrent_bytes_per_layer(const GgufMetadata& m) {
    const auto ds = number(arch_value(m, "ssm.state_size"));
    const auto di = number(arch_value(m, "ssm.inner_size"));
    if (!ds || !di) return 0;
    const std::uint64_t kernel = number(arch_value(m, "ssm.conv_kernel")).value_or(0);
    const std::uint64_t c = kernel == 0 ? 0 : kernel - 1;
    const std::uint64_t g = number(arch_value(m, "ssm.group_count")).value_or(0);
    const std::uint64_t channels = sat_add(*di, sat_mul(sat_mul(2, *ds), g));
    const std::uint64_t elements = sat_add(sat_mul(c, channels), sat_mul(*ds, *di));
    return elements >= kTwo62 ? kSaturated : 4 * elements;
}

// ---- the cache ----

struct CacheEntry {
    std::uint64_t size = 0;
    std::int64_t write_time = 0;
    std::optional<GgufFacts> result;
};

struct FactsCache {
    std::mutex mu;
    std::unordered_map<std::string, CacheEntry> entries;
};

FactsCache& facts_cache() {
    static FactsCache cache;
    return cache;
}

std::optional<std::int64_t> write_time_of(const fs::path& path) {
    std::error_code ec;
    const auto t = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return static_cast<std::int64_t>(t.time_since_epoch().count());
}

// ---- folder models ----

using JsonObject = boost::json::object;

std::optional<std::uint64_t> json_uint(const JsonObject& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (!v) return std::nullopt;
    // Boost.JSON parses whole numbers as int64 and uses uint64 only above that range, so both
    // kinds are tried. A negative number, or one written as 32.0, counts as absent.
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
}

}  // namespace

Expected<GgufMetadata, std::string> read_gguf_metadata(const fs::path& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return unexpected(std::generic_category().message(errno));
    std::setvbuf(file.get(), nullptr, _IONBF, 0);  // the reader keeps the one buffer
    Reader r(file.get());

    TRY_READ(magic, r.le(4));
    if (magic != kMagic) return unexpected(std::string("not a GGUF file"));
    TRY_READ(version, r.le(4));
    if (version < 2) return unexpected(std::string("GGUF version 1 is not supported"));
    TRY_READ(tensors, r.le(8));
    (void)tensors;
    TRY_READ(pairs, r.le(8));

    GgufMetadata out;
    for (std::uint64_t i = 0; i < pairs; ++i) {
        TRY_READ(key_len, r.le(8));
        if (key_len > kMaxKeyBytes) return unexpected(std::string("key too long"));
        TRY_READ(key, read_bytes(r, key_len));
        TRY_READ(type, r.le(4));
        TRY_READ(value, read_value(r, type));
        // Only kept values are stored, so a repeated key whose later value is passed over leaves
        // the earlier one in place.
        if (value) out.insert_or_assign(platform::utf8_lossy(key), std::move(*value));
    }
    return out;
}

// The result points into m and lasts only as long as that entry. Architecture "llama" with suffix
// "block_count" looks up "llama.block_count".
const GgufValue* arch_value(const GgufMetadata& m, std::string_view suffix) {
    const auto arch = m.find("general.architecture");
    if (arch == m.end()) return nullptr;
    const auto* name = std::get_if<Text>(&arch->second);
    if (!name) return nullptr;
    std::string key;
    key.reserve(name->value.size() + 1 + suffix.size());
    key.append(name->value).append(".").append(suffix);
    const auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

// Judges a layer by the first source present: the recurrent_layers list, the interval, then the
// per-layer head counts with the feed-forward sizes. gguf_facts_from applies the list and interval
// rules in the same way to leave layers out of the cache sums, so both places must change together
// or a layer could be counted twice or not at all.
std::uint64_t count_recurrent_layers(const GgufMetadata& m, std::uint64_t first, std::uint64_t end) {
    const GgufValue* listed = arch_value(m, "attention.recurrent_layers");
    const std::uint64_t interval = number(arch_value(m, "full_attention_interval")).value_or(0);
    const GgufValue* kv = arch_value(m, "attention.head_count_kv");
    const auto* kv_list = kv ? std::get_if<IntList>(kv) : nullptr;
    const GgufValue* ff = arch_value(m, "feed_forward_length");
    const auto* ff_list = ff ? std::get_if<IntList>(ff) : nullptr;

    std::uint64_t count = 0;
    for (std::uint64_t i = first; i < end; ++i) {
        bool recurrent = false;
        if (listed || interval > 0) {
            // Layers count from 0, so an interval of 4 makes layers 0, 1 and 2 recurrent and layer
            // 3 a full-attention one.
            if (auto flag = list_flag(listed, i)) recurrent = *flag;
            else recurrent = interval > 0 && (i + 1) % interval != 0;
        } else if (!kv_list) {
            recurrent = true;  // plain transformers have no recurrent state to count
        } else if (i < kv_list->values.size() && kv_list->values[i] != 0) {
            recurrent = false;
        } else {
            recurrent = !(ff_list && i < ff_list->values.size() && ff_list->values[i] != 0);
        }
        if (recurrent) ++count;
    }
    return count;
}

std::optional<GgufFacts> gguf_facts_from(const GgufMetadata& m) {
    const auto arch = m.find("general.architecture");
    if (arch == m.end() || !std::holds_alternative<Text>(arch->second)) return std::nullopt;

    GgufFacts f;
    if (auto ctx = number(arch_value(m, "context_length")); ctx && *ctx < kTwo32)
        f.context_length = static_cast<std::uint32_t>(*ctx);
    const auto blocks = number(arch_value(m, "block_count"));
    if (!blocks || *blocks > kMaxBlockCount) return std::nullopt;
    const auto heads = number(arch_value(m, "attention.head_count"));
    if (!heads) return std::nullopt;
    std::uint64_t k = 0;
    if (auto key_len = number(arch_value(m, "attention.key_length"))) {
        k = *key_len;
    } else if (auto embedding = number(arch_value(m, "embedding_length"))) {
        // Width of one head, such as 4096 / 32 = 128; the max keeps a head count of 0 from
        // dividing by zero.
        k = *embedding / std::max<std::uint64_t>(*heads, 1);
    } else {
        return std::nullopt;
    }
    const std::uint64_t v = number(arch_value(m, "attention.value_length")).value_or(k);
    const std::uint64_t k_swa = number(arch_value(m, "attention.key_length_swa")).value_or(k);
    const std::uint64_t v_swa = number(arch_value(m, "attention.value_length_swa")).value_or(v);
    const std::uint64_t shared = number(arch_value(m, "attention.shared_kv_layers")).value_or(0);
    const std::uint64_t interval = number(arch_value(m, "full_attention_interval")).value_or(0);
    std::optional<std::uint64_t> window = number(arch_value(m, "attention.sliding_window"));
    if (window && *window >= kTwo32) window.reset();
    // The nextn_predict_layers come off the layer count before anything is summed, while the
    // reported block_count keeps them: 62 blocks with 1 such layer give 61 here and 62 in the
    // result.
    const std::uint64_t effective = [&] {
        auto next = number(arch_value(m, "nextn_predict_layers"));
        return next ? floor_sub(*blocks, *next) : *blocks;
    }();

    const GgufValue* listed = arch_value(m, "attention.recurrent_layers");
    const GgufValue* kv = arch_value(m, "attention.head_count_kv");
    const GgufValue* pattern = arch_value(m, "attention.sliding_window_pattern");
    const auto* pattern_list = pattern ? std::get_if<BoolList>(pattern) : nullptr;
    const std::uint64_t full_per_head = sat_add(k, v);
    const std::uint64_t swa_per_head = sat_add(k_swa, v_swa);

    // Shared layers are taken off the end: 30 layers with 10 shared leave layers 0 to 19 in the
    // sums. The recurrent count below still covers all of effective.
    const std::uint64_t attention_layers = floor_sub(effective, shared);
    for (std::uint64_t i = 0; i < attention_layers; ++i) {
        if (auto flag = list_flag(listed, i)) {
            if (*flag) continue;
        } else if (interval > 0 && (i + 1) % interval != 0) {
            continue;
        }
        // The head count stands in when head_count_kv is absent. A single number holds for all
        // layers; a list is read per layer, and a layer past its end gets 0 and adds nothing.
        std::uint64_t hkv = *heads;
        if (auto n = number(kv)) {
            hkv = *n;
        } else if (const auto* l = kv ? std::get_if<IntList>(kv) : nullptr) {
            hkv = i < l->values.size() ? l->values[i] : 0;
        }
        // Without a window, a boolean pattern list and a set entry for this layer, it counts as
        // full attention. A pattern stored as a number is no BoolList, so it has no effect here.
        const bool sliding = window && pattern_list && i < pattern_list->values.size() && pattern_list->values[i];
        const std::uint64_t bytes = mul_below_63(mul_below_63(hkv, sliding ? swa_per_head : full_per_head), 2);
        if (sliding) f.sliding_window_bytes_per_token = sat_add(f.sliding_window_bytes_per_token, bytes);
        else f.full_attention_bytes_per_token = sat_add(f.full_attention_bytes_per_token, bytes);
    }

    const std::uint64_t state = sat_mul(count_recurrent_layers(m, 0, effective), recurrent_bytes_per_layer(m));
    f.recurrent_state_bytes = state >= kTwo62 ? kSaturated : 4 * state;
    f.block_count = static_cast<std::uint32_t>(*blocks);
    f.sliding_window = window ? static_cast<std::uint32_t>(*window) : kNoSlidingWindow;
    return f;
}

std::optional<GgufFacts> read_gguf_facts(const fs::path& path) {
    std::error_code ec;
    // Size and write time are taken before the file is read. If it changes meanwhile, the entry
    // carries the old stamps and the next call reads again; stamps taken afterwards could tie old
    // contents to the new file.
    const std::uint64_t size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    const auto written = write_time_of(path);
    if (!written) return std::nullopt;

    FactsCache& cache = facts_cache();
    {
        std::lock_guard lk(cache.mu);
        if (auto it = cache.entries.find(path.native());
            it != cache.entries.end() && it->second.size == size && it->second.write_time == *written)
            return it->second.result;
    }

    // The lock is not held during the read, so a slow file doesn't block lookups of others. Two
    // callers may read the same file at once; the later insert replaces the earlier.
    std::optional<GgufFacts> result;
    if (auto metadata = read_gguf_metadata(path)) {
        result = gguf_facts_from(*metadata);
    } else {
        LOG_DEBUG(kTarget, "GGUF header not read", {"path", path.string()}, {"error", metadata.error()});
    }

    std::lock_guard lk(cache.mu);
    cache.entries.insert_or_assign(path.native(), CacheEntry{size, *written, result});
    return result;
}

bool is_regular_file_target(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(path, ec));
}

bool has_hf_config(const fs::path& path) { return is_regular_file_target(path / "config.json"); }

std::optional<GgufFacts> read_hf_config(const fs::path& folder) {
    auto text = fsutil::read_whole_file(folder / "config.json");
    if (!text) return std::nullopt;
    auto parsed = json::parse_value(*text);
    if (!parsed) return std::nullopt;
    const boost::json::value& root = *parsed;

    // When text_config is present the figures come from it, and the outer object serves only as a
    // last resort for dtype. A text_config that isn't an object gives none.
    const boost::json::value* cfg_value = &root;
    if (root.is_object()) {
        if (const auto* text_config = root.get_object().if_contains("text_config")) cfg_value = text_config;
    }
    if (!cfg_value->is_object()) return std::nullopt;
    const JsonObject& cfg = cfg_value->get_object();

    const auto layers = json_uint(cfg, "num_hidden_layers");
    if (!layers || *layers > kMaxBlockCount) return std::nullopt;
    const auto heads = json_uint(cfg, "num_attention_heads");
    if (!heads) return std::nullopt;
    std::uint64_t head_dim = 0;
    if (auto hd = json_uint(cfg, "head_dim")) {
        head_dim = *hd;
    } else if (auto hidden = json_uint(cfg, "hidden_size")) {
        head_dim = *hidden / std::max<std::uint64_t>(*heads, 1);
    } else {
        return std::nullopt;
    }
    const std::uint64_t global_head_dim = json_uint(cfg, "global_head_dim").value_or(head_dim);
    const std::uint64_t kv = json_uint(cfg, "num_key_value_heads").value_or(*heads);
    const std::uint64_t global_kv = json_uint(cfg, "num_global_key_value_heads").value_or(kv);
    std::optional<std::uint64_t> window = json_uint(cfg, "sliding_window");
    if (window && *window >= kTwo32) window.reset();
    const std::uint64_t active = [&] {
        auto shared = json_uint(cfg, "num_kv_shared_layers");
        return shared ? floor_sub(*layers, *shared) : *layers;
    }();

    // Optional, so that an empty list differs from a missing one: an empty list still selects the
    // first branch below, where all active layers count as full attention.
    std::optional<std::vector<std::string_view>> types;
    if (const auto* lt = cfg.if_contains("layer_types"); lt && lt->is_array()) {
        types.emplace();
        for (const auto& t : lt->get_array())
            if (t.is_string()) types->push_back(std::string_view(t.get_string()));
    }
    std::optional<std::uint64_t> pattern = json_uint(cfg, "sliding_window_pattern");
    if (pattern == 0u) pattern.reset();

    const boost::json::value* dtype = cfg.if_contains("dtype");
    if (!dtype) dtype = cfg.if_contains("torch_dtype");
    if (!dtype && root.is_object()) dtype = root.get_object().if_contains("dtype");
    // Bytes per element: 4 for "float32", 2 for anything else, a missing dtype included. At 2, a
    // layer with 8 key-value heads of dimension 128 takes 8 * 128 * 2 * 2 = 4096 bytes a token.
    const std::uint64_t elem = dtype && dtype->is_string() && dtype->get_string() == "float32" ? 4 : 2;

    const std::uint64_t local = sat_mul(sat_mul(kv, head_dim), 2);
    const std::uint64_t global = sat_mul(sat_mul(global_kv, global_head_dim), 2);
    const std::uint64_t local_bytes = sat_mul(local, elem);
    const std::uint64_t global_bytes = sat_mul(global, elem);

    GgufFacts f;
    if (types) {
        for (std::uint64_t i = 0; i < active; ++i) {
            // Layers beyond the end of the list count as full attention; a type name other than
            // these two adds nothing to either sum.
            if (i >= types->size() || (*types)[i] == "full_attention") {
                f.full_attention_bytes_per_token = sat_add(f.full_attention_bytes_per_token, global_bytes);
            } else if ((*types)[i] == "sliding_attention") {
                // With no usable window there is no limit to apply to a sliding layer, so it joins
                // the full-attention sum at the global size.
                if (window) f.sliding_window_bytes_per_token = sat_add(f.sliding_window_bytes_per_token, local_bytes);
                else f.full_attention_bytes_per_token = sat_add(f.full_attention_bytes_per_token, global_bytes);
            }
        }
    } else if (window && pattern) {
        for (std::uint64_t i = 0; i < active; ++i) {
            if ((i + 1) % *pattern != 0)
                f.sliding_window_bytes_per_token = sat_add(f.sliding_window_bytes_per_token, local_bytes);
            else
                f.full_attention_bytes_per_token = sat_add(f.full_attention_bytes_per_token, global_bytes);
        }
    } else {
        f.full_attention_bytes_per_token = sat_mul(active, global_bytes);
    }

    if (auto ctx = json_uint(cfg, "max_position_embeddings"); ctx && *ctx < kTwo32)
        f.context_length = static_cast<std::uint32_t>(*ctx);
    f.block_count = static_cast<std::uint32_t>(*layers);
    f.sliding_window = window ? static_cast<std::uint32_t>(*window) : kNoSlidingWindow;
    return f;
}

// The presence of config.json alone decides. A folder whose config turns out unusable gives none
// and is not tried as GGUF; a plain file has no config.json beneath it and takes the GGUF route.
std::optional<GgufFacts> model_facts(const fs::path& path) {
    return has_hf_config(path) ? read_hf_config(path) : read_gguf_facts(path);
}

fs::path projector_path(const fs::path& model) {
    fs::path p = model;
    p.replace_extension("mmproj.gguf");
    return p;
}

// Looks only at the folder's top level. A folder that can't be opened gives 0, and a file whose
// size can't be read is left out of the total without failing it.
std::uint64_t safetensors_bytes(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    std::uint64_t total = 0;
    for (const auto& entry : it) {
        if (entry.path().extension() != ".safetensors") continue;
        std::error_code size_ec;
        const std::uint64_t size = entry.file_size(size_ec);
        if (!size_ec) total = sat_add(total, size);
    }
    return total;
}

std::uint64_t folder_model_bytes(const fs::path& folder) {
    std::uint64_t total = safetensors_bytes(folder);
    if (has_hf_config(folder / "draft")) total = sat_add(total, safetensors_bytes(folder / "draft"));
    return total;
}

std::optional<std::uint64_t> model_bytes_on_disk(const fs::path& path) {
    if (has_hf_config(path)) return folder_model_bytes(path);
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) return std::nullopt;
    const std::uint64_t size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    // A model without a projector is normal, so this lookup has its own error code and its failure
    // leaves the model's size as the answer.
    std::error_code proj_ec;
    const std::uint64_t projector = fs::file_size(projector_path(path), proj_ec);
    return proj_ec ? size : sat_add(size, projector);
}

}  // namespace strell_core::engines::gguf
