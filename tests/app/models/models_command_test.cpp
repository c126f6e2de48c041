// The models arms through the runner frame, against a scripted agent on the
// pipe and a fake Control, with the waits' pauses and limits shrunk: what
// each prints, what it asks, and how it ends.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "tests/app/main/runner_fixture.hpp"
#include "core/settings/paths.hpp"
#include "core/state/session.hpp"
#include "tests/app/models/model_records.hpp"
#include "tests/support/agent_stand_in.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/patience.hpp"

namespace {

using namespace tarnwick::main;
using namespace model_records;
using namespace std::chrono_literals;
namespace ipc = strell_core::daemon::ipc;
namespace child = tarnwick::main::models_child;
using strell_test_support::AgentStandIn;
using strell_test_support::HttpStandIn;
using strell_test_support::StandInReply;
using Clock = std::chrono::steady_clock;
using runner_test::Ran;

// Seconds since the epoch from the wall clock, the scale the snapshots use for state_since and
// retry_at. Elapsed time in the tests is taken from the steady Clock instead, which can't be set
// back.
double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Answers Status with the scripted snapshots in turn (the last one for
// good), and every other request with `reply`, or with what `answer` makes
// of it and the statuses given so far.
class ScriptedAgent {
public:
    using Other = std::function<ipc::Reply(const ipc::Request&, std::size_t statuses_given)>;

    // The handler keeps its own shared pointer to the script, so it doesn't depend on the address
    // of this object. At least one snapshot is needed, because the index below is capped at size()
    // - 1, which wraps round for an empty list.
    explicit ScriptedAgent(std::vector<st::StatusSnapshot> statuses, Other other = ok_to_all)
        : st_(std::make_shared<Script>(std::move(statuses), std::move(other))),
          stand_in_([st = st_](const ipc::Request& r) -> std::optional<ipc::Reply> {
              // Guards the count, which the test may read while the agent is answering. The lock
              // is also held while `other` runs, so that function must not call statuses_given();
              // it gets the count as an argument instead.
              std::lock_guard lock(st->mu);
              if (std::holds_alternative<ipc::request::Status>(r)) {
                  // The old count is the index and the count goes on growing past the end: with
                  // three snapshots, five requests get numbers 0, 1, 2, 2 and 2.
                  const std::size_t i = std::min(st->given++, st->statuses.size() - 1);
                  return ipc::reply::Status{st->statuses[i]};
              }
              return st->other(r, st->given);
          }) {}

    static ipc::Reply ok_to_all(const ipc::Request&, std::size_t) { return ipc::reply::Ok{}; }

    // The requests other than Status, in order.
    std::vector<ipc::Request> changes() const {
        std::vector<ipc::Request> out;
        for (auto& r : stand_in_.requests())
            if (!std::holds_alternative<ipc::request::Status>(r)) out.push_back(r);
        return out;
    }
    // Counts status requests answered, not snapshots used up, so it tells how often a command
    // looked.
    std::size_t statuses_given() const {
        std::lock_guard lock(st_->mu);
        return st_->given;
    }

private:
    struct Script {
        Script(std::vector<st::StatusSnapshot> s, Other o) : statuses(std::move(s)), other(std::move(o)) {}
        std::vector<st::StatusSnapshot> statuses;
        Other other;
        std::mutex mu;
        std::size_t given = 0;
    };
    // Must stay above stand_in_: members are built in declaration order, and the handler copies
    // this pointer while stand_in_ is being built.
    std::shared_ptr<Script> st_;
    AgentStandIn stand_in_;
};

// Runs whole commands through the runner fixture and compares exit code, output and error text.
// The fake Control lives as long as the test, while each test creates its own scripted agent, or
// none to stand for an agent that isn't running. A test also chooses whether to register the
// device, since some cases need it unregistered.
class ModelsArms : public runner_test::RunnerTest {
protected:
    ModelsArms() {
        settings.agent.ask_limit = 2s;
        settings.agent.ask_limit_long = 2s;
        settings.agent.ask_limit_removal = 2s;
        settings.model_waits.deploy_poll = 20ms;
        // The limit also shows up in messages: the texts with "1 s" below are written from this
        // value.
        settings.model_waits.deploy_arrival_limit = 1s;
        settings.model_waits.load_poll = 20ms;
        // Prompt enough for every test but the ones about a wait's note.
        settings.agent.notice_after = 10s;
    }

    Ran models(ModelsSubcommand c, bool json = false) { return run(command::Models{json, std::move(c)}); }

    // Saves a session that points at the fake Control. The key "key" is what later appears in the
    // request's authorization header.
    void register_device() {
        strell_core::state::Session s;
        s.identity = {"d1", "key", control.base_url(), std::string("Desk"), std::nullopt};
        s.transport.kind = "zenoh";
        ASSERT_TRUE(strell_core::state::save_session(strell_core::paths::session_file(dir.path()), s));
    }
    // Three entries, of which the image model can't be run here. The id "q/1" contains a slash on
    // purpose, to show how it is written into a request path.
    void offer_catalogue() {
        control.on("GET", "/agent/d1/available-models",
                   StandInReply::json(R"({"models":[
                       {"model_id":"q/1","display_name":"Qwen","model_type":"language_models","size_bytes":4900000000,"filename_on_server":"q.gguf"},
                       {"model_id":"w1","display_name":"Whisper","model_type":"audio_transcription","size_bytes":150000000,"filename_on_server":"w.bin"},
                       {"model_id":"i1","display_name":"Pictures","model_type":"image_classification","size_bytes":1,"filename_on_server":"i.onnx"}]})"));
    }

    HttpStandIn control;
    const std::string not_running = "error: Tarnwick Strell isn't running; start it with `tarnwick service install`\n";
};

TEST_F(ModelsArms, WithoutAnAgentEveryArmButTheCatalogueSaysHowToStartIt) {
    register_device();
    offer_catalogue();
    // The wildcard accepts a deploy of any model, so what fails below is the missing agent and not
    // Control.
    control.on("POST", "/agent/d1/models/*", StandInReply::json("{}"));
    // Covers the bare command, its JSON form, each subcommand that works on the device's models,
    // and the separate serve command.
    const CliCommand needing_the_agent[] = {
        command::Models{}, command::Models{true, child::List{}}, command::Models{false, child::Serve{"q"}},
        command::Models{false, child::Stop{"q"}}, command::Models{false, child::Remove{"q"}},
        command::Models{false, child::Set{"q", ContextSize{}}}, command::Serve{"q", true}};
    for (const auto& c : needing_the_agent) {
        const Ran ran = run(c);
        EXPECT_EQ(ran.code, 1);
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, not_running);
    }
    // Control is registered and ready, yet these commands stop at the missing agent before they
    // turn to it.
    EXPECT_EQ(control.requests().size(), 0u) << "a known name needs no catalogue";

