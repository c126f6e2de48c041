/*
 * Turns requests and replies into one line of JSON and back. A kind without data is its bare name,
 * such as "Reload"; one with data is an object whose single member has the kind's name as key.
 * Reading goes from the parsed document to a Tag, which holds the variant's index and its value,
 * and then to the alternative of that index; failures travel as ReadFail exceptions and become a
 * ReadError at the end. The name and shape tables are shared by position with the variants, so all
 * of them must keep the same order.
 */
#include "core/daemon/ipc/messages.hpp"

#include <array>
#include <cstdint>
#include <span>

#include "core/daemon/status/debug.hpp"
#include "core/json/node.hpp"
#include "core/json/record.hpp"
#include "core/json/write.hpp"

namespace strell_core::json {

// The records behind the variants with fields. Their names make the reader's
// messages read "struct variant Request::SetServing".
template <>
struct Record<daemon::ipc::request::SetServing> {
    using T = daemon::ipc::request::SetServing;
    static constexpr std::string_view name = "variant Request::SetServing";
    static constexpr auto members = std::make_tuple(req("pipeline_id", &T::pipeline_id), req("serve", &T::serve));
};

template <>
struct Record<daemon::ipc::request::RemoveModel> {
    using T = daemon::ipc::request::RemoveModel;
    static constexpr std::string_view name = "variant Request::RemoveModel";
    static constexpr auto members = std::make_tuple(req("pipeline_id", &T::pipeline_id));
};

template <>
struct Record<daemon::ipc::request::SetModelSettings> {
    using T = daemon::ipc::request::SetModelSettings;
    static constexpr std::string_view name = "variant Request::SetModelSettings";
    static constexpr auto members =
        std::make_tuple(req("pipeline_id", &T::pipeline_id), req("settings", &T::settings));
};

template <>
struct Record<daemon::ipc::request::LoadModel> {
    using T = daemon::ipc::request::LoadModel;
    static constexpr std::string_view name = "variant Request::LoadModel";
    static constexpr auto members = std::make_tuple(req("pipeline_id", &T::pipeline_id));
};

}  // namespace strell_core::json

