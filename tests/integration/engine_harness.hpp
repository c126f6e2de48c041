#pragma once
// Agent runs with engines: a stand-in artifact store that offers the
// stand-in llama-swap and llama-server as the plain builds, a desired state
// with models, and the engine's and the models' entries of the status file.

#include <boost/json/parse.hpp>

#include <fstream>

#include "core/state/desired.hpp"
#include "tests/integration/agent_harness.hpp"
#include "tests/integration/stand_in_builds.hpp"
#include "tests/support/eventually.hpp"

namespace agent_harness {

namespace bjson = boost::json;

// The llm entry of state/status.json; none while there is none.
inline std::optional<bjson::object> llm_status(const fs::path& root) {
    std::error_code ec;
    const std::string text = slurp(root / "state" / "status.json");
    bjson::value doc = bjson::parse(text, ec);
    if (ec || !doc.is_object()) return std::nullopt;
    const bjson::value* engines = doc.as_object().if_contains("engines");
    if (!engines || !engines->is_array()) return std::nullopt;
    for (const bjson::value& e : engines->as_array())
        if (e.is_object() && e.as_object().if_contains("kind") && e.as_object().at("kind") == "llm") return e.as_object();
    return std::nullopt;
}

// The first model's member `name` in state/status.json; none while there
// is none.
inline std::optional<bjson::value> first_model_member(const fs::path& root, std::string_view name) {
    std::error_code ec;
    bjson::value doc = bjson::parse(slurp(root / "state" / "status.json"), ec);
    if (ec || !doc.is_object()) return std::nullopt;
    const bjson::value* models = doc.as_object().if_contains("models");
    if (!models || !models->is_array() || models->as_array().empty()) return std::nullopt;
    const bjson::value& first = models->as_array()[0];
    if (!first.is_object() || !first.as_object().if_contains(name)) return std::nullopt;
    return first.as_object().at(name);
}

inline bool running(const std::optional<bjson::object>& llm) {
    return llm && llm->if_contains("running") && llm->at("running") == true;
}

class EngineRun : public AgentRun {
protected:
    StandInBuilds builds;

    // The store offers the stand-ins as the plain build of each component.
    void publish_stand_ins() {
        builds.offer(dir.path(), "llama-cpp", "b7", "strell_llama_server", "llama-server");
        builds.offer(dir.path(), "llama-swap", "v1", "strell_llama_swap", "llama-swap");
        builds.publish();
    }

    // Language models "<id>.gguf" in the models folder, each set to serve
    // under its id or not.
    void desire_models(const std::vector<std::pair<std::string, bool>>& models) {
        fs::create_directories(root / "models");
        strell_core::state::DesiredState desired;
        for (const auto& [id, serving] : models) {
            std::ofstream(root / "models" / (id + ".gguf")) << "not a real model";
            strell_core::state::LanguageModel lm;
            lm.pipeline_id = id;
            lm.model_name = id + ".gguf";
            if (serving) lm.serving = strell_core::state::Serving{id, {}};
            desired.pipelines.push_back(strell_core::state::PipelineEntry{lm});
        }
        ASSERT_TRUE(strell_core::state::save_desired_state(desired, root));
    }
    void desire_served_model() { desire_models({{"m", true}}); }

    // The stand-ins from the store, the plain build pinned, ports of this
    // test's own.
    void use_stand_in_engine() {
        for (auto& v : builds.env()) extra_env.push_back(std::move(v));
        extra_env.emplace_back("TARNWICK_LLM_BACKEND_PORT", std::to_string(strell_test_support::free_tcp_port()));
        extra_env.emplace_back("TARNWICK_LLAMA_SERVER_BASE_PORT", std::to_string(strell_test_support::free_tcp_ports(8)));
    }

    // The status file and the process table are read at each look: every
    // 50 ms is often enough.
    template <class F>
    bool eventually(F holds, std::chrono::seconds limit) {
        return strell_test_support::eventually(holds, limit, 50ms);
    }
};

}  // namespace agent_harness
