/*
 * Works out the address this device advertises to its peers and which model aliases it offers
 * them. The offer goes through a resident check on the blocking pool: each language model is sized
 * from its file and planned context, the sum is held against the memory budget, and the result is
 * capped by a count limit. The offer is all or nothing: either every alias is offered or none is.
 * Two process-wide flags keep each warning to a single line, however often the work is repeated.
 */
#include "core/daemon/serving/serving.hpp"

#include <arpa/inet.h>

#include <atomic>
#include <limits>

#include "core/daemon/serving/local_serving.hpp"
#include "core/settings/facts.hpp"
#include "core/log/log.hpp"
#include "core/settings/paths.hpp"
#include "core/state/model_settings.hpp"
#include "core/base/text.hpp"

namespace strell_core::daemon {

namespace {
std::atomic<bool> g_no_lan_address_warned{false};
}

bool reads_as_ipv6(std::string_view text) {
    // inet_pton needs a terminated string, which a string_view doesn't promise, so the text is
    // copied first.
    const std::string copy(text);
    in6_addr parsed{};
    return ::inet_pton(AF_INET6, copy.c_str(), &parsed) == 1;
}

std::optional<std::string> lan_address_to_advertise(bool peer_serving, std::uint16_t port,
                                                    const LanAddressSource& address, std::atomic<bool>* warned) {
    if (!peer_serving) return std::nullopt;
    const std::optional<std::string> raw = address ? address() : facts::advertised_address();
    // Blanks around a set address are a typing slip, not part of it.
    const std::string_view found = raw ? text::trim_ascii_space(*raw) : std::string_view();
    if (!found.empty()) {
        const std::string p = std::to_string(port);
        // Without the brackets the colons inside the address would run into the one before the
        // port.
        if (reads_as_ipv6(found)) return "http://[" + std::string(found) + "]:" + p;
        return "http://" + std::string(found) + ":" + p;
    }
    std::atomic<bool>& flag = warned ? *warned : g_no_lan_address_warned;
    // An exchange, so two misses at the same moment still warn once.
    if (!flag.exchange(true))
        LOG_WARN(kServingTarget,
                 "peer serving is on but no LAN address resolved to advertise; this device will not be routable as "
                 "a peer. Set TARNWICK_SERVE_ADVERTISE=<lan-ip>.");
    return std::nullopt;
}


namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// Once per process, however often the offer is worked out again.
std::atomic<bool> g_offer_warned{false};

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    // The subtraction can't wrap, while testing a + b directly could: the sum may already have
    // overflowed to a small number that looks as if it fits.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// bytes × context / 20480 without wrapping: what a model without an estimate
// is taken to need beside its file.
std::uint64_t rough_context_bytes(std::uint64_t bytes, std::uint64_t context) {
    // The product can pass 64 bits, so it is formed in 128 and clamped after the division. An 8
    // GiB file with a context of 4096 gives 8 × 4096 / 20480 = 1.6 GiB, a fifth of the file; at
    // 20480 the addition equals the file's size.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(bytes) * context / 20480;
    return scaled > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                               : static_cast<std::uint64_t>(scaled);
}

bool served_language_model(const state::PipelineEntry& e) {
    return e.installed && std::holds_alternative<state::LanguageModel>(e.pipeline) &&
           state::has_serving_settings(e.pipeline);
}

}  // namespace

std::size_t resident_count_limit(std::uint64_t physical_bytes) {
    // The bounds are strict: exactly 16 GiB already gives 2, while a computer reporting slightly
    // less gives 1.
    if (physical_bytes < 16 * kGiB) return 1;
    if (physical_bytes < 32 * kGiB) return 2;
    return 3;
}

