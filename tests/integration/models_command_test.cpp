// The models commands of the real binary against the real agent, with the
// stand-in engines and a fake Control: listing, Control's offer, the deploy
// request and a deploy followed to its end, serving, stopping, settings and
// removal, and what is left of them while no agent runs.

#include <boost/json/parse.hpp>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <regex>

#include "core/settings/paths.hpp"
#include "core/state/model_settings.hpp"
#include "core/state/session.hpp"
#include "tests/integration/engine_harness.hpp"
#include "tests/support/http_stand_in.hpp"

namespace agent_harness {
namespace {

using strell_test_support::Gate;
using strell_test_support::HttpStandIn;
using strell_test_support::StandInReply;

class ModelsOnTheAgent : public EngineRun {
protected:
    // Built from dir while the fixture is constructed, before SetUp() runs, so dir must already
    // have its value by then.
    fs::path out = dir / "agent.out";
    HttpStandIn control;

    void SetUp() override {
        EngineRun::SetUp();
        strell_core::state::Session session;
        // The tests rely on these values: d1 is the device segment in the /agent/d1/... routes,
        // and device-key comes back as the bearer token on deploy requests.
        session.identity = {"d1", "device-key", control.base_url(), std::string("Desk"), std::nullopt};
        session.transport.kind = "zenoh";
        ASSERT_TRUE(strell_core::state::save_session(strell_core::paths::session_file(root), session));
    }

    // Takes the inside of the models array, objects with commas between them and no brackets. Any
    // deploy request and other /agent/ call gets an empty JSON object, so a test that needs
    // another answer registers its own route.
    void offer(const std::string& models_json) {
        control.on("GET", "/agent/d1/available-models", StandInReply::json(R"({"models":[)" + models_json + "]}"));
        control.on("POST", "/agent/d1/models/*", StandInReply::json("{}"));
        control.on("*", "/agent/*", StandInReply::json("{}"));
    }


    // Blocks until the command exits, so a command that must be watched or influenced while it
    // runs has to be spawned instead, as follow() does in the deploy test.
    Ran cli(std::vector<std::string> words) { return run_to_end(console_command(root, std::move(words))); }

    // The name the commands show a model by, from `models --json`.
    std::string shown_name(const std::string& pipeline_id) {
        // Asks the running agent anew on each call, because serving or stopping can change the
        // name. The first of display_name, alias and model_name that holds a string wins; a null
        // member is passed over. Output that isn't JSON makes parse throw, so a failed listing
        // ends the test and isn't mistaken for a missing model.
        const Ran listed = cli({"models", "--json"});
        const boost::json::value models = boost::json::parse(listed.out);
        for (const auto& v : models.as_array()) {
            const auto& m = v.as_object();
            if (m.at("pipeline_id") != pipeline_id.c_str()) continue;
            for (const char* member : {"display_name", "alias", "model_name"})
                if (m.if_contains(member) && m.at(member).is_string()) return std::string(m.at(member).as_string());
        }
        // A recognisable text and not a failure, so a test can also assert that a model is gone.
        return "(no model " + pipeline_id + ")";
    }

