/*
 * Turns a parsed Node tree into typed C++ values and writes such values back out, both through
 * Codec<T>, which the compiler picks from the type. Codecs call one another for nested parts, so a
 * record holding vectors of records needs no extra code. A refused node throws ReadFail, which
 * climbs through the enclosing codecs, gains a place from a located one if it has none, and
 * becomes a ReadError in detail::read_node. When writing, the codecs drive one shared Writer. The
 * member and kind tables serve both directions, so their names and order fix the format.
 */
#pragma once
// Typed records read from and written to JSON by one set of rules.
//
// A record declares its members once, in declared order:
//
//   template <> struct json::Record<Identity> {
//       static constexpr std::string_view name = "Identity";
//       static constexpr auto members = std::make_tuple(
//           json::req("device_id", &Identity::device_id),
//           json::opt("org_id", &Identity::org_id).omit_none(),
//           json::def("port", &Identity::port, +[] { return std::uint16_t{8100}; }));
//   };
//
// req: absent is an error. opt (a std::optional member): absent or null is
// none; written as null unless omit_none(). def: absent reads the default
// (value-initialised unless given), null is a type error. A record may also
// set `static constexpr bool deny_unknown = true;` (unknown members refused)
// and `static std::optional<std::string> check(const T&)` (its own checks,
// run after the members are read).
//
// Records that come in kinds are std::variant types with one of the traits
// Tagged (by member `kind`), Untagged (first alternative that reads) or
// External (a string for a kind without data, else a one-member object).
// Plain enums of names use Names.
//
// Readers work on JSON text (errors carry " at line L column C") or on an
// in-memory boost::json::value (errors carry no place).

#include <array>
#include <boost/json/value.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/node.hpp"
#include "core/json/write.hpp"
#include "core/base/result.hpp"

namespace strell_core::json {

// Declared without a definition: for a type with no specialisation, the concepts below come out
// false instead of stopping the build.
template <class T> struct Record;    // specialise: name, members
template <class V> struct Tagged;    // specialise: name, kinds
template <class V> struct Untagged;  // specialise: name
template <class V> struct External;  // specialise: name, kinds
template <class E> struct Names;     // specialise: name, names (enum values 0..n-1 in order)

// An object whose members keep the order they came in (a repeated name
// keeps its first place and its last value).
template <class V>
struct OrderedMap {
    // Lookups scan from the front, so their cost grows with the number of entries.
    std::vector<std::pair<std::string, V>> entries;

    // The pointer leads into `entries`, so a set that adds a name, or an erase, can leave it
    // dangling. Null means the name is absent.
    V* find(std::string_view key) {
        for (auto& e : entries)
            if (e.first == key) return &e.second;
        return nullptr;
    }
    const V* find(std::string_view key) const {
        for (const auto& e : entries)
            if (e.first == key) return &e.second;
        return nullptr;
    }
    // Setting a=1, b=2 and then a=3 leaves a=3, b=2: a known name is overwritten in place and only
    // a new one goes to the end.
    void set(std::string key, V value) {
        if (V* v = find(key)) *v = std::move(value);
        else entries.emplace_back(std::move(key), std::move(value));
    }
    // Names stay unique as long as entries come in through set, so removing the first match is
    // enough. The entries after it keep their order.
    bool erase(std::string_view key) {
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (it->first == key) { entries.erase(it); return true; }
        return false;
    }
    bool empty() const { return entries.empty(); }
    std::size_t size() const { return entries.size(); }
    // Compares entries in sequence, so the same members in a different order make two maps
    // unequal.
    friend bool operator==(const OrderedMap&, const OrderedMap&) = default;
};

// Decides what happens to an absent member: Required fails, the other two go to fill_absent. In
// the array form, Optional members also need array_may_omit before they can be left off.
enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <class C, class F>
struct MemberRule {
    std::string_view name;
    F C::*ptr;
    Presence presence;
    // Null means that an absent member becomes F{}.
    F (*make_default)() = nullptr;
    bool (*skip)(const F&) = nullptr;  // true: the member is not written
    bool array_may_omit = false;        // may be left off at the end of the array form