// Entries that aren't language models are skipped, so `served` in the result can be smaller than
// the list passed in. Capacity is either the count limit or 0, never a number of models that would
// fit by memory. Three models that fit the budget on a 16 GiB computer give {3, 2}.
ResidentCheck resident_check(const std::vector<state::PipelineEntry>& served, const std::filesystem::path& root,
                             const engines::llm::MemoryFigures& memory) {
    const state::ModelSettingsMap settings = state::load_model_settings(root);
    std::vector<engines::llm::SizedModel> models;
    for (const state::PipelineEntry& e : served) {
        const auto* lm = std::get_if<state::LanguageModel>(&e.pipeline);
        if (!lm) continue;
        engines::llm::SizedModel m;
        m.path = paths::models_dir(root) / lm->model_name;
        m.context = lm->engine.n_ctx;
        // A saved context setting takes the place of the pipeline's own value; settings without
        // one leave that value standing.
        if (auto it = settings.find(lm->pipeline_id); it != settings.end()) {
            if (it->second.context) m.context = it->second.context;
            m.fit_more_context = it->second.fit_more_context;
        }
        models.push_back(std::move(m));
    }
    const std::size_t limit = resident_count_limit(memory.physical_bytes);
    if (models.empty()) return {0, limit};
    std::uint64_t need = 0;
    for (const engines::llm::ContextPlan& plan : engines::llm::plan_context_budgets(models, false, memory)) {
        // Each model counts its file plus its context: the planner's estimate where there is one,
        // otherwise the rough share of the file, with 4096 assumed when no context was planned.
        // The sums saturate, so an enormous need stays above the budget instead of wrapping to a
        // small one.
        std::uint64_t term = plan.bytes_on_disk;
        if (plan.estimated_bytes)
            term = add_saturating(term, *plan.estimated_bytes);
        else
            term = add_saturating(term, rough_context_bytes(plan.bytes_on_disk, plan.context.value_or(4096)));
        need = add_saturating(need, term);
    }
    // A need exactly equal to the budget still fits.
    const std::size_t capacity = engines::llm::model_memory_budget(memory) < need ? 0 : limit;
    return {models.size(), capacity};
}

void models_offered_to_peers(std::size_t served, std::size_t capacity) {
    if (g_offer_warned.exchange(true)) return;
    LOG_WARN(kServingTarget,
             "serving more models than fit resident (by count or memory); offering none to peers so an inbound "
             "request cannot evict the model in use. Serve fewer or smaller models to offer them to peers.",
             {"serving", served}, {"resident", capacity});
}

// The desired state and the folder are taken by value because the coroutine reads or copies them
// around a wait, when the caller's own may have changed.
asio::awaitable<std::set<std::string>> update_peer_offer(runtime::BlockingPool& pool, state::DesiredState desired,
                                                         std::filesystem::path root, MemorySource memory) {
    std::vector<state::PipelineEntry> served;
    for (const state::PipelineEntry& e : desired.pipelines)
        if (e.installed && (is_classifier(e.pipeline) || state::has_serving_settings(e.pipeline)))
            served.push_back(e);
    // The job owns copies of all it reads, so the pool's thread shares nothing with this
    // coroutine's locals.
    auto job = [served, root, memory] {
        const engines::llm::MemoryFigures figures = memory ? memory() : engines::llm::current_memory_figures();
        return resident_check(served, root, figures);
    };
    ResidentCheck check;
    try {
        check = co_await pool.run(std::move(job));
    } catch (const std::exception&) {
        // A failed check leaves {0, 0}: capacity 0 is below any non-empty offer, which is cleared,
        // and since 0 < 0 is false the warning about too many models isn't logged.
        check = {};
    }
    std::set<std::string> offer;
    for (const state::PipelineEntry& e : desired.pipelines)
        if (served_language_model(e)) offer.insert(state::serving_alias(e.pipeline));
    // The set counts an alias shared by two pipelines once. With two distinct aliases and a
    // capacity of 1, the offer is emptied, and 1 < 2 then leads to the warning.
    if (check.capacity < offer.size()) offer.clear();
    if (offer.empty() && check.capacity < check.served) models_offered_to_peers(check.served, check.capacity);
    co_return offer;
}

}  // namespace strell_core::daemon
