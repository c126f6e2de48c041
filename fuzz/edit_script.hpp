#pragma once
// Shared by the document editor targets: an edit script read byte by byte,
// and the key names and values it makes, drawn from the names the document
// already has and from a target's own lists.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace strell_fuzz {

class Script {
public:
    explicit Script(std::string_view bytes) : s_(bytes) {}
    bool done() const { return i_ >= s_.size(); }
    std::uint8_t byte() { return i_ < s_.size() ? static_cast<std::uint8_t>(s_[i_++]) : 0; }
    std::uint64_t word() {
        std::uint64_t v = 0;
        for (int k = 0; k < 8; ++k) v = v << 8 | byte();
        return v;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// Every key of `v`, at any depth, in document order.
inline void collect_names(const boost::json::value& v, std::vector<std::string>& out) {
    if (v.is_object()) {
        for (const auto& kv : v.get_object()) {
            out.emplace_back(kv.key());
            collect_names(kv.value(), out);
        }
    } else if (v.is_array()) {
        for (const auto& item : v.get_array()) collect_names(item, out);
    }
}

// What a script makes keys and strings from: the document's own names, then
// the target's.
struct Words {
    const std::vector<std::string>& pool;
    std::span<const std::string_view> names;
    std::span<const std::string_view> strings;
};

inline std::string name(Script& s, const Words& w) {
    const std::uint8_t b = s.byte();
    if (b < 0x80 && !w.pool.empty()) return w.pool[b % w.pool.size()];
    return std::string(w.names[b % w.names.size()]);
}

inline boost::json::value make_value(Script& s, const Words& w, int depth = 0) {
    switch (s.byte() % 9) {
        case 0: return static_cast<std::int64_t>(s.word());
        case 1: return UINT64_MAX - s.byte();
        case 2: {
            const std::uint64_t bits = s.word();
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return d;
        }
        case 3: return boost::json::string(w.strings[s.byte() % w.strings.size()]);
        case 4: return (s.byte() & 1) != 0;
        case 5: {
            boost::json::array a;
            const int n = depth > 3 ? 0 : s.byte() % 4;
            for (int k = 0; k < n; ++k) a.push_back(make_value(s, w, depth + 1));
            return a;
        }
        case 6: {
            boost::json::object o;
            const int n = depth > 3 ? 0 : s.byte() % 4;
            for (int k = 0; k < n; ++k) o[name(s, w)] = make_value(s, w, depth + 1);
            return o;
        }
        case 7: return nullptr;
        default: return boost::json::string("text");
    }
}

}  // namespace strell_fuzz