    // Returns a changed copy, so that calls chain inside a constexpr table. There is one skip
    // slot, so a later omit_ call replaces an earlier one.
    constexpr MemberRule omit_none() const {
        MemberRule m = *this;
        // The unary plus turns the captureless lambda into the plain function pointer that `skip`
        // holds. The body is compiled only where omit_none is called, so F needs has_value() only
        // there.
        m.skip = +[](const F& f) { return !f.has_value(); };
        return m;
    }
    constexpr MemberRule omit_if(bool (*pred)(const F&)) const {
        MemberRule m = *this;
        m.skip = pred;
        return m;
    }
    constexpr MemberRule omit_empty() const {
        MemberRule m = *this;
        m.skip = +[](const F& f) { return f.empty(); };
        return m;
    }
    constexpr MemberRule omit_false() const {
        MemberRule m = *this;
        m.skip = +[](const F& f) { return !f; };
        return m;
    }
    // Lets even a Required member be missing at the end of the array form, where fill_absent then
    // sets it. The object form ignores this flag.
    constexpr MemberRule array_optional() const {
        MemberRule m = *this;
        m.array_may_omit = true;
        return m;
    }
};

template <class C, class F>
constexpr MemberRule<C, F> req(std::string_view name, F C::*ptr) {
    return {name, ptr, Presence::Required};
}
// Absence becomes none through F{} in fill_absent, and null becomes none through the optional's
// own codec. An array that stops before this member is refused unless array_optional() was called.
template <class C, class F>
constexpr MemberRule<C, F> opt(std::string_view name, F C::*ptr) {
    return {name, ptr, Presence::Optional};
}
template <class C, class F>
constexpr MemberRule<C, F> def(std::string_view name, F C::*ptr, F (*make)() = nullptr) {
    // The nullptr leaves `skip` unset, so a value equal to its default is still written.
    return {name, ptr, Presence::Defaulted, make, nullptr, true};
}

namespace detail {

// Thrown inside a reading and caught at its top; never leaves this module.
struct ReadFail {
    std::string message;
    std::optional<std::uint32_t> offset;
};

// A node being read and whether its offsets mean anything (JSON text) or not
// (in-memory values, and members set aside while choosing a kind).
struct Src {
    // Held by reference, so the node tree must outlive the read.
    const Node& node;
    bool located;
};

[[noreturn]] void fail(std::string message);
[[noreturn]] void fail_at(std::string message, const Src& s, std::uint32_t offset);
// Wrong JSON type: the place is after a scalar, or before an array or object.
[[noreturn]] void invalid_type(const Src& s, std::string_view expected);
[[noreturn]] void invalid_value(const Src& s, std::string_view expected);
std::string describe(const Node& n);
std::string expected_list(std::span<const std::string_view> names);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> kinds);
// Gives an error from within `child` that has no place yet the place where
// the enclosing object or list noticed it.
void place_after(ReadFail& f, const Src& parent, const Node& child);
// Looks a kind name up; refuses with "unknown variant" placed after the name.
std::size_t kind_index(const Src& name_src, std::span<const std::string_view> kinds);

template <class T>
concept HasRecord = requires { Record<T>::name; Record<T>::members; };
// A type should satisfy just one of these trait concepts. With two, two Codec specialisations
// match equally well and the build stops as ambiguous.
template <class V>
concept HasTagged = requires { Tagged<V>::kinds; };
template <class V>
concept HasUntagged = requires { Untagged<V>::name; };
template <class V>
concept HasExternal = requires { External<V>::kinds; };
template <class E>
concept HasNames = requires { Names<E>::names; };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

}  // namespace detail

// No general definition, so using a type without a codec stops the build rather than failing at
// run time.
template <class T>
struct Codec;

// ---- scalars ----

template <>
struct Codec<std::string> {
    static std::string read(const detail::Src& s) {
        if (s.node.kind != Node::Kind::String) detail::invalid_type(s, "a string");
        return s.node.string;
    }
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
    static bool read(const detail::Src& s) {
        if (s.node.kind != Node::Kind::Bool) detail::invalid_type(s, "a boolean");
        return s.node.boolean;
    }
    static void write(Writer& w, bool v) { w.boolean(v); }
};

