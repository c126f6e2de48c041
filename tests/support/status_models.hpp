#pragma once
// Models as the agent's status lists them, for the tests of what the desktop
// shows: installed or still downloading (at 40 %), serving or not.

#include <string>

#include "core/daemon/status/snapshot.hpp"
#include "core/state/desired.hpp"

namespace strell_test_support {

inline strell_core::daemon::status::ModelView status_model(std::string pipeline_id, std::string name, bool installed,
                                                           bool serving) {
    strell_core::daemon::status::ModelView m;
    m.pipeline_id = std::move(pipeline_id);
    m.model_name = std::move(name);
    m.installed = installed;
    m.serving = serving;
    if (!installed) {
        m.progress.emplace();
        m.progress->stage = "downloading";
        m.progress->pct = 40;
    }
    return m;
}

// One language model serving as "qwen" (pipeline p1, qwen.gguf, 8192
// tokens), as the status shows it ...
inline strell_core::daemon::status::ModelView qwen_serving() {
    strell_core::daemon::status::ModelView m = status_model("p1", "qwen.gguf", true, true);
    m.alias = "qwen";
    m.context = 8192;
    return m;
}

// ... and as Control deployed it.
inline strell_core::state::DesiredState desired_serving_qwen() {
    strell_core::state::LanguageModel lm;
    lm.pipeline_id = "p1";
    lm.model_name = "qwen.gguf";
    lm.serving = strell_core::state::Serving{"qwen", {}};
    strell_core::state::DesiredState desired;
    desired.pipelines = {strell_core::state::PipelineEntry{lm, true, true}};
    return desired;
}

// The status of an agent in `phase` that serves qwen on port 8123.
inline void serve_qwen_in(strell_core::daemon::status::StatusSnapshot& s, strell_core::daemon::status::Phase phase) {
    s.phase = phase;
    s.serve_port = 8123;
    s.models = {qwen_serving()};
}

}  // namespace strell_test_support
