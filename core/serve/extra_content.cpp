/*
 * Keeps a bounded map of JSON values by tool call id and fills in request bodies from it. Values
 * enter through the remember function; the walk over a body's messages looks up each call that
 * lacks the member and gets a fixed object when the id is unknown. Storing, lookup and clearing
 * share one mutex.
 */
#include "core/serve/extra_content.hpp"

#include <boost/json/object.hpp>

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace strell_core::serve {

namespace {

// `values` and `order` hold the same ids, each once, and change together under `mu`; eviction
// relies on that.
struct Cache {
    std::mutex mu;
    std::unordered_map<std::string, boost::json::value> values;
    std::deque<std::string> order;  // ids in the order first stored
};

Cache& cache() {
    static Cache c;
    return c;
}

boost::json::value stand_in() {
    boost::json::object google;
    google["thought_signature"] = "rgkn_oqffkiy_jlfyiwecl_hrqsmbmqm";
    boost::json::object out;
    out["google"] = std::move(google);
    return out;
}

}  // namespace

void remember_tool_call_extra_content(std::string_view id, const boost::json::value& value) {
    if (id.empty()) return;
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    // Copied onto the default heap: the caller's value may live in an arena
    // that is gone long before the cache forgets it.
    auto [it, inserted] = c.values.insert_or_assign(std::string(id), boost::json::value(value, boost::json::storage_ptr()));
    (void)it;
    // Only a new id is queued: a second entry for the same id would make eviction erase its value
    // early. The 4097th distinct id pushes out the first.
    if (inserted) c.order.emplace_back(id);
    while (c.order.size() > kExtraContentEntries) {
        c.values.erase(c.order.front());
        c.order.pop_front();
    }
}

boost::json::value tool_call_extra_content(std::string_view id) {
    Cache& c = cache();
    {
        std::lock_guard lock(c.mu);
        if (auto it = c.values.find(std::string(id)); it != c.values.end()) return it->second;
    }
    return stand_in();
}

void restore_extra_content(boost::json::value& body) {
    boost::json::object* top = body.if_object();
    boost::json::value* messages = top ? top->if_contains("messages") : nullptr;
    if (!messages || !messages->is_array()) return;
    for (boost::json::value& message : messages->as_array()) {
        boost::json::object* m = message.if_object();
        if (!m) continue;
        const boost::json::value* role = m->if_contains("role");
        boost::json::value* calls = m->if_contains("tool_calls");
        if (!role || !role->is_string() || role->as_string() != "assistant" || !calls || !calls->is_array()) continue;
        for (boost::json::value& call : calls->as_array()) {
            boost::json::object* tc = call.if_object();
            if (!tc || tc->contains("extra_content")) continue;
            const boost::json::value* id = tc->if_contains("id");
            // A missing or non-string id becomes the empty key, which is never stored, so it gets
            // the fallback. The right side below runs before the insert, so `key` is read before
            // the object can move its members.
            const std::string_view key = id && id->is_string() ? std::string_view(id->as_string()) : std::string_view();
            (*tc)["extra_content"] = tool_call_extra_content(key);
        }
    }
}

void clear_extra_content_cache() {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    c.values.clear();
    c.order.clear();
}

}  // namespace strell_core::serve