namespace detail {
// Matches exact types: reading an int8_t, or a long long where int64_t is long, stops the build.
// The assertion depends on I, so it fires only when that last branch is chosen.
template <class I>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
    else static_assert(sizeof(I) == 0, "unsupported integer width");
}
}  // namespace detail

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
    static I read(const detail::Src& s) {
        constexpr auto name = detail::int_name<I>();
        const Node& n = s.node;
        // Non-negative input can break only the upper limit. For u16, 65535 passes, while 70000
        // gives "invalid value: integer `70000`, expected u16".
        if (n.kind == Node::Kind::UInt) {
            if (n.uint > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) detail::invalid_value(s, name);
            return static_cast<I>(n.uint);
        }
        // Int nodes are taken to hold negative numbers: an unsigned target refuses them outright
        // and a signed one checks only its minimum. For i32, -2147483648 passes and -2147483649
        // fails.
        if (n.kind == Node::Kind::Int) {
            if constexpr (std::is_unsigned_v<I>) {
                detail::invalid_value(s, name);
            } else {
                if (n.sint < static_cast<std::int64_t>(std::numeric_limits<I>::min())) detail::invalid_value(s, name);
                return static_cast<I>(n.sint);
            }
        }
        detail::invalid_type(s, name);
    }
    // The cast settles which Writer overload is called. A bare uint16_t would convert equally well
    // to the two 64-bit versions and to double, which is ambiguous.
    static void write(Writer& w, I v) {
        if constexpr (std::is_unsigned_v<I>) w.number(static_cast<std::uint64_t>(v));
        else w.number(static_cast<std::int64_t>(v));
    }
};

template <>
struct Codec<double> {
    // Integers are accepted too, so 5 reads as 5.0. Beyond 2^53, neighbouring integers can
    // collapse into the same double.
    static double read(const detail::Src& s) {
        switch (s.node.kind) {
            case Node::Kind::UInt: return static_cast<double>(s.node.uint);
            case Node::Kind::Int: return static_cast<double>(s.node.sint);
            case Node::Kind::Double: return s.node.real;
            default: detail::invalid_type(s, "f64");
        }
    }
    static void write(Writer& w, double v) { w.number(v); }
};

template <>
struct Codec<float> {
    static float read(const detail::Src& s) {
        switch (s.node.kind) {
            case Node::Kind::UInt: return static_cast<float>(s.node.uint);
            case Node::Kind::Int: return static_cast<float>(s.node.sint);
            case Node::Kind::Double: return static_cast<float>(s.node.real);
            default: detail::invalid_type(s, "f32");
        }
    }
    // Written at float precision, so 0.1f comes out as 0.1 and not with the longer digits of its
    // double value.
    static void write(Writer& w, float v) { w.number_f32(v); }
};

// A free JSON value, taken unchanged.
template <>
struct Codec<boost::json::value> {
    static boost::json::value read(const detail::Src& s) { return to_value(s.node); }
    static void write(Writer& w, const boost::json::value& v) { w.value(v); }
};

template <class T>
struct Codec<std::optional<T>> {
    static std::optional<T> read(const detail::Src& s) {
        // Null is caught before T sees it, so an optional free JSON value reads null as none
        // rather than as a held null.
        if (s.node.is_null()) return std::nullopt;
        return Codec<T>::read(s);
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) Codec<T>::write(w, *v);
        else w.null();
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static std::vector<T> read(const detail::Src& s) {
        if (s.node.kind != Node::Kind::Array) detail::invalid_type(s, "a sequence");
        std::vector<T> out;
        out.reserve(s.node.items.size());
        for (const Node& item : s.node.items) {
            // Catching by reference lets place_after amend the exception in flight, and the bare
            // throw passes that same object on. An error without a place, such as an untagged
            // mismatch, gets this item's `end_ws`.
            try {
                out.push_back(Codec<T>::read(detail::Src{item, s.located}));
            } catch (detail::ReadFail& f) {
                detail::place_after(f, s, item);
                throw;
            }
        }
        return out;
    }
    static void write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& item : v) Codec<T>::write(w, item);
        w.end_array();
    }
};