    const Ran listed = models(child::Available{});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.out,
              "Qwen     language model       4.9 GB  q/1\n"
              "Whisper  transcription      150.0 MB  w1\n");
    // The deploy goes to Control first and needs no agent; the wait that follows does. So the line
    // about asking stays on standard output, and the error comes after it.
    const Ran deployed = models(child::Deploy{"qwen", true});
    EXPECT_EQ(deployed.out, "Asked Control to deploy Qwen (4.9 GB).\n");
    EXPECT_EQ(deployed.err, not_running);
}

TEST_F(ModelsArms, ListsTheDevicesModelsOrSaysHowToGetOne) {
    {
        ScriptedAgent agent({snapshot_of({})});
        EXPECT_EQ(models(child::List{}).out,
                  "No models on this device. See what Control offers with `tarnwick models available`, then add one "
                  "with `tarnwick models deploy <model>`.\n");
        // With JSON asked for, an empty device gives an empty list and no advice, so the output
        // can still be parsed.
        EXPECT_EQ(models(child::List{}, true).out, "[]\n");
    }
    ScriptedAgent agent({snapshot_of({named(language_model("p1"), "Qwen"), speech_model("w")})});
    const Ran plain = run(command::Models{});
    // The speech model has no display name and is shown by its file name.
    EXPECT_EQ(plain.out, "Qwen [p1]: installed\nw.bin [w]: installed\n");
    EXPECT_EQ(models(child::List{}).out, plain.out);
    const Ran json = models(child::List{}, true);
    // Searching backwards from position 0 can match at the very start and nowhere else, so this is
    // a test for a prefix that fixes the first members and their order.
    EXPECT_EQ(json.out.rfind("[\n  {\n    \"pipeline_id\": \"p1\",\n    \"model_name\": \"p1.gguf\",\n", 0), 0u)
        << json.out;
    EXPECT_TRUE(json.out.ends_with("\n  }\n]\n")) << json.out;
}

