// Serving changes and removals asked over the control pipe, carried out as
// commands: the answer comes after the engine worker's job, with the saved
// state and llama-swap's configuration following; a removal takes the model
// and its projector.

#include "tests/integration/engine_harness.hpp"

namespace agent_harness {
namespace {

class EngineCommands : public EngineRun {
protected:
    std::string swap_config() const { return slurp(root / "engines" / "llm" / "swap_config.json"); }
    std::string desired_text() const { return slurp(root / "state" / "desired.json"); }
    std::string asked(const std::string& line) {
        auto reply = ask(socket(), line + "\n");
        return reply ? *reply : std::string("(no reply)");
    }
};

TEST_F(EngineCommands, ServingAndRemovalAreAnsweredAfterTheEnginesHaveThem) {
    publish_stand_ins();
    desire_models({{"m", true}, {"n", true}, {"o", false}, {"p", false}});
    std::ofstream(root / "models" / "o.mmproj.gguf") << "projector";
    use_stand_in_engine();
    agent = start({"--root", root.string(), "run"}, dir / "agent.out");
    ASSERT_TRUE(eventually([&] { return running(llm_status(root)); }, 120s)) << slurp(dir / "agent.out");

    // Serving: the engines have it by the time the answer comes, each model
    // under a name of its own.
    for (const char* id : {"o", "p"}) {
        const std::string served = asked(R"({"SetServing":{"pipeline_id":")" + std::string(id) + R"(","serve":true}})");
        EXPECT_EQ(served.find("Err"), std::string::npos) << served << slurp(root / "logs" / "agent.log");
        EXPECT_NE(swap_config().find(std::string(id) + ".gguf"), std::string::npos) << swap_config();
        EXPECT_NE(desired_text().find("\"alias\": \"" + std::string(id) + "\""), std::string::npos) << desired_text();
    }

    // A removal takes the file and its projector; the saved state drops it.
    const std::string removed = asked(R"({"RemoveModel":{"pipeline_id":"o"}})");
    EXPECT_EQ(removed.find("Err"), std::string::npos) << removed << slurp(root / "logs" / "agent.log");
    EXPECT_FALSE(fs::exists(root / "models" / "o.gguf"));
    EXPECT_FALSE(fs::exists(root / "models" / "o.mmproj.gguf"));
    EXPECT_EQ(desired_text().find("o.gguf"), std::string::npos);
    EXPECT_EQ(swap_config().find("o.gguf"), std::string::npos) << swap_config();

}

}  // namespace
}  // namespace agent_harness