namespace detail {
// Hands members to `put` in input order and doesn't look for repeated names; what a repeat means
// is up to the caller.
template <class V, class Put>
void read_map(const Src& s, Put&& put) {
    if (s.node.kind != Node::Kind::Object) invalid_type(s, "a map");
    for (const Member& m : s.node.members) {
        try {
            put(m.key, Codec<V>::read(Src{m.value, s.located}));
        } catch (ReadFail& f) {
            place_after(f, s, m.value);
            throw;
        }
    }
}
}  // namespace detail

template <class V>
struct Codec<OrderedMap<V>> {
    static OrderedMap<V> read(const detail::Src& s) {
        OrderedMap<V> out;
        // set scans the entries already held for each member, so reading a large object takes time
        // that grows with the square of its size.
        detail::read_map<V>(s, [&](const std::string& k, V v) { out.set(k, std::move(v)); });
        return out;
    }
    static void write(Writer& w, const OrderedMap<V>& m) {
        w.begin_object();
        for (const auto& [k, v] : m.entries) {
            w.key(k);
            Codec<V>::write(w, v);
        }
        w.end_object();
    }
};

// Sorted by name when written.
template <class V>
struct Codec<std::map<std::string, V>> {
    static std::map<std::string, V> read(const detail::Src& s) {
        std::map<std::string, V> out;
        // Unlike insert, this lets the last of several repeated names win, in line with the
        // OrderedMap codec.
        detail::read_map<V>(s, [&](const std::string& k, V v) { out.insert_or_assign(k, std::move(v)); });
        return out;
    }
    static void write(Writer& w, const std::map<std::string, V>& m) {
        w.begin_object();
        for (const auto& [k, v] : m) {
            w.key(k);
            Codec<V>::write(w, v);
        }
        w.end_object();
    }
};

// ---- records ----