TEST_F(ModelsArms, DeployAsksControlAndTakesItsAlreadyInstalledAnswer) {
    offer_catalogue();
    // The device has no session yet, so the command fails before sending anything, the catalogue
    // request included.
    const Ran unregistered = models(child::Deploy{"qwen"});
    EXPECT_EQ(unregistered.err,
              "error: this device isn't registered; register it with `tarnwick register --registration-key <key>`\n");
    EXPECT_EQ(control.requests().size(), 0u);

    register_device();
    // The answer's body isn't JSON, and the deploy still counts as asked for: a body that can't be
    // read is not taken as a refusal.
    control.on("POST", "/agent/d1/models/q%2F1/request-deploy", StandInReply::text("not json"));
    const Ran asked = models(child::Deploy{"QWEN"});
    EXPECT_EQ(asked.code, 0) << asked.err;
    EXPECT_EQ(asked.out, "Asked Control to deploy Qwen (4.9 GB).\nFollow it with `tarnwick models`.\n");
    const auto sent = control.requests().back();
    // The slash in the id is sent as %2F. Left as it is, it would split the id into two path
    // segments and name another resource.
    EXPECT_EQ(sent.path, "/agent/d1/models/q%2F1/request-deploy");
    EXPECT_EQ(*sent.header("authorization"), "Bearer key");
    // The post has no body, and the length is stated as 0 and not left out.
    EXPECT_EQ(*sent.header("content-length"), "0");
    EXPECT_EQ(sent.body, "");

    const Ran unrunnable = models(child::Deploy{"Pictures"});
    // Control does list this entry, but its kind can't run here, so it is filtered out before
    // names are compared and reads as unknown.
    EXPECT_EQ(unrunnable.err, "error: Control offers no model called \"Pictures\"; `tarnwick models available` lists them\n");

    // From here on Control claims that w1 is on the device already. What the command makes of that
    // depends on the agent's own view, which the cases below vary.
    control.on("POST", "/agent/d1/models/w1/request-deploy", StandInReply::json(R"({"status":"already_installed"})"));
    st::ModelView downloading = speech_model("w");
    downloading.installed = false;
    downloading.progress = st::ProgressView{"downloading", 10, std::nullopt, std::nullopt};
    {
        // The agent has the file only in part. Waiting would be pointless because Control sent no
        // deploy, so the command ends with an error that tells how to get out of the disagreement.
        ScriptedAgent agent({snapshot_of({downloading})});
        const Ran ran = models(child::Deploy{"w1", true});
        EXPECT_EQ(ran.code, 1);
        EXPECT_EQ(ran.err,
                  "error: Control lists Whisper as on this device already, so it sent no deploy; remove it from this "
                  "device in Control, then deploy it again\n");
    }
    // Installed here, also when another pipeline of the same file comes first
    // and is still downloading.
    st::ModelView second = speech_model("w2");
    // A different pipeline id with the same file, because the catalogue entry is tied to the
    // device by file name.
    second.model_name = "w.bin";
    for (const auto& held : {std::vector<st::ModelView>{speech_model("w")}, std::vector{downloading, second}}) {
        ScriptedAgent agent({snapshot_of(held)});
        const Ran here = models(child::Deploy{"w1", true});
        EXPECT_EQ(here.code, 0) << here.err;
        EXPECT_EQ(here.out, "Whisper is already on this device.\n");
        // One look settles it; a second status request would mean that the wait had started
        // although the file was there.
        EXPECT_EQ(agent.statuses_given(), 1u) << "no wait";
    }
}

