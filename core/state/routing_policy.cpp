/*
 * Maps a routing policy document, and the record of a refused policy, between JSON and C++
 * structs. The document's Record lists its members and relies on the Records and codecs for its
 * parts, including rules and destinations defined elsewhere. The public functions enter through
 * the json templates, which reach the two Codec specialisations.
 */
#include "core/state/routing_policy.hpp"

#include "core/state/routing_codec.hpp"

namespace state = strell_core::state;
namespace json = strell_core::json;
using json::def;
using json::opt;
using json::req;

namespace {
// Entries stand in the order of PolicySource, because reading casts an index to the enum and
// text_of indexes with the enum value. A new source needs the same position in both.
constexpr std::array<std::string_view, 4> kSourceTexts{"pinned", "selector", "org_default", "other"};
}  // namespace

// Control may add sources: every name but the first three reads as other.
template <> struct json::Codec<state::PolicySource> {
    // "org_default" is entry 2 and becomes OrgDefault; an unlisted "team" takes the fallback index
    // 3 and becomes Other.
    static state::PolicySource read(const detail::Src& s) {
        return static_cast<state::PolicySource>(
            state::codec::read_name(s, kSourceTexts, static_cast<std::size_t>(state::PolicySource::Other)));
    }
    // An unlisted source is written back as "other", not as the text that was read.
    static void write(Writer& w, state::PolicySource v) { w.string(state::text_of(v)); }
};

template <> struct json::Record<state::Refs> {
    static constexpr std::string_view name = "Refs";
    // With def, a missing list reads as empty instead of failing.
    static constexpr auto members =
        std::make_tuple(def("key_ids", &state::Refs::key_ids), def("peer_device_ids", &state::Refs::peer_device_ids));
};

template <> struct json::Record<state::RoutingMeta> {
    static constexpr std::string_view name = "RoutingMeta";
    // Every member may be absent, so a `meta` with no ids is written as {} and stays distinct from
    // a document without `meta`.
    static constexpr auto members = std::make_tuple(
        opt("config_version", &state::RoutingMeta::config_version).omit_none().array_optional(),
        opt("operation_id", &state::RoutingMeta::operation_id).omit_none().array_optional(),
        opt("routing_attempt_id", &state::RoutingMeta::routing_attempt_id).omit_none().array_optional(),
        opt("workflow_attempt_id", &state::RoutingMeta::workflow_attempt_id).omit_none().array_optional());
};

// `rules` stands before `default`; a six-element array is a whole document.
template <> struct json::Record<state::RoutingPolicyDocument> {
    using D = state::RoutingPolicyDocument;
    static constexpr std::string_view name = "RoutingPolicyDocument";
    // The last required member, `default`, is the sixth, which is why six elements suffice:
    // policy_id, policy_source, revision, override, rules, default. Its field is called
    // default_destination since `default` is a C++ keyword.
    static constexpr auto members = std::make_tuple(
        req("policy_id", &D::policy_id), req("policy_source", &D::policy_source), req("revision", &D::revision),
        opt("override", &D::override).array_optional(), def("rules", &D::rules),
        req("default", &D::default_destination), def("default_backups", &D::default_backups).omit_empty(),
        def("refs", &D::refs), opt("meta", &D::meta).omit_none().array_optional());
};

template <> struct json::Record<state::RoutingRefusal> {
    static constexpr std::string_view name = "RoutingRefusal";
    // `revision` lacks array_optional, so a refusal without one is [null, "reason text"] in the
    // array form.
    static constexpr auto members =
        std::make_tuple(opt("revision", &state::RoutingRefusal::revision), req("reason", &state::RoutingRefusal::reason));
};

namespace strell_core::json {

state::RoutingPolicyDocument Codec<state::RoutingPolicyDocument>::read(const detail::Src& s) {
    return state::codec::read_record<state::RoutingPolicyDocument>(s);
}
void Codec<state::RoutingPolicyDocument>::write(Writer& w, const state::RoutingPolicyDocument& v) {
    state::codec::write_record(w, v);
}

state::RoutingRefusal Codec<state::RoutingRefusal>::read(const detail::Src& s) {
    return state::codec::read_record<state::RoutingRefusal>(s);
}
void Codec<state::RoutingRefusal>::write(Writer& w, const state::RoutingRefusal& v) {
    state::codec::write_record(w, v);
}

}  // namespace strell_core::json

namespace strell_core::state {

// There is no range check, so `source` must be one of the enumerators. The view points at a string
// literal and stays valid for the whole run.
std::string_view text_of(PolicySource source) { return kSourceTexts[static_cast<std::size_t>(source)]; }

Expected<RoutingPolicyDocument, json::ReadError> read_routing_policy(std::string_view text) {
    return json::read_text<RoutingPolicyDocument>(text);
}
Expected<RoutingPolicyDocument, json::ReadError> routing_policy_from_value(boost::json::value value) {
    return json::read_value<RoutingPolicyDocument>(value);
}
void write_routing_policy(json::Writer& w, const RoutingPolicyDocument& document) { json::write(w, document); }

}  // namespace strell_core::state