namespace detail {

// Calls `fn` with the index and rule of each member in declared order, which the comma fold
// guarantees. The readers use that index to address `seen` and the array items.
template <class T, class Fn>
constexpr void for_each_member(Fn&& fn) {
    std::apply([&](const auto&... m) {
        std::size_t i = 0;
        (fn(i++, m), ...);
    }, Record<T>::members);
}

template <class T>
constexpr std::size_t member_count() {
    return std::tuple_size_v<std::decay_t<decltype(Record<T>::members)>>;
}

template <class T>
std::vector<std::string_view> member_names() {
    std::vector<std::string_view> names;
    for_each_member<T>([&](std::size_t, const auto& m) { names.push_back(m.name); });
    return names;
}

template <class T>
constexpr bool deny_unknown() {
    // Asks whether the record has the flag at all, so a record that leaves it out accepts unknown
    // members.
    if constexpr (requires { Record<T>::deny_unknown; }) return Record<T>::deny_unknown;
    else return false;
}

// Both record readers call this last, so check sees a value with its members filled in. The text
// it returns becomes the whole message, placed at the record's end.
template <class T>
void run_check(const T& value, const Src& s) {
    if constexpr (requires { Record<T>::check(value); }) {
        if (auto problem = Record<T>::check(value)) fail_at(std::move(*problem), s, s.node.end);
    }
}

template <class T, class M>
void fill_absent(T& out, const M& m) {
    using F = std::remove_cvref_t<decltype(out.*(m.ptr))>;
    if (m.make_default) out.*(m.ptr) = m.make_default();
    else out.*(m.ptr) = F{};
}

// Reads a record from an object's members; members named `skip` (the tag of
// a record chosen by kind) are passed over.
template <class T>
T read_object(const Src& s, std::string_view skip = {}) {
    // Works in two passes: the first takes the input's members as they arrive and marks them in
    // `seen`, the second settles the declared members that never came. T must be
    // default-constructible, as members are assigned into `out`.
    constexpr std::size_t n = member_count<T>();
    std::array<bool, n> seen{};
    T out{};
    for (const Member& mem : s.node.members) {
        // Must come before the name lookup: otherwise a kind that denies unknown members would
        // refuse its own tag.
        if (!skip.empty() && mem.key == skip) continue;
        bool known = false;
        for_each_member<T>([&](std::size_t i, const auto& m) {
            // The fold over the members can't stop early, so `known` makes the calls after a match
            // do nothing.
            if (known || m.name != mem.key) return;
            known = true;
            // Tested before the value is read, so a repeated name is reported even when its second
            // value is also wrong.
            if (seen[i]) fail_at("duplicate field `" + mem.key + "`", s, mem.key_end_ws);
            seen[i] = true;
            using F = std::remove_cvref_t<decltype(out.*(m.ptr))>;
            try {
                out.*(m.ptr) = Codec<F>::read(Src{mem.value, s.located});
            } catch (ReadFail& f) {
                place_after(f, s, mem.value);
                throw;
            }
        });
        // Unless the record denies them, unknown members are passed over with their values unread.
        if (!known && deny_unknown<T>()) {
            auto names = member_names<T>();
            std::string text = "unknown field `" + mem.key + "`, ";
            text += names.empty() ? "there are no fields" : "expected " + expected_list(names);
            fail_at(std::move(text), s, mem.key_end_ws);
        }
    }
    // Goes in declared order, so the first declared of several missing members is the one
    // reported. For the Identity record described at the top, {} gives "missing field
    // `device_id`".
    for_each_member<T>([&](std::size_t i, const auto& m) {
        if (seen[i]) return;
        if (m.presence == Presence::Required) fail_at("missing field `" + std::string(m.name) + "`", s, s.node.end);
        fill_absent(out, m);
    });
    run_check(out, s);
    return out;
}

// Reads members by position. `items` comes apart from `s` because a tagged record passes its list
// without the leading kind.
template <class T>
T read_array_form(const Src& s, const std::vector<Node>& items) {
    constexpr std::size_t n = member_count<T>();
    T out{};
    for_each_member<T>([&](std::size_t i, const auto& m) {
        using F = std::remove_cvref_t<decltype(out.*(m.ptr))>;
        if (i < items.size()) {
            try {
                out.*(m.ptr) = Codec<F>::read(Src{items[i], s.located});
            } catch (ReadFail& f) {
                place_after(f, s, items[i]);
                throw;
            }
            return;
        }
        // With the Identity record, ["d1", null] leaves port off and it becomes 8100. ["d1"] stops
        // at index 1, since org_id is neither Defaulted nor array_optional: "invalid length 1,
        // expected struct Identity with 3 elements".
        if (m.presence == Presence::Defaulted || m.array_may_omit) {
            fill_absent(out, m);
            return;
        }
        fail_at("invalid length " + std::to_string(i) + ", expected struct " + std::string(Record<T>::name) +
                    " with " + std::to_string(n) + (n == 1 ? " element" : " elements"),
                s, s.node.end);
    });
    // Checked after the members, so a bad early item is reported before surplus ones. In text, the
    // place is one past the start of the first surplus item. In memory, four items for three
    // members give "invalid length 4, expected fewer elements in array".
    if (items.size() > n) {
        if (s.located) fail_at("trailing characters", s, items[n].start + 1);
        fail("invalid length " + std::to_string(items.size()) + ", expected fewer elements in array");
    }
    run_check(out, s);
    return out;
}

// Writes no braces, so that the tagged codec can put `kind` into the same object first.
template <class T>
void write_members(Writer& w, const T& v) {
    for_each_member<T>([&](std::size_t, const auto& m) {
        const auto& f = v.*(m.ptr);
        // Tested before key(), because a key once written must be followed by a value.
        if (m.skip && m.skip(f)) return;
        w.key(m.name);
        Codec<std::remove_cvref_t<decltype(f)>>::write(w, f);
    });
}

}  // namespace detail

template <class T>
    requires detail::HasRecord<T>
struct Codec<T> {
    // Objects are matched by name and arrays by position. Both forms are read, but write produces
    // only the object.
    static T read(const detail::Src& s) {
        if (s.node.kind == Node::Kind::Object) return detail::read_object<T>(s);
        if (s.node.kind == Node::Kind::Array) return detail::read_array_form<T>(s, s.node.items);
        detail::invalid_type(s, "struct " + std::string(Record<T>::name));
    }
    static void write(Writer& w, const T& v) {
        w.begin_object();
        detail::write_members(w, v);
        w.end_object();
    }
};