TEST_F(ModelsArms, DeployWaitFollowsTheDownloadUntilInstalled) {
    register_device();
    offer_catalogue();
    control.on("POST", "/agent/d1/models/*", StandInReply::json("{}"));
    st::ModelView loading = speech_model("w");
    loading.installed = false;
    // Makes a snapshot whose single model is downloading at the given percentage; the base model
    // is left unchanged.
    auto at = [&](std::uint8_t pct) {
        st::ModelView m = loading;
        m.progress = st::ProgressView{"downloading", pct, std::nullopt, std::nullopt};
        return snapshot_of({m});
    };
    st::ModelView retrying = loading;
    // The fraction of a second is cut off, so at most 600 seconds remain when the line is printed,
    // which shows as 10 min.
    retrying.retry_at = static_cast<std::uint64_t>(wall_now()) + 600;
    // The first snapshot has no model yet and prints no line. The repeated 5% prints once, because
    // a line is written when the text changes. The retry between 40% and 90% is a pause in the
    // download and must not end the wait.
    ScriptedAgent agent({snapshot_of({}), at(5), at(5), at(40), snapshot_of({retrying}), at(90),
                         snapshot_of({speech_model("w")})});
    const Ran ran = models(child::Deploy{"whisper", true});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out,
              "Asked Control to deploy Whisper (150.0 MB).\n"
              "Whisper [w]: downloading 5%\n"
              "Whisper [w]: downloading 40%\n"
              "Whisper [w]: download retries in 10 min\n"
              "Whisper [w]: downloading 90%\n"
              "Whisper [w]: installed\n");
}

TEST_F(ModelsArms, DeployWaitGivesUpOnADownloadThatStoppedOrNeverCame) {
    register_device();
    offer_catalogue();
    control.on("POST", "/agent/d1/models/*", StandInReply::json("{}"));
    st::ModelView stopped = speech_model("w");
    stopped.installed = false;
    st::ModelView downloading = stopped;
    downloading.progress = st::ProgressView{"downloading", 5, std::nullopt, std::nullopt};
    {
        // Once the download has been seen, a model that is neither installed nor downloading, with
        // no retry time, means the download has stopped.
        ScriptedAgent agent({snapshot_of({downloading}), snapshot_of({stopped})});
        const Ran ran = models(child::Deploy{"w1", true});
        EXPECT_EQ(ran.code, 1);
        EXPECT_EQ(ran.out, "Asked Control to deploy Whisper (150.0 MB).\nWhisper [w]: downloading 5%\n");
        EXPECT_EQ(ran.err,
                  "error: the download of w.bin stopped before it finished; see `tarnwick status` for the error\n");
    }
    {
        // Control refused the file at once: the model arrives with its
        // download already failed, between two looks.
        st::ModelView refused = stopped;
        refused.download_error = "not licensed for this device";
        ScriptedAgent agent({snapshot_of({}), snapshot_of({refused})});
        const Ran ran = models(child::Deploy{"w1", true});
        EXPECT_EQ(ran.code, 1);
        EXPECT_EQ(ran.err,
                  "error: the download of w.bin stopped before it finished; see `tarnwick status` for the error\n");
        // One look found nothing and the next found the failure, so the command ended at once and
        // didn't use up the arrival limit.
        EXPECT_EQ(agent.statuses_given(), 2u);
    }
    // The single empty snapshot is repeated for good, so the model never arrives.
    ScriptedAgent agent({snapshot_of({})});
    // Silent no longer while it waits for the model to come: the wait says
    // what it waits for and how long at most, once.
    settings.agent.notice_after = 100ms;
    const auto began = Clock::now();
    const Ran never = models(child::Deploy{"w1", true});
    const auto took = Clock::now() - began;
    EXPECT_EQ(never.err,
              "note: waiting for Whisper to reach this device (at most 1 s)\n"
              "error: the deploy hasn't reached this device after 1 s; it may still arrive (check `tarnwick models`)\n");
    // The lower bound shows that the whole second was waited out. The upper one is generous, so a
    // slow machine doesn't fail the test, while a wait without end does.
    EXPECT_GT(took, settings.model_waits.deploy_arrival_limit);
    EXPECT_LT(took, settings.model_waits.deploy_arrival_limit + strell_test_support::patience(5s));
}