    // Gives copies of every deploy request since the fixture was built, whichever model it was
    // for, so counts add up over a test.
    std::vector<strell_test_support::StandInRequest> deploy_requests() const {
        std::vector<strell_test_support::StandInRequest> asked;
        for (auto& r : control.requests())
            if (r.method == "POST" && r.path.ends_with("/request-deploy")) asked.push_back(r);
        return asked;
    }
};

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// One agent lives through the steps after the first listing, and each step leaves state for the
// next: n is served, then stopped, then removed; x stays without its file for the refusal; m and x
// go last to empty the list.
TEST_F(ModelsOnTheAgent, ListServeStopSetAndRemoveGoThroughTheAgent) {
    // The sizes pin decimal units and one decimal place: 1000 bytes is 0.001 MB and prints as 0.0
    // MB, 2000000000 bytes prints as 2.0 GB. Pictures has a type that the expected listing leaves
    // out.
    offer(R"({"model_id":"cat-m","display_name":"Model M","model_type":"language_models","size_bytes":1000,"filename_on_server":"m.gguf"},
             {"model_id":"remote","display_name":"Remote","model_type":"audio_transcription","size_bytes":2000000000,"filename_on_server":"r.bin"},
             {"model_id":"pic","display_name":"Pictures","model_type":"image_classification","size_bytes":5,"filename_on_server":"p.onnx"})");
    // Before the agent runs: Control's offer still lists, nothing marked.
    const Ran no_agent = cli({"models"});
    EXPECT_EQ(no_agent.code, 1);
    EXPECT_EQ(no_agent.err, "error: Tarnwick Strell isn't running; start it with `tarnwick service install`\n");
    const Ran offered_alone = cli({"models", "available"});
    EXPECT_EQ(offered_alone.code, 0) << offered_alone.err;
    EXPECT_EQ(offered_alone.out,
              "Model M  language model       0.0 MB  cat-m\n"
              "Remote   transcription        2.0 GB  remote\n");

    publish_stand_ins();
    desire_models({{"m", true}, {"n", false}, {"x", false}});
    // Done before the agent starts, so x is a desired model without a file from the first look on.
    // The refusal to serve it further down depends on that.
    fs::remove(root / "models" / "x.gguf");  // x was never downloaded
    use_stand_in_engine();
    agent = start({"--root", root.string(), "run"}, out);
    // The listing below would race with the engine's start without this wait.
    ASSERT_TRUE(eventually([&] { return running(llm_status(root)); }, 120s)) << slurp(out);

    const Ran listed = cli({"models", "list"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    // regex_match has to cover the whole output and a dot doesn't match a line feed, so this
    // demands exactly three lines, in the order m, n, x.
    EXPECT_TRUE(std::regex_match(listed.out, std::regex(".*\\[m\\]: .*\n.*\\[n\\]: installed\n.*\\[x\\]: .*\n")))
        << listed.out;
    EXPECT_EQ(cli({"models"}).out, listed.out);
    const Ran offered = cli({"models", "available"});
    EXPECT_TRUE(has(offered.out, "  cat-m  (on this device)\n")) << offered.out;
    // The line feed straight after the id shows that remote carries no "on this device" mark.
    EXPECT_TRUE(has(offered.out, "  remote\n")) << offered.out;

    // Capitals on purpose: the catalogue has "remote" and "Remote", so the match must ignore case.
    const Ran deployed = cli({"models", "deploy", "REMOTE"});
    EXPECT_EQ(deployed.code, 0) << deployed.err;
    EXPECT_EQ(deployed.out, "Asked Control to deploy Remote (2.0 GB).\nFollow it with `tarnwick models`.\n");
    ASSERT_EQ(deploy_requests().size(), 1u);
    EXPECT_EQ(deploy_requests()[0].path, "/agent/d1/models/remote/request-deploy");
    EXPECT_EQ(*deploy_requests()[0].header("authorization"), "Bearer device-key");

    const std::string n = shown_name("n");
    const Ran served = cli({"models", "serve", "n"});
    EXPECT_EQ(served.out, "Serving " + n + ".\n") << served.err << agent_log();
    EXPECT_TRUE(has(slurp(root / "state" / "desired.json"), "\"alias\": \"n\"")) << slurp(root / "state" / "desired.json");
    // Read again because serving gave n an alias, which shown_name() prefers to model_name. The
    // stop message uses the name from before the stop.
    const std::string serving_n = shown_name("n");
    const Ran stopped = cli({"models", "stop", "n"});
    EXPECT_EQ(stopped.out, "Stopped serving " + serving_n + ".\n") << stopped.err << agent_log();
    // The other spelling of the same command, on a model that is already stopped: it reports the
    // stop again and no error.
    const Ran stopped_again = cli({"serve", "n", "--stop"});
    EXPECT_EQ(stopped_again.out, "Stopped serving " + shown_name("n") + ".\n") << stopped_again.err;

    // The agent's refusal, word for word.
    const Ran refused = cli({"models", "serve", "x"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "error: the model isn't downloaded yet, so it can't serve\n");

    const std::string m = shown_name("m");
    const Ran set = cli({"models", "set", "m", "--context", "32K", "--keep-loaded", "on"});
    EXPECT_EQ(set.code, 0) << set.err << agent_log();
    EXPECT_EQ(set.out, "Changed " + m + "'s settings. It loads with them on its next request.\n");
    const std::string stored = slurp(strell_core::paths::model_settings_file(root));
    // 32K counts in units of 1024: 32 * 1024 = 32768.
    EXPECT_TRUE(has(stored, "32768")) << stored;
    EXPECT_EQ(cli({"models", "set", "m"}).err,
              "error: nothing to change: give --context, --fit-more-context or --keep-loaded\n");

    // A name only Control's catalogue knows.
    const Ran by_catalogue = cli({"models", "serve", "cat-m"});
    EXPECT_EQ(by_catalogue.out, "Serving " + m + ".\n") << by_catalogue.err;

    // Taken before the removal, since afterwards there is no entry left to read the name from.
    const std::string leaving = shown_name("n");
    const Ran removed = cli({"models", "remove", "n"});
    EXPECT_EQ(removed.code, 0) << removed.err << agent_log();
    EXPECT_EQ(removed.out, "Removed " + leaving + " from this device.\n");
    EXPECT_FALSE(fs::exists(root / "models" / "n.gguf"));
    EXPECT_EQ(shown_name("n"), "(no model n)");

    // With none left, the list says how to get one.
    for (const char* id : {"m", "x"}) EXPECT_EQ(cli({"models", "remove", id}).code, 0) << id << agent_log();
    const Ran none = cli({"models"});
    EXPECT_EQ(none.code, 0) << none.err;
    EXPECT_EQ(none.out,
              "No models on this device. See what Control offers with `tarnwick models available`, then add one with "
              "`tarnwick models deploy <model>`.\n");
    EXPECT_EQ(cli({"models", "list", "--json"}).out, "[]\n");
}

// llama-swap's event saying what state model m is in.
std::string m_is(const std::string& state) {
    // The event's data member is itself JSON held in a string, hence the escaped quotes. In a raw
    // string the closing \n stays a backslash and an n, so the whole event fits on one line of the
    // script; real line feeds separate the script's steps.
    return R"(data: {"type":"modelStatus","data":"[{\"id\":\"m\",\"state\":\")" + state + R"(\"}]"}\n)";
}

// Serves the same model three times against one scripted event stream: the first wait ends in a
// failure, the second in a load, the third finds the model loaded. The count of load calls after
// each shows that a wait asks for one load at most.
TEST_F(ModelsOnTheAgent, ServeWaitAsksForOneLoadAndTellsHowItEnded) {
    offer("");
    publish_stand_ins();
    desire_models({{"m", true}});
    // A speech model beside it.
    auto desired = strell_core::state::load_desired_state(root);
    ASSERT_TRUE(desired);
    strell_core::state::AudioTranscriber speech;
    speech.pipeline_id = "w";
    speech.model_name = "w.bin";
    desired->pipelines.push_back(strell_core::state::PipelineEntry{speech});
    ASSERT_TRUE(strell_core::state::save_desired_state(*desired, root));
    strell_test_support::write_text(root / "models" / "w.bin", "not a real model");
    // llama-swap's stream: the first load asked for fails, the second one
    // succeeds.
    const fs::path script = dir / "events.script";
    // Each block goes from starting to its end state, stopped or ready. The stream is a temporary,
    // so the file is closed and complete by the end of this statement, before anything reads it.
    std::ofstream(script) << "after-health 1\nchunk " << m_is("starting") << "\npause 100\nchunk " << m_is("stopped")
                          << "\nafter-health 2\nchunk " << m_is("starting") << "\npause 100\nchunk " << m_is("ready")
                          << "\n";
    const fs::path calls = dir / "swap-calls.txt";
    extra_env.emplace_back("STAND_IN_SWAP_EVENTS", script.string());
    extra_env.emplace_back("STAND_IN_SWAP_CALLS", calls.string());
    use_stand_in_engine();
    agent = start({"--root", root.string(), "run"}, out);
    ASSERT_TRUE(eventually([&] { return running(llm_status(root)); }, 120s)) << slurp(out);
    // What the model's server logged as it failed.
    strell_test_support::write_text(strell_core::paths::llama_server_log_path(root, "m"),
                                    "0.00.000.001 E llama_model_load: error loading model: not a GGUF file\n");
    // Counts line feeds, one for each load call recorded in the file.
    const auto loads_asked = [&] {
        const std::string text = slurp(calls);
        return std::count(text.begin(), text.end(), '\n');
    };

    // A speech model has no load: refused before anything is sent.
    const std::string w = shown_name("w");
    // Kept to compare after the refused command: identical text proves that serve changed nothing
    // before it refused.
    const std::string desired_text = slurp(root / "state" / "desired.json");
    const Ran speech_wait = cli({"models", "serve", "w", "--wait"});
    EXPECT_EQ(speech_wait.code, 1);
    EXPECT_EQ(speech_wait.out, "");
    EXPECT_EQ(speech_wait.err,
              "error: " + w + " isn't a language model, so there's no load to wait for; serve it without --wait\n");
    EXPECT_EQ(slurp(root / "state" / "desired.json"), desired_text);
    EXPECT_EQ(cli({"models", "set", "w"}).err, "error: " + w + " isn't a language model, so it has no settings\n");

    const std::string m = shown_name("m");
    const Ran failed = cli({"models", "serve", "m", "--wait"});
    EXPECT_EQ(failed.code, 1) << failed.out << agent_log();
    // rfind from position 0 tests for a prefix. The progress lines after it depend on timing, so
    // only the start of the output is fixed.
    EXPECT_EQ(failed.out.rfind("Serving " + m + ".\n", 0), 0u) << failed.out;
    EXPECT_EQ(failed.err, "error: " + m + " failed to load: llama_model_load: error loading model: not a GGUF file\n")
        << agent_log();
    EXPECT_EQ(loads_asked(), 1);

    // The failure from before this wait asked for its load isn't its own.
    const Ran loaded = cli({"models", "serve", "m", "--wait"});
    EXPECT_EQ(loaded.code, 0) << loaded.err << agent_log();
    EXPECT_EQ(loaded.out.rfind("Serving " + m + ".\n", 0), 0u) << loaded.out;
    EXPECT_TRUE(loaded.out.ends_with("\n" + m + " is loaded and answering.\n")) << loaded.out;
    EXPECT_EQ(loads_asked(), 2);

    const Ran again = cli({"models", "serve", "m", "--wait"});
    // Compared whole: with the model already loaded there is no progress line between the two.
    EXPECT_EQ(again.out, "Serving " + m + ".\n" + m + " is loaded and answering.\n") << again.err;
    EXPECT_EQ(loads_asked(), 2) << "a loaded model needs no load";

    // `--context auto` gives the size back and keeps both switches.
    const Ran set = cli({"models", "set", "m", "--context", "8K", "--fit-more-context", "on", "--keep-loaded", "on"});
    EXPECT_EQ(set.code, 0) << set.err;
    const Ran automatic = cli({"models", "set", "m", "--context", "auto"});
    EXPECT_EQ(automatic.out, "Changed " + m + "'s settings. It loads with them on its next request.\n")
        << automatic.err;
    const auto stored = strell_core::state::read_model_settings_file(root);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(stored->contains("m"));
    // The 8K from the first command is gone, while the two switches it turned on survive a command
    // that names neither.
    EXPECT_EQ(stored->at("m"), (strell_core::state::ModelSettings{std::nullopt, true, true}));
}

// Model files the agent's previous run left half downloaded, each desired
// under its pipeline id.
void leave_downloads_undone(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& models) {
    strell_core::state::DesiredState desired;
    for (const auto& [pipeline, file] : models) {
        strell_core::state::LanguageModel lm;
        lm.pipeline_id = pipeline;
        lm.model_name = file;
        desired.pipelines.push_back(strell_core::state::PipelineEntry{lm});
        // The unfinished file sits under its .part name only, so the model doesn't count as
        // installed. The .size text equals the 1'000'000 bytes that held_download() announces.
        strell_test_support::write_text(root / "models" / (file + ".part"), "partial");
        strell_test_support::write_text(root / "models" / (file + ".size"), "1000000");
    }
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(strell_core::state::save_desired_state(desired, root));
}

// A download reply of 1 MB that holds at half way until `rest` opens, then
// sends the rest or, `cut`, resets the connection.
StandInReply held_download(const Gate& rest, bool cut) {
    // Five pieces of 100'000 make 500'000 bytes, half the announced length; five more complete it.
    // The cut variant resets with the second half still owed.
    const std::string piece(100'000, 'm');
    StandInReply reply = StandInReply::status(200).length(1'000'000);
    for (int i = 0; i < 5; ++i) reply.send(piece);
    reply.wait(rest);
    if (cut) return reply.reset();
    for (int i = 0; i < 5; ++i) reply.send(piece);
    return reply;
}

// Two deploys are followed at once through the same stages: held back, downloading, then one cut
// off and one finished. The gates keep both downloads at half way, so each stage can be checked
// without racing the transfer.
TEST_F(ModelsOnTheAgent, DeployWaitFollowsEachDownloadToItsEnd) {
    // Control's answer to a deploy of Chat changes as the test goes on.
    auto chat_is_here = std::make_shared<std::atomic<bool>>(false);
    // Registered ahead of offer(), whose wildcard route matches this path too. The handler shares
    // ownership of the flag and reads it on each request, so a later change affects only later
    // deploys.
    control.on("POST", "/agent/d1/models/chat%2F1/request-deploy", [chat_is_here](const auto&) {
        return StandInReply::json(*chat_is_here ? R"({"status":"already_installed"})" : "{}");
    });
    Gate other_rest, chat_rest;
    control.on("GET", "/models/o.gguf/*", held_download(other_rest, /*cut=*/true));
    control.on("GET", "/models/m.gguf/*", held_download(chat_rest, /*cut=*/false));
    offer(R"({"model_id":"chat/1","display_name":"Chat","model_type":"language_models","size_bytes":1000000,"filename_on_server":"m.gguf"},
             {"model_id":"other","display_name":"Other","model_type":"language_models","size_bytes":1000000,"filename_on_server":"o.gguf"})");
    // The device's id for Chat is "chat" and Control's is "chat/1"; what the two sides have in
    // common is the file name m.gguf.
    leave_downloads_undone(root, {{"chat", "m.gguf"}, {"other", "o.gguf"}});
    // That run was cut short, as were enough before it to hold the
    // downloads back: a restart every two seconds of the last ten minutes.
    strell_test_support::write_text(root / "state" / "running", "");
    const fs::path restarts = root / "state" / "downloads-resumed";
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    std::string times;
    // Runs from 598 down to 2 in steps of 2, giving 299 times, oldest first, all within 600
    // seconds. The counter is unsigned, so the start must be a multiple of the step: from an odd
    // start it would skip 0 and wrap around.
    for (std::uint64_t ago = 598; ago > 0; ago -= 2) times += std::to_string(now - ago) + "\n";
    strell_test_support::write_text(restarts, times);
    agent = start({"--root", root.string(), "run"}, out, /*supervised=*/true);
    ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(out);

    // Starts the command without waiting for it and sends its output to files, which shows() can
    // read while it is still running.
    const auto follow = [&](const std::string& name) {
        auto cmd = console_command(root, {"models", "deploy", name, "--wait"});
        cmd.stdout_stream = platform::Stdio::append_to(dir / (name + ".out"));
        cmd.stderr_stream = platform::Stdio::append_to(dir / (name + ".err"));
        auto child = platform::spawn(cmd);
        EXPECT_TRUE(child);
        return std::move(*child);
    };
    const auto shows = [&](const std::string& name, std::string_view text) {
        return eventually([&] { return has(slurp(dir / (name + ".out")), text); }, 60s);
    };
    platform::Child following_other = follow("other");
    platform::Child following_chat = follow("chat");
    // Held back, the downloads wait for their retry; so do the waits.
    ASSERT_TRUE(shows("other", "[other]: download retries in ")) << slurp(dir / "other.out") << agent_log();
    ASSERT_TRUE(shows("chat", "[chat]: download retries in ")) << slurp(dir / "chat.out");
    // Ends the hold on the downloads. It has to wait until both commands have shown their retry
    // line, which might otherwise never appear.
    fs::remove(restarts);
    ASSERT_TRUE(shows("other", "[other]: downloading")) << slurp(dir / "other.out") << agent_log();
    ASSERT_TRUE(shows("chat", "[chat]: downloading")) << slurp(dir / "chat.out");

    // Control counts a model that is still downloading as on the device.
    *chat_is_here = true;
    // The followed deploy of Chat has already had its ordinary answer, so only this command and
    // later ones get already_installed. Chat's download is still held at half way, which is why
    // the command refuses.
    const Ran early = cli({"models", "deploy", "chat"});
    EXPECT_EQ(early.code, 1);
    EXPECT_EQ(early.err,
              "error: Control lists Chat as on this device already, so it sent no deploy; remove it from this device "
              "in Control, then deploy it again\n");

    // A download that ends without a retry ends the wait.
    other_rest.open();
    // The reset comes after 500'000 of 1'000'000 bytes. Chat is still held at this point, so one
    // wait can end without the other.
    const Ran other = finish(following_other, dir / "other.out", dir / "other.err");
    EXPECT_EQ(other.code, 1) << other.out;
    EXPECT_EQ(other.out.rfind("Asked Control to deploy Other (1.0 MB).\n", 0), 0u) << other.out;
    EXPECT_EQ(other.err,
              "error: the download of o.gguf stopped before it finished; see `tarnwick status` for the error\n");

    // Opened only now, because the refusal above needs Chat to be unfinished.
    chat_rest.open();
    const Ran chat = finish(following_chat, dir / "chat.out", dir / "chat.err");
    EXPECT_EQ(chat.code, 0) << chat.err;
    EXPECT_EQ(chat.err, "");
    EXPECT_EQ(chat.out.rfind("Asked Control to deploy Chat (1.0 MB).\n", 0), 0u) << chat.out;
    EXPECT_TRUE(std::regex_search(chat.out, std::regex("\n[^\n]*\\[chat\\]: installed\n$"))) << chat.out;
    // Each line differs from the one before it.
    std::istringstream lines(chat.out);
    std::string previous, line;
    while (std::getline(lines, line)) {
        EXPECT_NE(line, previous) << chat.out;
        previous = line;
    }

    // Installed: no wait, even when asked for.
    const Ran here = cli({"models", "deploy", "chat", "--wait"});
    // Control gives the same already_installed answer as in the refused case; the outcome differs
    // because the file is now complete on the device.
    EXPECT_EQ(here.code, 0) << here.err;
    EXPECT_EQ(here.out, "Chat is already on this device.\n");

    // The model's id goes in the address as one segment; the request has
    // no body.
    std::size_t chat_requests = 0;
    for (const auto& r : deploy_requests()) {
        if (r.path != "/agent/d1/models/chat%2F1/request-deploy") continue;
        ++chat_requests;
        EXPECT_EQ(*r.header("authorization"), "Bearer device-key");
        // Checked for null first, as the next line dereferences it.
        ASSERT_NE(r.header("content-length"), nullptr);
        EXPECT_EQ(*r.header("content-length"), "0");
        EXPECT_EQ(r.body, "");
    }
    // One each from the followed deploy, the refused one and the last command; Other's request is
    // passed over by its path.
    EXPECT_EQ(chat_requests, 3u);
}

}  // namespace
}  // namespace agent_harness