// ---- records that come in kinds ----

namespace detail {

template <class V, std::size_t I = 0>
V read_alternative(std::size_t index, const Src& s, std::string_view skip, const std::vector<Node>* array_rest) {
    if constexpr (I < std::variant_size_v<V>) {
        if (index == I) {
            using A = std::variant_alternative_t<I, V>;
            if (array_rest) return V(std::in_place_index<I>, read_array_form<A>(s, *array_rest));
            return V(std::in_place_index<I>, read_object<A>(s, skip));
        }
        return read_alternative<V, I + 1>(index, s, skip, array_rest);
    } else {
        // Ends the recursion; reached only when the kind table has more names than the variant has
        // alternatives.
        fail("no such kind");
    }
}

// A type without a Record counts as carrying data, so even an empty struct needs a Record with no
// members to be written as a bare name.
template <class A>
constexpr bool is_unit_kind() {
    if constexpr (HasRecord<A>) return member_count<A>() == 0;
    else return false;
}

}  // namespace detail

template <class V>
    requires detail::HasTagged<V>
struct Codec<V> {
    using Tr = Tagged<V>;

    // Errors from inside the chosen kind come out without an offset. An enclosing located record,
    // list or map then gives them the `end_ws` of this whole value; at the top level they stay
    // without a place.
    static V read(const detail::Src& s) {
        const Node& n = s.node;
        std::span<const std::string_view> kinds(Tr::kinds);
        if (n.kind == Node::Kind::Object) {
            // Goes through all the members before reading the record, so the tag may stand
            // anywhere in the object and a second one is noticed.
            std::optional<std::size_t> index;
            for (const Member& m : n.members) {
                if (m.key != "kind") continue;
                if (index) detail::fail_at("duplicate field `kind`", s, m.key_end_ws);
                index = kind_of(detail::Src{m.value, s.located}, kinds);
            }
            if (!index) detail::fail_at("missing field `kind`", s, n.end);
            // The members were set aside: the chosen kind reads them without places.
            return detail::read_alternative<V>(*index, detail::Src{n, false}, "kind", nullptr);
        }
        if (n.kind == Node::Kind::Array) {
            if (n.items.empty()) detail::fail_at("missing field `kind`", s, n.end);
            std::size_t index;
            try {
                index = kind_of(detail::Src{n.items[0], s.located}, kinds);
            } catch (detail::ReadFail& f) {
                detail::place_after(f, s, n.items[0]);
                throw;
            }
            // ["a", 1, 2] leaves [1, 2], so positions and length are counted against the chosen
            // kind's own members. It is a copy because read_array_form takes a whole vector.
            std::vector<Node> rest(n.items.begin() + 1, n.items.end());
            return detail::read_alternative<V>(index, detail::Src{n, false}, {}, &rest);
        }
        detail::invalid_type(s, "internally tagged enum " + std::string(Tr::name));
    }

    // `kinds` must name the alternatives in variant order, as index() picks the name. An
    // alternative must not declare a member called `kind` itself: it would be written a second
    // time, and read refuses the repeat.
    static void write(Writer& w, const V& v) {
        w.begin_object();
        w.key("kind");
        w.string(Tr::kinds[v.index()]);
        std::visit([&](const auto& alt) { detail::write_members(w, alt); }, v);
        w.end_object();
    }

private:
    static std::size_t kind_of(const detail::Src& s, std::span<const std::string_view> kinds) {
        if (s.node.kind != Node::Kind::String) detail::invalid_type(s, "variant identifier");
        return detail::kind_index(s, kinds);
    }
};

template <class V>
    requires detail::HasUntagged<V>
