#pragma once
// What the engine worker shares with each engine's task and with the job
// tasks that wait on the engines: the slot the worker puts work in, the
// report of the last generation an engine applied, and the health table
// that every engine task writes its entry in. Each is a mutex-guarded
// record with a notifier; no lock is held across a wait.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/engines/health.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/watch.hpp"
#include "core/state/desired.hpp"

namespace strell_core::daemon {

// One copy of a desired state, shared by every engine it goes to.
using SharedDesired = std::shared_ptr<const state::DesiredState>;

// The work waiting for one engine task.
struct SlotWork {
    std::vector<std::string> load_ahead;  // serving aliases, no repeats
    std::uint64_t generation = 0;         // of the last state put in `desired`
    SharedDesired desired;                // a new generation to apply
    SharedDesired refresh;                // a state to check the engine against
    bool restart = false;
    std::vector<std::string> taken_ports;  // serving aliases, for the restart
    bool fetch = false;

    bool empty() const { return !desired && !refresh && !restart && !fetch && load_ahead.empty(); }
};

struct EngineSlot {
    std::mutex mu;
    SlotWork work;
    runtime::Notify notify;

    // Everything waiting, leaving the slot empty but for its generation.
    SlotWork take() {
        std::lock_guard lk(mu);
        SlotWork out = std::move(work);
        work = SlotWork{};
        work.generation = out.generation;
        return out;
    }
};

// The last generation an engine task applied, with its error. `ended` is
// the task's last word: it will report nothing more.
struct EngineReport {
    std::uint64_t generation = 0;
    std::optional<std::string> error;
    bool ended = false;
};
using EngineReportWatch = runtime::Watch<EngineReport>;

// One entry per engine, in engine-list order; an engine that neither runs
// nor has models has none. The notifier tells the health publisher.
class HealthTable {
public:
    // Stores the entry; false (and nobody told) when it equals the stored one.
    bool set(std::size_t index, std::optional<engines::EngineHealth> entry) {
        std::lock_guard lk(mu_);
        if (index >= entries_.size()) entries_.resize(index + 1);
        if (entries_[index] == entry) return false;
        entries_[index] = std::move(entry);
        changed_.notify_one();
        return true;
    }
    std::vector<engines::EngineHealth> present() const {
        std::lock_guard lk(mu_);
        std::vector<engines::EngineHealth> out;
        for (const auto& e : entries_)
            if (e) out.push_back(*e);
        return out;
    }
    const runtime::Notify& changed() const { return changed_; }

private:
    mutable std::mutex mu_;
    std::vector<std::optional<engines::EngineHealth>> entries_;
    runtime::Notify changed_;
};

}  // namespace strell_core::daemon
