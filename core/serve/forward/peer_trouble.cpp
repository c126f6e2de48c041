/*
 * Keeps the marks sparsely: a missing key reads as None, and setting None erases the entry instead
 * of storing it.
 */
#include "core/serve/forward/peer_trouble.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace strell_core::serve {

namespace {
struct Marks {
    std::mutex mu;
    // std::less<> lets find take a string_view without building a std::string.
    std::map<std::string, PeerTrouble, std::less<>> by_endpoint;
};
Marks& marks() {
    // Built once, on first use, even when threads race.
    static Marks m;
    return m;
}
}  // namespace

PeerTrouble peer_trouble(std::string_view endpoint) {
    Marks& m = marks();
    std::lock_guard lock(m.mu);
    auto it = m.by_endpoint.find(endpoint);
    return it == m.by_endpoint.end() ? PeerTrouble::None : it->second;
}

void set_peer_trouble(std::string_view endpoint, PeerTrouble value) {
    Marks& m = marks();
    std::lock_guard lock(m.mu);
    auto it = m.by_endpoint.find(endpoint);
    if (value == PeerTrouble::None) {
        if (it != m.by_endpoint.end()) m.by_endpoint.erase(it);
        return;
    }
    // A repeat overwrites the value; only a new endpoint's text is copied.
    if (it != m.by_endpoint.end()) it->second = value;
    else m.by_endpoint.emplace(std::string(endpoint), value);
}

}  // namespace strell_core::serve