struct Codec<V> {
    // The first alternative that reads wins, so strict ones belong before lenient ones. With
    // double ahead of uint64_t, 5 becomes a double. A record whose members may all be absent, and
    // which allows unknown ones, accepts an object of unrelated names and hides the records after
    // it.
    static V read(const detail::Src& s) {
        std::optional<V> out;
        try_each(s, out, std::make_index_sequence<std::variant_size_v<V>>{});
        // The reasons the alternatives gave are dropped, and no place is set; an enclosing located
        // value adds one.
        if (!out) detail::fail("data did not match any variant of untagged enum " + std::string(Untagged<V>::name));
        return std::move(*out);
    }
    // Leaves no mark of which alternative was held, so a later read may settle on an earlier one
    // that also fits.
    static void write(Writer& w, const V& v) {
        std::visit([&](const auto& alt) { Codec<std::remove_cvref_t<decltype(alt)>>::write(w, alt); }, v);
    }

private:
    template <std::size_t... I>
    static void try_each(const detail::Src& s, std::optional<V>& out, std::index_sequence<I...>) {
        (try_one<I>(s, out), ...);
    }
    template <std::size_t I>
    static void try_one(const detail::Src& s, std::optional<V>& out) {
        // The fold calls this for each alternative in turn; after a success the remaining calls
        // return here.
        if (out) return;
        // Only ReadFail counts as a mismatch. Other exceptions, such as std::bad_alloc, go on up.
        try {
            out.emplace(std::in_place_index<I>, Codec<std::variant_alternative_t<I, V>>::read(detail::Src{s.node, false}));
        } catch (detail::ReadFail&) {
        }
    }
};

template <class V>
    requires detail::HasExternal<V>
struct Codec<V> {
    using Tr = External<V>;

    // A bare string is enough for a kind without data. The one-member object works for both sorts,
    // so for a kind `a` without members, "a" and {"a": null} read the same.
    static V read(const detail::Src& s) {
        const Node& n = s.node;
        std::span<const std::string_view> kinds(Tr::kinds);
        if (n.kind == Node::Kind::String) {
            std::size_t index = detail::kind_index(s, kinds);
            return unit_or_fail(index, s);
        }
        if (n.kind == Node::Kind::Object && n.members.size() == 1) {
            const Member& m = n.members[0];
            // A key is not a Node, so placed_key wraps it in one; an unknown name is then placed
            // after the key rather than after the value.
            std::size_t index = detail::kind_index(detail::Src{placed_key(m), s.located}, kinds);
            try {
                return with_data(index, detail::Src{m.value, s.located});
            } catch (detail::ReadFail& f) {
                detail::place_after(f, s, m.value);
                throw;
            }
        }
        // In text, an object with several members is placed after its first value, while an empty
        // object or another type is placed one past its start. In memory there is no place to
        // give, so the messages name the shape wanted.
        if (s.located) {
            std::uint32_t at = n.kind == Node::Kind::Object && !n.members.empty() ? n.members[0].value.end_ws
                                                                                  : n.start + 1;
            detail::fail_at("expected value", s, at);
        }
        if (n.kind == Node::Kind::Object) detail::invalid_value(s, "map with a single key");
        detail::invalid_type(s, "string or map");
    }

    static void write(Writer& w, const V& v) {
        std::visit([&](const auto& alt) {
            using A = std::remove_cvref_t<decltype(alt)>;
            // Decided at compile time by the same test that unit_or_fail and with_data use, so
            // what is written here is a form that read accepts.
            if constexpr (detail::is_unit_kind<A>()) {
                w.string(Tr::kinds[v.index()]);
            } else {
                w.begin_object();
                w.key(Tr::kinds[v.index()]);
                Codec<A>::write(w, alt);
                w.end_object();
            }
        }, v);
    }

private:
    static Node placed_key(const Member& m) {
        Node k;
        k.kind = Node::Kind::String;
        k.string = m.key;
        // The end offsets are enough, since kind_index places its error by `end`.
        k.end = k.end_ws = m.key_end_ws;
        return k;
    }
    template <std::size_t I = 0>
    static V unit_or_fail(std::size_t index, const detail::Src& s) {
        if constexpr (I < std::variant_size_v<V>) {
            if (index == I) {
                using A = std::variant_alternative_t<I, V>;
                // A name alone can't stand for a kind that needs data, even if its members could
                // all be absent; that is a type error.
                if constexpr (detail::is_unit_kind<A>()) return V(std::in_place_index<I>);
                else detail::invalid_type(s, "struct variant " + std::string(Tr::name) + "::" + std::string(Tr::kinds[I]));
            }
            return unit_or_fail<I + 1>(index, s);
        } else {
            detail::fail("no such kind");
        }
    }
    template <std::size_t I = 0>
    static V with_data(std::size_t index, const detail::Src& s) {
        if constexpr (I < std::variant_size_v<V>) {
            if (index == I) {
                using A = std::variant_alternative_t<I, V>;
                if constexpr (detail::is_unit_kind<A>()) {
                    // Only null is taken as the data here, so {"a": {}} is refused for a kind
                    // without members.
                    if (!s.node.is_null()) detail::invalid_type(s, "unit variant");
                    return V(std::in_place_index<I>);
                } else {
                    return V(std::in_place_index<I>, Codec<A>::read(s));
                }
            }
            return with_data<I + 1>(index, s);
        } else {
            detail::fail("no such kind");
        }
    }
};

