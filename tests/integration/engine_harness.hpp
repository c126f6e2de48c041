#pragma once
// Agent runs with engines: a stand-in artifact store that offers the
// stand-in llama-swap and llama-server as the plain builds, a desired state
// with models, and the engine's entry of the status file.

#include <boost/json/parse.hpp>

#include <fstream>

#include "core/platform/os.hpp"
#include "core/sha256.hpp"
#include "core/state/desired.hpp"
#include "tests/integration/agent_harness.hpp"
#include "tests/support/archive_builder.hpp"
#include "tests/support/engine_stand_ins.hpp"
#include "tests/support/http_stand_in.hpp"

namespace agent_harness {

namespace bjson = boost::json;
using strell_test_support::HttpStandIn;
using strell_test_support::StandInReply;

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

inline bool running(const std::optional<bjson::object>& llm) {
    return llm && llm->if_contains("running") && llm->at("running") == true;
}

// The processes running this program file.
inline std::vector<pid_t> processes_of(const fs::path& program) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        const fs::path exe = fs::read_symlink(e.path() / "exe", ec);
        if (!ec && exe == program) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

class EngineRun : public AgentRun {
protected:
    HttpStandIn store;
    std::string tag = std::string(platform::platform_tag());

    // The store offers the stand-ins as the plain build of each component.
    void publish_stand_ins() {
        std::string entries;
        auto offer = [&](const std::string& component, const std::string& version, const std::string& program,
                         const std::string& file) {
            const fs::path archive = dir / (component + ".tar.gz");
            strell_test_support::write_tar_gz(
                archive, {strell_test_support::ArchiveEntry(file, slurp(strell_test_support::support_program(program)),
                                                            0100755)});
            const std::string bytes = slurp(archive);
            store.on("GET", "/files/" + component + ".tar.gz", StandInReply::text(bytes));
            if (!entries.empty()) entries += ", ";
            entries += "\"" + component + "\": {\"" + version + "\": {\"" + tag + "\": {\"path\": \"files/" + component +
                       ".tar.gz\", \"sha256\": \"" + strell_core::sha256::sha256_hex(bytes) + "\"}}}";
        };
        offer("llama-cpp", "b7", "strell_llama_server", "llama-server");
        offer("llama-swap", "v1", "strell_llama_swap", "llama-swap");
        store.on("GET", "/index/manifest.v1.json",
                 StandInReply::json(R"({"schema": 1, "defaults": {"engines": {"llama-cpp": "b7", "llama-swap": "v1"}},
                                       "engines": {)" + entries + "}}"));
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

    // The stand-ins' engine, on ports of this test's own.
    void use_stand_in_engine() {
        extra_env.emplace_back("TARNWICK_ARTIFACT_BASE", store.base_url());
        extra_env.emplace_back("TARNWICK_ENGINE_BUILD", "cpu");
        extra_env.emplace_back("TARNWICK_LLM_BACKEND_PORT", std::to_string(strell_test_support::free_tcp_port()));
        extra_env.emplace_back("TARNWICK_LLAMA_SERVER_BASE_PORT", std::to_string(strell_test_support::free_tcp_port()));
    }

    template <class F>
    bool eventually(F holds, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (holds()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return holds();
    }
};

}  // namespace agent_harness
