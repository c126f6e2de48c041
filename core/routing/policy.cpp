/*
 * Checks a routing document, swaps it into the CompiledRoute and keeps the timers behind its
 * rules. Compiling validates first, then carries over rule states, then replaces the document. At
 * run time update_rule_states writes each rule's `since` and `latched` from the signals, and
 * rule_is_active only reads them, so the update has to come first for an answer that reflects the
 * current signals. Nothing here locks; callers working on a shared route hold its mutex.
 * Separately, destination_address turns a breaker key into a host and port through the provider
 * table.
 */
#include "core/routing/policy.hpp"

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <unordered_set>
#include <variant>

#include "core/json/node.hpp"
#include "core/log/log.hpp"
#include "core/platform/env.hpp"
#include "core/routing/providers.hpp"

namespace strell_core::routing {

namespace {
constexpr std::string_view kPolicyTarget = "strell_core::routing::policy";
}

Result<void> validate_routing_policy(const state::RoutingPolicyDocument& document) {
    std::unordered_set<std::string_view> ids;
    for (const state::Rule& rule : document.rules) {
        // The set holds views into the document's own id strings, which outlive it here; a failed
        // insert means an earlier rule has the same id.
        if (!ids.insert(rule.id).second)
            return unexpected(CoreError::other("routing policy has duplicate rule id: " + rule.id));
        // A match without groups is refused as well as a group without conditions: neither could
        // ever hold, so the rule would never become active.
        bool empty_group = rule.match.any.empty();
        for (const state::Group& g : rule.match.any) empty_group = empty_group || g.all.empty();
        if (empty_group)
            return unexpected(CoreError::other("routing policy rule " + rule.id + " has an empty condition group"));
    }
    return {};
}

std::map<std::string, RuleState> carry_over_rule_states(const std::vector<state::Rule>& rules,
                                                        const CompiledRoute& old) {
    std::map<std::string, RuleState> kept;
    if (!old.document) return kept;
    for (const state::Rule& rule : rules) {
        const state::Rule* before = nullptr;
        for (const state::Rule& r : old.document->rules) {
            if (r.id == rule.id) {
                before = &r;
                break;
            }
        }
        if (!before) continue;
        auto st = old.rule_states.find(rule.id);
        // Any difference in the rule drops its state. Changing hold_minutes from 5 to 10, for
        // example, restarts the hold and forgets a latch.
        if (st == old.rule_states.end() || !(*before == rule)) continue;
        kept.insert_or_assign(rule.id, st->second);
    }
    return kept;
}

Result<void> compile_routing_policy(CompiledRoute& compiled, state::RoutingPolicyDocument document) {
    if (auto ok = validate_routing_policy(document); !ok) return ok;
    // Too many backups is no error, and the stored document keeps them all: with 7 the log says
    // sent 7, used 5.
    if (document.default_backups.size() > kBackupsTried) {
        LOG_WARN(kPolicyTarget, "the routing names more backups than Strell tries; using the first ones",
                 {"sent", document.default_backups.size()}, {"used", kBackupsTried});
    }
    // This must run before the document is replaced, because it compares the new rules with the
    // old ones still in `compiled`.
    std::map<std::string, RuleState> states = carry_over_rule_states(document.rules, compiled);
    compiled.rule_states = std::move(states);
    compiled.document = std::move(document);
    return {};
}

std::optional<std::string> peer_route_override() { return platform::env_nonempty_text(kPeerRouteVar); }

std::optional<DestinationAddress> destination_address(std::string_view text) {
    std::string provider_id;
    constexpr std::string_view cloud = "cloud:";
    if (text.size() >= cloud.size() && text.substr(0, cloud.size()) == cloud) {
        std::string_view rest = text.substr(cloud.size());
        std::size_t colon = rest.find(':');
        // "cloud:openai:x" yields "openai", while "cloud:openai" has no second colon and yields
        // nothing.
        if (colon == std::string_view::npos) return std::nullopt;
        provider_id = std::string(rest.substr(0, colon));
    } else {
        auto parsed = json::parse_value(text);
        if (!parsed || !parsed->is_object()) return std::nullopt;
        const boost::json::value* dest = parsed->as_object().if_contains("dest");
        if (!dest || !dest->is_object()) return std::nullopt;
        const boost::json::value* provider = dest->as_object().if_contains("provider");
        if (!provider || !provider->is_string()) return std::nullopt;
        provider_id = std::string(provider->as_string());
    }

    const ProviderEntry* entry = cloud_provider(provider_id);
    if (!entry) return std::nullopt;
    // The parsed URL is a view into this string, so it needs a name and must live until the parts
    // are copied out.
    const std::string base = entry->base_url();
    auto url = boost::urls::parse_uri(base);
    if (!url || !url->has_authority() || url->host_address().empty()) return std::nullopt;

    DestinationAddress out;
    out.at.host = std::string(url->host_address());
    out.scheme = std::string(url->scheme());
    // The scheme comes back as written in the base, and the comparisons below need lower case. The
    // cast to unsigned char keeps std::tolower defined for negative chars.
    for (char& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (url->has_port() && !url->port().empty()) {
        out.at.port = url->port_number();
        return out;
    }
    // No port, or an empty one after the colon, falls back to the scheme's: an https base gives
    // 443. Other schemes give no address at all.
    if (out.scheme == "http" || out.scheme == "ws") out.at.port = 80;
    else if (out.scheme == "https" || out.scheme == "wss") out.at.port = 443;
    else if (out.scheme == "ftp") out.at.port = 21;
    else return std::nullopt;
    return out;
}

std::optional<HostPort> parse_destination_ref(std::string_view text) {
    auto address = destination_address(text);
    if (!address) return std::nullopt;
    return std::move(address->at);
}


// ---- rule evaluation ----

bool condition_holds(const state::Condition& condition, const Signals& signals) {
    auto it = signals.find(condition.signal);
    if (it == signals.end()) return false;
    const state::Scalar& have = it->second;
    const state::Scalar& want = condition.value;
    using Op = state::ConditionOp;
    switch (condition.op) {
        case Op::Lt:
        case Op::Le:
        case Op::Gt:
        case Op::Ge: {
            const double* l = std::get_if<double>(&have);
            const double* r = std::get_if<double>(&want);
            if (!l || !r) return false;
            if (condition.op == Op::Lt) return *l < *r;
            if (condition.op == Op::Le) return *l <= *r;
            if (condition.op == Op::Gt) return *l > *r;
            return *l >= *r;
        }
        case Op::Eq: return have == want;
        // Values of different kinds are unequal, so a text signal against a number is true here
        // but false for the ordering operators.
        case Op::Ne: return !(have == want);
    }
    return false;
}

bool match_holds(const state::Match& match, const Signals& signals) {
    for (const state::Group& group : match.any) {
        // Without this skip `all` would stay true for an empty group and the match would hold for
        // any signals.
        if (group.all.empty()) continue;
        bool all = true;
        for (const state::Condition& c : group.all) {
            if (!condition_holds(c, signals)) {
                all = false;
                break;
            }
        }
        if (all) return true;
    }
    return false;
}

std::uint64_t whole_seconds_since(SteadyTime since, SteadyTime now) {
    // A negative difference cast to unsigned would become huge and satisfy any hold time. The cast
    // below drops fractions, so 59.9 seconds count as 59 and don't yet meet a one-minute hold.
    if (now <= since) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

namespace {
// Widening comes first so that the multiplication is done in 64 bits. Zero minutes makes a rule
// active as soon as its match holds.
std::uint64_t hold_seconds(const state::Rule& rule) { return std::uint64_t{rule.hold_minutes} * 60; }
}  // namespace

void update_rule_states(CompiledRoute& compiled, SteadyTime now, const Signals& signals) {
    if (!compiled.document) return;
    for (const state::Rule& rule : compiled.document->rules) {
        // Indexing creates a blank state for a rule seen for the first time.
        RuleState& st = compiled.rule_states[rule.id];
        if (match_holds(rule.match, signals)) {
            // Only the first holding pass sets the start; setting it again each time would keep
            // the hold from ever growing. With a 5-minute hold, a sticky rule matching since
            // second 0 is not latched at 299 and is at 300.
            if (!st.since) st.since = now;
            if (rule.exit == state::RuleExit::Sticky && whole_seconds_since(*st.since, now) >= hold_seconds(rule))
                st.latched = true;
        } else {
            // The latch stays, so a latched sticky rule remains active, while other rules must
            // serve the full hold again.
            st.since.reset();
        }
    }
}

bool rule_is_active(const CompiledRoute& compiled, const state::Rule& rule, SteadyTime now) {
    auto it = compiled.rule_states.find(rule.id);
    if (it == compiled.rule_states.end()) return false;
    const RuleState& st = it->second;
    // The latch is tested before `since`, which is empty once the match has lapsed.
    if (rule.exit == state::RuleExit::Sticky && st.latched) return true;
    if (!st.since) return false;
    return whole_seconds_since(*st.since, now) >= hold_seconds(rule);
}

}  // namespace strell_core::routing