TEST_F(ModelsArms, ServeAndStopSendSetServingAndShowTheAgentsRefusal) {
    const st::ModelView idle = named(language_model("p1"), "Qwen");
    // Refuses to serve or stop "w" and agrees to everything else, so one agent covers both the
    // successes and the refusal.
    ScriptedAgent agent({snapshot_of({idle, speech_model("w")})}, [](const ipc::Request& r, std::size_t) -> ipc::Reply {
        if (auto* s = std::get_if<ipc::request::SetServing>(&r); s && s->pipeline_id == "w")
            return ipc::reply::Err{"w isn't downloaded yet"};
        return ipc::reply::Ok{};
    });
    // The model is named by display name, by id in capitals and by plain id. In the separate serve
    // command the second value asks for a stop, so true there goes with serve being false.
    const struct {
        CliCommand command;
        bool serve;
        std::string out;
    } cases[] = {
        {command::Models{false, child::Serve{"qwen"}}, true, "Serving Qwen.\n"},
        {command::Models{false, child::Stop{"P1"}}, false, "Stopped serving Qwen.\n"},
        {command::Serve{"p1", false}, true, "Serving Qwen.\n"},
        {command::Serve{"p1", true}, false, "Stopped serving Qwen.\n"},
    };
    for (const auto& c : cases) {
        // The agent lives through the whole loop and its record keeps growing, so each round
        // compares with the count before it.
        const auto before = agent.changes().size();
        const Ran ran = run(c.command);
        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(ran.out, c.out);
        const auto changes = agent.changes();
        ASSERT_EQ(changes.size(), before + 1);
        // Whatever name was typed, the request carries the pipeline id.
        EXPECT_EQ(changes.back(), ipc::Request(ipc::request::SetServing{"p1", c.serve}));
    }
    const Ran refused = models(child::Serve{"w"});
    EXPECT_EQ(refused.code, 1);
    // The agent's own words are shown, with just the "error: " in front.
    EXPECT_EQ(refused.err, "error: w isn't downloaded yet\n");

    // A speech model has no load to wait for; nothing is sent.
    const auto before = agent.changes().size();
    // The kind of model is checked before anything is sent. Otherwise the command could report an
    // error and still have changed what is served.
    const Ran speech = models(child::Serve{"w", true});
    EXPECT_EQ(speech.err,
              "error: w.bin isn't a language model, so there's no load to wait for; serve it without --wait\n");
    EXPECT_EQ(agent.changes().size(), before);
}

TEST_F(ModelsArms, ServeWaitAsksForTheLoadAndCountsOnlyNewerFailures) {
    // An hour back, clearly before any command in this test. A failure with this time belongs to
    // an earlier load and must not end the wait; those at wall_now() + 60 are sure to count as
    // newer than the request.
    const double long_ago = wall_now() - 3600;
    const st::ModelView base = serving(named(language_model("p1"), "Qwen"));
    const struct {
        const char* what;
        std::vector<st::StatusSnapshot> statuses;
        // How many load requests are expected after the serving one. An idle or failed model needs
        // one; a model that is loaded or already starting gets none.
        std::size_t loads;
        int code;
        // The end of the output. Rows that fail leave it empty, which matches any ending, so for
        // them the error text and exit code decide.
        std::string last_out, err;
    } cases[] = {
        {"already loaded", {snapshot_of({in_state(base, st::LoadState::Loaded)})}, 0, 0,
         "Serving Qwen.\nQwen is loaded and answering.\n", ""},
        {"idle, then loaded after an old failure",
         {snapshot_of({in_state(base, st::LoadState::Idle, long_ago)}),
          snapshot_of({in_state(base, st::LoadState::Failed, long_ago, "old")}),
          snapshot_of({in_state(base, st::LoadState::Loading, wall_now())}),
          snapshot_of({in_state(base, st::LoadState::Loaded, wall_now())})},
         1, 0, "Qwen is loaded and answering.\n", ""},
        {"a newer failure", {snapshot_of({in_state(base, st::LoadState::Failed, long_ago, "old")}),
                             snapshot_of({in_state(base, st::LoadState::Failed, wall_now() + 60, "out of memory")})},
         1, 1, "", "error: Qwen failed to load: out of memory\n"},
        {"a newer failure without a reason", {snapshot_of({in_state(base, st::LoadState::Idle)}),
                                              snapshot_of({in_state(base, st::LoadState::Failed, wall_now() + 60)})},
         1, 1, "", "error: Qwen failed to load: its engine gave no reason\n"},
        {"gone", {snapshot_of({in_state(base, st::LoadState::Starting)}), snapshot_of({})}, 0, 1, "",
         "error: the model is no longer on this device\n"},
    };
    for (const auto& c : cases) {
        ScriptedAgent agent(c.statuses);
        // The limit of 60 seconds is far beyond what the scripted snapshots take, so these cases
        // end through a state and not through the limit.
        const Ran ran = models(child::Serve{"qwen", true, 60});
        EXPECT_EQ(ran.code, c.code) << c.what << ran.err;
        EXPECT_TRUE(ran.out.starts_with("Serving Qwen.\n")) << c.what << ran.out;
        EXPECT_TRUE(ran.out.ends_with(c.last_out)) << c.what << ran.out;
        EXPECT_EQ(ran.err, c.err) << c.what;
        const auto changes = agent.changes();
        ASSERT_EQ(changes.size(), 1 + c.loads) << c.what;
        // Serving is asked for first even when the model is serving already; a load request may
        // only follow it.
        EXPECT_EQ(changes[0], ipc::Request(ipc::request::SetServing{"p1", true})) << c.what;
        // Without a load there is no second entry to look at.
        if (c.loads) {
            EXPECT_EQ(changes[1], ipc::Request(ipc::request::LoadModel{"p1"})) << c.what;
        }
    }
}