namespace strell_core::daemon::ipc {

namespace {

using json::Member;
using json::Node;
using json::detail::ReadFail;
using json::detail::Src;

// What a kind carries: nothing, an object of named fields, or one bare value.
enum class Shape : std::uint8_t { Unit, Fields, Value };

// Indexed by the variant's index(), so a name's place decides which type it is read as and written
// from: "SetServing" stands at 5, and so must its alternative in Request.
constexpr std::array<std::string_view, 13> kRequestNames{
    "Status",           "UpdateNow",      "UpdateApply", "Reload",     "Shutdown",   "SetServing", "RemoveModel",
    "SetModelSettings", "ConnectChanged", "LoadModel",   "ShowWindow", "AppChanges", "Ping"};
constexpr std::array<Shape, 13> kRequestShapes{Shape::Unit,   Shape::Unit,   Shape::Unit,   Shape::Unit,
                                               Shape::Unit,   Shape::Fields, Shape::Fields, Shape::Fields,
                                               Shape::Unit,   Shape::Fields, Shape::Unit,   Shape::Value,
                                               Shape::Unit};
// Compares the counts only; the order has to be kept by hand, in the shapes too.
static_assert(kRequestNames.size() == std::variant_size_v<Request>);

constexpr std::array<std::string_view, 4> kReplyNames{"Status", "Ok", "Err", "Done"};
constexpr std::array<Shape, 4> kReplyShapes{Shape::Value, Shape::Unit, Shape::Value, Shape::Value};
static_assert(kReplyNames.size() == std::variant_size_v<Reply>);

// Which variant a message names, and the value that came with the name (none
// for the bare-string form).
struct Tag {
    std::size_t index;
    const Node* value;
};

// Dresses a member's key up as a string node, so that kind_index looks up a key the same way as a
// bare string. Both end positions come from the key's key_end_ws.
Node key_node(const Member& m) {
    Node k;
    k.kind = Node::Kind::String;
    k.string = m.key;
    k.end = k.end_ws = m.key_end_ws;
    return k;
}

// Accepts both forms: "Ping" gives index 12 and no value, {"LoadModel":{...}} gives index 9 and a
// pointer to the inner object. That pointer leads into the parsed document, which must outlive the
// Tag.
Tag read_tag(const Src& s, std::span<const std::string_view> names, std::span<const Shape> shapes) {
    const Node& n = s.node;
    if (n.kind == Node::Kind::String) {
        const std::size_t index = json::detail::kind_index(s, names);
        switch (shapes[index]) {
            case Shape::Unit: return {index, nullptr};
            // A bare name is enough only for a unit kind. Refusing it here for the others is what
            // lets read_alternative dereference the value without a test.
            case Shape::Fields:
                json::detail::fail_at("invalid type: unit variant, expected struct variant", s, n.end);
            case Shape::Value:
                json::detail::fail_at("invalid type: unit variant, expected newtype variant", s, n.end);
        }
    }
    if (n.kind == Node::Kind::Object) {
        // Must come before front(), which an empty object doesn't have.
        if (n.members.empty()) json::detail::fail_at("expected value", s, n.end);
        const Member& m = n.members.front();
        const Node key = key_node(m);
        return {json::detail::kind_index(Src{key, s.located}, names), &m.value};
    }
    json::detail::fail_at("expected value", s, n.start + 1);
}

// After the variant's one member the object must close.
void expect_single_member(const Src& s) {
    // Called after the first member has been read, so a fault in that member's name or value is
    // reported ahead of a surplus member.
    if (s.node.members.size() > 1) json::detail::fail_at("expected value", s, s.node.members.front().value.end_ws + 1);
}

void read_unit(const Src& s, const Node* value) {
    // A null is taken as no value, so {"Ping":null} reads the same as "Ping".
    if (value && !value->is_null()) json::detail::invalid_type(Src{*value, s.located}, "unit");
}

template <class T>
T read_payload(const Src& s, const Node& value) {
    try {
        if constexpr (std::is_same_v<T, status::StatusSnapshot>)
            return status::read_status_snapshot_at(Src{value, s.located});
        else
            return json::Codec<T>::read(Src{value, s.located});
    } catch (ReadFail& f) {
        // Adjusts the caught failure in place, relative to the payload; the bare `throw` then
        // passes on that same, changed object.
        json::detail::place_after(f, s, value);
        throw;
    }
}

template <class Variant, std::size_t I = 0>
Variant read_alternative(const Src& s, const Tag& tag, std::span<const Shape> shapes) {
    // Ends the recursion, which turns the index known at run time into a type by trying each
    // alternative in turn. An index taken from a name table of the variant's size finds its match
    // before this.
    if constexpr (I == std::variant_size_v<Variant>) {
        json::detail::fail("no such variant");
    } else {
        if (tag.index != I) return read_alternative<Variant, I + 1>(s, tag, shapes);
        using A = std::variant_alternative_t<I, Variant>;
        // Has to precede the branches below, since a unit kind may come without a value and they
        // all dereference it.
        if (shapes[I] == Shape::Unit) {
            read_unit(s, tag.value);
            return Variant(std::in_place_index<I>);
        }
        if constexpr (std::is_same_v<A, request::AppChanges>) {
            return Variant(std::in_place_index<I>, A{read_payload<std::vector<connect::AppChange>>(s, *tag.value)});
        } else if constexpr (std::is_same_v<A, reply::Status>) {
            return Variant(std::in_place_index<I>, A{read_payload<status::StatusSnapshot>(s, *tag.value)});
        } else if constexpr (std::is_same_v<A, reply::Err> || std::is_same_v<A, reply::Done>) {
            return Variant(std::in_place_index<I>, A{read_payload<std::string>(s, *tag.value)});
        } else if constexpr (json::detail::HasRecord<A>) {
            return Variant(std::in_place_index<I>, read_payload<A>(s, *tag.value));
        } else {
            // Also compiled for the unit kinds, because the shape is a run-time value; those have
            // already returned above.
            json::detail::fail("no such variant");
        }
    }
}

template <class Variant>
Expected<Variant, json::ReadError> read_message(std::string_view line, std::span<const std::string_view> names,
                                                std::span<const Shape> shapes) {
    // Owns the nodes that `tag` points into, so it stays alive until the variant has been built.
    auto doc = json::parse_document(line);
    if (!doc) return unexpected(std::move(doc).error());
    const Src root{doc->root, true};
    try {
        const Tag tag = read_tag(root, names, shapes);
        Variant v = read_alternative<Variant>(root, tag, shapes);
        if (root.node.kind == Node::Kind::Object) expect_single_member(root);
        return v;
    } catch (ReadFail& f) {
        json::ReadError e{std::move(f.message), std::nullopt};
        // Turns a byte offset into a place in the text; a failure without an offset is reported
        // without one.
        if (f.offset) e.place = doc->lines.at(*f.offset);
        return unexpected(std::move(e));
    }
}

void write_unit(std::string_view name, std::string& out) { json::append_quoted(out, name); }

// `write_value` must append exactly one JSON value to the same `out`. With the name Err and a
// quoted text the result is {"Err":"channel closed"}.
template <class F>
void write_wrapped(std::string_view name, std::string& out, F&& write_value) {
    out += '{';
    json::append_quoted(out, name);
    out += ':';
    write_value();
    out += '}';
}

}  // namespace

std::string_view request_name(const Request& request) { return kRequestNames[request.index()]; }
// Told apart by text: only an Err with exactly kNoAnswerFromLoop, which the Ping handler sends
// when its wait fails, counts as unanswered. Any other Err is an answer.
bool loop_answered(const Reply& reply) {
    const auto* refused = std::get_if<reply::Err>(&reply);
    return !refused || refused->text != kNoAnswerFromLoop;
}

std::string_view reply_name(const Reply& reply) { return kReplyNames[reply.index()]; }

// Appends without clearing `out` and adds no line feed; both are up to the caller.
void write_ipc_request(const Request& request, std::string& out) {
    const std::string_view name = request_name(request);
    std::visit(
        [&](const auto& r) {
            using A = std::remove_cvref_t<decltype(r)>;
            // The list itself is the value, {"AppChanges":[...]}, with no inner object naming the
            // field.
            if constexpr (std::is_same_v<A, request::AppChanges>) {
                write_wrapped(name, out, [&] { out += json::write_compact(r.changes); });
            } else if constexpr (json::detail::HasRecord<A>) {
                write_wrapped(name, out, [&] { out += json::write_compact(r); });
            } else {
                // Anything without a Record is written as its name alone, so a new kind with
                // fields needs a Record, or a branch like the one above, to keep them.
                write_unit(name, out);
            }
        },
        request);
}

void write_ipc_reply(const Reply& reply, std::string& out) {
    const std::string_view name = reply_name(reply);
    std::visit(
        [&](const auto& r) {
            using A = std::remove_cvref_t<decltype(r)>;
            // The snapshot is appended straight to `out` by its own writer, the counterpart of the
            // reader chosen in read_payload.
            if constexpr (std::is_same_v<A, reply::Status>) {
                write_wrapped(name, out, [&] { status::write_status_snapshot(r.snapshot, out); });
            } else if constexpr (std::is_same_v<A, reply::Err> || std::is_same_v<A, reply::Done>) {
                write_wrapped(name, out, [&] { json::append_quoted(out, r.text); });
            } else {
                write_unit(name, out);
            }
        },
        reply);
}

Expected<Request, json::ReadError> read_ipc_request(std::string_view line) {
    return read_message<Request>(line, kRequestNames, kRequestShapes);
}

Expected<Reply, json::ReadError> read_ipc_reply(std::string_view line) {
    return read_message<Reply>(line, kReplyNames, kReplyShapes);
}

std::string debug_text(const Reply& reply) {
    return std::visit(
        [](const auto& r) -> std::string {
            using A = std::remove_cvref_t<decltype(r)>;
            if constexpr (std::is_same_v<A, reply::Status>) {
                return "Status(" + status::debug_string(r.snapshot) + ")";
            } else if constexpr (std::is_same_v<A, reply::Err> || std::is_same_v<A, reply::Done>) {
                // Gives a form like Err("channel closed"), which is not the JSON of the pipe and
                // can't be read back by read_ipc_reply.
                std::string out = std::is_same_v<A, reply::Err> ? "Err(" : "Done(";
                status::debug_detail::append_quoted_text(out, r.text);
                return out + ")";
            } else {
                return "Ok";
            }
        },
        reply);
}

}  // namespace strell_core::daemon::ipc