// A plain enum of names, written as a string.
template <class E>
    requires detail::HasNames<E>
struct Codec<E> {
    static E read(const detail::Src& s) {
        std::span<const std::string_view> names(Names<E>::names);
        // The position in `names` becomes the enum value, so reordering the one without the other
        // changes what a name reads as.
        if (s.node.kind == Node::Kind::String) return static_cast<E>(detail::kind_index(s, names));
        if (s.located) detail::fail_at("expected value", s, s.node.start + 1);
        if (s.node.kind == Node::Kind::Object) detail::invalid_value(s, "map with a single key");
        detail::invalid_type(s, "string or map");
    }
    static void write(Writer& w, E v) { w.string(Names<E>::names[static_cast<std::size_t>(v)]); }
};

// Uses the same table as the codec, so text built with it agrees with the JSON. `v` must be one of
// the named values, as the index is not checked.
template <class E>
    requires detail::HasNames<E>
constexpr std::string_view name_of(E v) {
    return Names<E>::names[static_cast<std::size_t>(v)];
}

// ---- entry points ----

namespace detail {
// ReadFail stops here and becomes a returned error; other exceptions pass through. A null `lines`
// makes the whole source unlocated, so the error has a message but no place.
template <class T>
Expected<T, ReadError> read_node(const Node& n, const LineTable* lines) {
    try {
        return Codec<T>::read(Src{n, lines != nullptr});
    } catch (ReadFail& f) {
        ReadError e{std::move(f.message), std::nullopt};
        if (lines && f.offset) e.place = lines->at(*f.offset);
        return unexpected(std::move(e));
    }
}
}  // namespace detail

// Reads JSON text strictly as T.
template <class T>
Expected<T, ReadError> read_text(std::string_view text) {
    // `doc` owns both the nodes and the line table, so it has to live until the read returns. A
    // parse error is passed on before a codec runs.
    auto doc = parse_document(text);
    if (!doc) return unexpected(std::move(doc).error());
    return detail::read_node<T>(doc->root, &doc->lines);
}

// Reads an in-memory value as T (errors carry no place).
template <class T>
Expected<T, ReadError> read_value(const boost::json::value& v) {
    // The temporary Node lives until the call has returned, which is as long as the codecs refer
    // to it.
    return detail::read_node<T>(from_value(v), nullptr);
}

template <class T>
Expected<T, ReadError> read_node(const Node& n) {
    return detail::read_node<T>(n, nullptr);
}

// Goes into the caller's Writer, so a value can be put inside a larger document, for example after
// a key.
template <class T>
void write(Writer& w, const T& v) {
    Codec<T>::write(w, v);
}

template <class T>
std::string write_compact(const T& v) {
    Writer w(false);
    Codec<T>::write(w, v);
    return w.take();
}

template <class T>
std::string write_pretty(const T& v) {
    Writer w(true);
    Codec<T>::write(w, v);
    return w.take();
}

// Goes through text, so the result holds what a reader of the written JSON would see: omitted
// members are gone and a NaN double is null. Text that doesn't parse gives a null value instead of
// an error.
template <class T>
boost::json::value to_json_value(const T& v) {
    auto parsed = parse_value(write_compact(v));
    return parsed ? std::move(*parsed) : boost::json::value();
}

}  // namespace strell_core::json