TEST_F(ModelsArms, ServeWaitShowsEachNewStateOnceAndKeepsItsLimit) {
    const st::ModelView base = serving(named(language_model("p1"), "Qwen"));
    st::ModelView loading = in_state(base, st::LoadState::Loading, wall_now());
    loading.port = 8201;
    loading.context = 4096;
    // The shown progress compares time spent loading with this estimate. With a billion seconds
    // expected it stays at about 0% however slow the machine is, so the expected text is stable.
    loading.load_expected_secs = 1e9;
    st::StatusSnapshot busy = snapshot_of({loading});
    strell_core::engines::EngineHealth llm;
    llm.kind = "llm";
    llm.running = true;
    llm.models = {"p1"};
    busy.engines.push_back(llm);
    {
        ScriptedAgent agent({busy});
        // With a limit of 0 the command still looks once and prints the state it found before it
        // gives up, so the user learns how far the load had come.
        const Ran ran = models(child::Serve{"p1", true, 0});
        EXPECT_EQ(ran.code, 1);
        EXPECT_EQ(ran.out, "Serving Qwen.\nQwen (p1) [p1]: serving on 8201, context 4096, loading into memory, about 0%\n");
        EXPECT_EQ(ran.err, "error: Qwen didn't load within 0 s; see `tarnwick status`\n");
    }
    st::StatusSnapshot loaded = busy;
    // Only the state differs from the busy snapshot, so the last line can come from nothing but
    // the change to loaded.
    loaded.models[0].state = st::LoadState::Loaded;
    // Three identical looks must give one line of progress between them.
    ScriptedAgent agent({busy, busy, busy, loaded});
    const Ran ran = models(child::Serve{"p1", true, 60});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out,
              "Serving Qwen.\n"
              "Qwen (p1) [p1]: serving on 8201, context 4096, loading into memory, about 0%\n"
              "Qwen is loaded and answering.\n");
}

