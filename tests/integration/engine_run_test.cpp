// The real run with the language-model engine: `tarnwick run` fetches the
// engine's builds from a stand-in artifact store, starts the stand-in
// llama-swap and shows it running; a killed llama-swap is shown down with
// its error and started again after its wait; a stop ends it with the run.
// The model's load state follows what llama-swap's event stream says.

#include "tests/integration/engine_harness.hpp"

namespace agent_harness {
namespace {

TEST_F(EngineRun, ServesTheDesiredModelAndStartsItAgainAfterItDies) {
    publish_stand_ins();
    desire_served_model();
    use_stand_in_engine();
    agent = start({"--root", root.string(), "run"}, dir / "agent.out");
    const fs::path swap = root / "engines" / "llm" / "llama-swap";

    ASSERT_TRUE(eventually([&] { return running(llm_status(root)); }, 120s)) << slurp(dir / "agent.out");
    auto first = processes_of(swap);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(llm_status(root)->at("models"), bjson::array({"m"}));

    // Killed, it is started again. The first start's clock began with the
    // build's download; the second one's began just now.
    ::kill(first[0], SIGKILL);
    // The one llama-swap running now, once it is another than `before`.
    auto started_again = [&](pid_t before) {
        std::vector<pid_t> now;
        const bool up = eventually(
            [&] {
                now = processes_of(swap);
                return running(llm_status(root)) && now.size() == 1 && now[0] != before;
            },
            60s);
        EXPECT_TRUE(up) << slurp(root / "logs" / "agent.log");
        return up ? now[0] : before;
    };
    const pid_t second = started_again(first[0]);
    ASSERT_NE(second, first[0]);

    // Killed right after its start: down with the reason, then up again
    // once the wait is over. The kill may land once the start is done or
    // while it still probes llama-swap; each has its own words, the second
    // with the last line of llm.log (the earlier runs' lines are there).
    ::kill(second, SIGKILL);
    ASSERT_TRUE(eventually(
        [&] {
            auto llm = llm_status(root);
            if (!llm || running(llm) || !llm->if_contains("error") || !llm->at("error").is_string()) return false;
            const std::string_view error = llm->at("error").as_string();
            return error == "it stopped right after starting" ||
                   error.substr(0, 34) == "llama-swap stopped as it started: ";
        },
        30s))
        << slurp(root / "logs" / "agent.log");
    ASSERT_NE(started_again(second), second);
    const std::string log = slurp(root / "logs" / "agent.log");
    EXPECT_TRUE(log.find("engine stopped right after starting; trying again after a wait") != std::string::npos ||
                log.find("engine repair failed") != std::string::npos)
        << log;

    // The stop takes llama-swap with it, within the engines' limit: the
    // shutdown says so when that limit runs out.
    ::kill(static_cast<pid_t>(agent->pid()), SIGTERM);
    EXPECT_TRUE(wait_exit(*agent, kAgentStart));
    agent.reset();
    EXPECT_TRUE(eventually([&] { return processes_of(swap).empty(); }, 5s));
    EXPECT_EQ(slurp(root / "logs" / "agent.log").find("engines did not stop in time"), std::string::npos);
}

TEST_F(EngineRun, TheModelsLoadStateFollowsLlamaSwapsEventStream) {
    publish_stand_ins();
    desire_served_model();
    use_stand_in_engine();
    // The stream says the model is loading, then, a while later, split over
    // two chunks, that it's ready; it stays open after that.
    const std::string starting = R"(data: {"type":"modelStatus","data":"[{\"id\":\"m\",\"state\":\"starting\"}]"}\n)";
    const std::string ready = R"(data: {"type":"modelStatus","data":"[{\"id\":\"m\",\"state\":\"ready\"}]"}\n)";
    const fs::path script = dir / "events.script";
    std::ofstream(script) << "chunk " << starting << "\npause 3000\nchunk " << ready.substr(0, 30) << "\npause 50\nchunk "
                          << ready.substr(30) << "\n";
    extra_env.emplace_back("STAND_IN_SWAP_EVENTS", script.string());
    agent = start({"--root", root.string(), "run"}, dir / "agent.out");

    auto state_is = [&](std::string_view state) {
        auto seen = first_model_member(root, "state");
        return seen && *seen == state.data();
    };
    ASSERT_TRUE(eventually([&] { return state_is("loading"); }, 120s)) << slurp(root / "logs" / "agent.log");
    ASSERT_TRUE(eventually([&] { return state_is("loaded"); }, 30s)) << slurp(root / "logs" / "agent.log");
    // The stand-in's model list says the model calls tools.
    EXPECT_TRUE(eventually([&] { return first_model_member(root, "tools") == bjson::value(true); }, 10s));
    // The load's seconds are kept at the next housekeeping pass.
    EXPECT_TRUE(eventually([&] { return slurp(root / "state" / "load-times.json").find("\"m\"") != std::string::npos; },
                           20s));
    ::kill(static_cast<pid_t>(agent->pid()), SIGTERM);
    EXPECT_TRUE(wait_exit(*agent, 20s));
    agent.reset();
}

}  // namespace
}  // namespace agent_harness