TEST_F(ModelsArms, RemoveAndSettingsTellWhatTheyChanged) {
    st::ModelView fixed = serving(named(language_model("p1"), "Qwen"));
    // Starting values that differ from an empty set of settings, so that a change which forgot to
    // keep the others would show.
    fixed.settings = strell_core::state::ModelSettings{8192, true, false};
    st::ModelView aliased = language_model("p2");
    aliased.alias = "coder";
    ScriptedAgent agent({snapshot_of({fixed, aliased, speech_model("w")})});
    using strell_core::state::ModelSettings;
    // Each row gives the command, the expected texts and the request, which is empty where the
    // command must refuse. A set command changes just the values it names: giving p1 an empty
    // context sends no size but keeps true and false for the other two. The agent's snapshot never
    // changes, so the last row starts from 8192 again. The sentence about the next request appears
    // for p1, which is serving, and not for p2, which isn't.
    const struct {
        child::Set set;
        std::string out, err;
        std::optional<ipc::request::SetModelSettings> sent;
    } cases[] = {
        {{"w"}, "", "error: w.bin isn't a language model, so it has no settings\n", std::nullopt},
        {{"w", ContextSize{}}, "", "error: w.bin isn't a language model, so it has no settings\n", std::nullopt},
        {{"p1"}, "", "error: nothing to change: give --context, --fit-more-context or --keep-loaded\n", std::nullopt},
        {{"p1", ContextSize{}}, "Changed Qwen's settings. It loads with them on its next request.\n", "",
         ipc::request::SetModelSettings{"p1", ModelSettings{std::nullopt, true, false}}},
        {{"coder", ContextSize{32768}, OnOff::On, OnOff::On}, "Changed coder's settings.\n", "",
         ipc::request::SetModelSettings{"p2", ModelSettings{32768, true, true}}},
        {{"p1", std::nullopt, OnOff::Off}, "Changed Qwen's settings. It loads with them on its next request.\n", "",
         ipc::request::SetModelSettings{"p1", ModelSettings{8192, false, false}}},
    };
    for (const auto& c : cases) {
        const auto before = agent.changes().size();
        const Ran ran = models(c.set);
        EXPECT_EQ(ran.out, c.out) << c.set.model;
        EXPECT_EQ(ran.err, c.err) << c.set.model;
        const auto changes = agent.changes();
        // A refused change must leave the record as it was, so an error text alone isn't enough to
        // pass.
        ASSERT_EQ(changes.size(), before + (c.sent ? 1 : 0)) << c.set.model;
        if (c.sent) {
            EXPECT_EQ(changes.back(), ipc::Request(*c.sent));
        }
    }

    // The alias is found whatever its case and is also what the message calls the model, as p2 has
    // no display name. The request again uses the pipeline id.
    const Ran removed = models(child::Remove{"CODER"});
    EXPECT_EQ(removed.code, 0) << removed.err;
    EXPECT_EQ(removed.out, "Removed coder from this device.\n");
    EXPECT_EQ(removed.err, "") << "a prompt answer needs no word on waiting";
    EXPECT_EQ(agent.changes().back(), ipc::Request(ipc::request::RemoveModel{"p2"}));
    const Ran unknown = models(child::Remove{"nope"});
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "error: this device has no model called \"nope\"; `tarnwick models` lists them\n");
}

TEST_F(ModelsArms, ARemovalTheAgentIsSlowToAnswerIsSaidToBeWaitedFor) {
    // Much shorter than the agent's pause of 300 ms below, so the note is due, while the removal
    // limit of 5 s leaves ample room for the answer. That limit is the "at most 5 s" in the note.
    settings.agent.notice_after = 20ms;
    settings.agent.ask_limit_removal = 5s;
    const st::ModelView model = named(language_model("p1"), "Qwen");
    // Status is answered at once and everything else late, so the delay falls on the removal. The
    // model is captured by value, so the handler has its own copy.
    AgentStandIn agent([model](const ipc::Request& r) -> std::optional<ipc::Reply> {
        if (std::holds_alternative<ipc::request::Status>(r)) return ipc::reply::Status{snapshot_of({model})};
        std::this_thread::sleep_for(300ms);
        return ipc::reply::Ok{};
    });
    const Ran removed = models(child::Remove{"p1"});
    EXPECT_EQ(removed.code, 0) << removed.err;
    EXPECT_EQ(removed.out, "Removed Qwen from this device.\n");
    // The look at the status before it may be told too on a loaded machine,
    // where it can outlast the 20 ms; the removal's own note is what counts.
    std::vector<std::string> lines;
    // Splits the error text at line ends. The condition both finds the next line end and stops the
    // loop when there is none, so text after the last one would be left out.
    for (std::size_t from = 0, to; (to = removed.err.find('\n', from)) != std::string::npos; from = to + 1)
        lines.push_back(removed.err.substr(from, to - from));
    ASSERT_FALSE(lines.empty()) << removed.err;
    EXPECT_EQ(lines.back(),
              "note: waiting for the agent to remove Qwen; it waits for the model's engine to let go of it first (at "
              "most 5 s)");
    // Looks at the lines before the last one; there may be none, and then nothing is checked. The
    // text stops at the bracket because the limit after it belongs to a different wait.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        EXPECT_TRUE(lines[i].starts_with("note: waiting for the agent to answer (")) << removed.err;
}

}  // namespace
