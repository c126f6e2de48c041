// Transcription through the running agent: it installs and starts the
// stand-in whisper-server, a client posts to the gateway, and the stand-in
// records what reaches it and answers as scripted; an enrolled device tells
// Control of each transcription on the model's results key.

#include <fstream>
#include <set>
#include <thread>

#include "core/platform/process_procfs_linux.hpp"
#include "core/state/desired.hpp"
#include "tests/integration/agent_harness.hpp"
#include "tests/integration/enrolled_device.hpp"
#include "tests/integration/stand_in_builds.hpp"
#include "tests/support/audio_builders.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gateway_client.hpp"

namespace {

using namespace agent_harness;
namespace state = strell_core::state;
namespace b = strell_test_support::audio;
using strell_test_support::GatewayClient;

class Transcription : public AgentRun {
protected:
    fs::path out = dir / "agent.out";
    fs::path record = dir / "forms";
    fs::path script = dir / "script";
    std::uint16_t whisper_port = strell_test_support::free_tcp_port();
    StandInBuilds builds;

    void put_model() {
        fs::create_directories(root / "models");
        std::ofstream(root / "models" / "ggml-base.bin") << "model";
    }

    // `tarnwick run` with the speech model set to serve, its build offered
    // by the store when `offered`.
    void start_agent(bool offered = true) {
        put_model();
        fs::create_directories(record);
        if (offered) builds.offer(dir.path(), "whisper-cpp", "v1", "strell_whisper_server", "whisper-server");
        builds.publish();
        state::DesiredState desired;
        state::AudioTranscriber talk{"stt-1", "ggml-base.bin", {}, state::SttServing{"talk", {}, std::nullopt}};
        desired.pipelines.push_back(state::PipelineEntry{talk});
        ASSERT_TRUE(state::save_desired_state(desired, root));
        extra_env = builds.env();
        extra_env.emplace_back("TARNWICK_STT_BACKEND_PORT", std::to_string(whisper_port));
        extra_env.emplace_back("STAND_IN_WHISPER_RECORD", record.string());
        extra_env.emplace_back("STAND_IN_WHISPER_SCRIPT", script.string());
        start_gateway_agent(out);
    }

    fs::path whisper_program() const { return root / "engines" / "stt" / "whisper" / "whisper-server"; }

    std::optional<strell_test_support::HttpReply> post(const std::string& body, const std::string& type) {
        GatewayClient c(serve_port);
        return c.request("POST", "/v1/audio/transcriptions", {{"Content-Type", type}}, body);
    }

    std::string log_after(const std::string& line) {
        std::string log;
        strell_test_support::eventually(
            [&] {
                log = slurp(root / "logs" / "agent.log");
                return log.find(line) != std::string::npos;
            },
            10s, 20ms);
        return log;
    }
};

TEST_F(Transcription, RunStartsWhisperServerAndItsAnswersComeBackUnchanged) {
    start_agent();
    // The agent installs the build and starts whisper-server with the
    // model's line, its output in stt.log.
    ASSERT_TRUE(strell_test_support::eventually([&] { return GatewayClient(whisper_port).connected(); }, 120s, 20ms))
        << slurp(root / "logs" / "agent.log");
    const auto servers = processes_of(whisper_program());
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(*platform::procfs::read_cmdline(servers[0]),
              (std::vector<std::string>{whisper_program().string(), "--model", (root / "models" / "ggml-base.bin").string(),
                                        "--host", "127.0.0.1", "--port", std::to_string(whisper_port)}));
    const std::string port = std::to_string(whisper_port);
    EXPECT_NE(log_after("serving talk (stt) on port " + port).find("serving talk (stt) on port " + port),
              std::string::npos);
    EXPECT_TRUE(strell_test_support::eventually([&] {
        return slurp(root / "logs" / "stt.log").find("whisper-server stand-in listening on 127.0.0.1:" + port) !=
               std::string::npos;
    })) << slurp(root / "logs" / "stt.log");
    const std::string type = "multipart/form-data; boundary=XyZ";

    // WAV: the form byte for byte, its Content-Type too.
    const std::string wav_form = b::form_body(
        {{"model", "whisper-1"}, {"file", std::string("RIFF\x10\0\0\0WAVEdata", 16) + "pcm", "a.wav", "audio/wav"}},
        "XyZ");
    auto wav = post(wav_form, type);
    ASSERT_TRUE(wav) << slurp(out);
    EXPECT_EQ(wav->status, 200) << wav->body;
    EXPECT_EQ(wav->body, R"({"text":"stand-in transcript"})");
    EXPECT_EQ(slurp(record / "1.body"), wav_form);
    EXPECT_EQ(slurp(record / "1.type"), type);

    // WebM and Ogg Opus: one audio.wav part of 16 kHz mono; the rest kept.
    const auto packets = b::opus_packets(5);
    int n = 1;
    for (const std::string& file : {b::webm_opus(packets), b::ogg_opus(packets)}) {
        ++n;
        const std::string form = b::form_body({{"model", "whisper-1"}, {"file", file, "rec", "audio/ogg"}}, "XyZ");
        auto converted = post(form, type);
        ASSERT_TRUE(converted);
        EXPECT_EQ(converted->status, 200) << converted->body;
        const std::string sent = slurp(record / (std::to_string(n) + ".body"));
        const std::string sent_type = slurp(record / (std::to_string(n) + ".type"));
        ASSERT_EQ(sent_type.rfind("multipart/form-data; boundary=strell-audio-", 0), 0u) << sent_type;
        const std::string boundary = sent_type.substr(sent_type.find('=') + 1);
        EXPECT_EQ(sent.rfind("--" + boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n--" +
                                 boundary +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
                                 "Content-Type: audio/wav\r\n\r\nRIFF",
                             0),
                  0u);
        const std::size_t wav_at = sent.find("RIFF");
        EXPECT_EQ(sent.substr(wav_at + 22, 6), std::string("\x01\0\x80\x3e\0\0", 6));
        EXPECT_EQ(sent.size(), wav_at + 44 + 5 * 640 + std::string("\r\n--").size() + boundary.size() + 4);
    }
    EXPECT_NE(log_after("reply finished").find("reply finished"), std::string::npos);

    // whisper-server's 500 as it wrote it; the reason only in the log.
    std::ofstream(script) << "500\n" << R"({"error":"Failed to decode audio"})";
    auto failed = post(wav_form, type);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    EXPECT_EQ(failed->body, R"({"error":"Failed to decode audio"})");
    ASSERT_TRUE(failed->header("content-type"));
    EXPECT_EQ(*failed->header("content-type"), "application/json");
    const std::string log = log_after("it couldn't read the audio");
    EXPECT_NE(log.find("transcription failed"), std::string::npos) << log;
    EXPECT_NE(log.find("it couldn't read the audio"), std::string::npos) << log;

    // Not this route: a GET on the path.
    GatewayClient c(serve_port);
    auto get = c.request("GET", "/v1/audio/transcriptions");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 404);
}

TEST_F(Transcription, AnEnrolledDeviceReportsEachTranscriptionsFiguresAndNothingElse) {
    strell_test_support::ZenohRouter router(login_router());
    enrol(root, router.endpoint("tcp"));
    start_agent();
    ASSERT_TRUE(strell_test_support::eventually([&] { return GatewayClient(whisper_port).connected(); }, 120s, 20ms))
        << slurp(root / "logs" / "agent.log");
    const std::string audio = std::string("RIFF\x10\0\0\0WAVEdata", 16) + "pcm";
    const std::string form = b::form_body({{"model", "whisper-1"}, {"file", audio, "a.wav", "audio/wav"}}, "XyZ");
    const auto before = std::chrono::system_clock::now();
    auto reply = post(form, "multipart/form-data; boundary=XyZ");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;

    const std::string prefix = "vexel/devices/d1/models/stt-1/results/";
    std::vector<strell_test_support::ZenohRouter::Put> results;
    ASSERT_TRUE(strell_test_support::eventually([&] {
        results.clear();
        for (const auto& p : router.puts())
            if (p.key.rfind(prefix, 0) == 0) results.push_back(p);
        return !results.empty();
    }, 20s, 20ms)) << slurp(root / "logs" / "agent.log");
    ASSERT_EQ(results.size(), 1u);
    const std::string& record = results[0].payload;
    EXPECT_EQ(record.rfind(R"({"model_id":"talk","model_type":"audio_transcription","sub_model_type":"speech_to_text",)"
                           R"("model_output_type":"text","model_output":"stats_only","model_output_confidence":1.0,)"
                           R"("model_output_start_time":")",
                           0),
              0u)
        << record;
    EXPECT_NE(record.find(R"(,"model_output_metadata":{"audio_bytes":)" + std::to_string(form.size()) +
                          R"(,"location":"local","source":"serving_proxy"}})"),
              std::string::npos)
        << record;
    // Neither what was said nor what came back.
    EXPECT_EQ(record.find("stand-in transcript"), std::string::npos) << record;
    EXPECT_EQ(record.find("WAVE"), std::string::npos) << record;
    // Keyed by the moment it went out.
    const auto sent_at = std::stoull(results[0].key.substr(prefix.size()));
    EXPECT_GE(sent_at, static_cast<unsigned long long>(
                           std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count()));

    // Transcriptions answered together reach the main loop as one batch:
    // each still gets its own record.
    std::vector<std::thread> together;
    for (int i = 0; i < 3; ++i)
        together.emplace_back([&] {
            auto again = post(form, "multipart/form-data; boundary=XyZ");
            EXPECT_TRUE(again && again->status == 200);
        });
    for (auto& t : together) t.join();
    std::set<std::string> keys;
    EXPECT_TRUE(strell_test_support::eventually([&] {
        keys.clear();
        for (const auto& p : router.puts())
            if (p.key.rfind(prefix, 0) == 0) keys.insert(p.key);
        return keys.size() == 4;
    }, 20s, 20ms)) << keys.size();
}

// A kill of the agent leaves whisper-server running on its port. The next
// start ends it, rather than finding the port taken at every try, and
// serves with a whisper-server of its own.
TEST_F(Transcription, AStartAfterAKillEndsTheWhisperServerItLeft) {
    start_agent();
    ASSERT_TRUE(strell_test_support::eventually([&] { return GatewayClient(whisper_port).connected(); }, 120s, 20ms))
        << slurp(root / "logs" / "agent.log");
    ::kill(static_cast<pid_t>(agent->pid()), SIGKILL);
    (void)wait_exit(*agent, 10s);
    agent.reset();
    const auto left = processes_of(whisper_program());
    ASSERT_EQ(left.size(), 1u);

    const std::size_t first_run = slurp(root / "logs" / "agent.log").size();
    start_gateway_agent(out);
    const std::string serving = "serving talk (stt) on port " + std::to_string(whisper_port);
    std::string log;
    ASSERT_TRUE(strell_test_support::eventually(
        [&] {
            log = slurp(root / "logs" / "agent.log").substr(first_run);
            return log.find(serving) != std::string::npos;
        },
        60s, 50ms))
        << log;
    // A server of several threads can read as ended while one of them still
    // holds the port, so one try may still find it taken; the next one serves.
    EXPECT_NE(log.find("ended a whisper-server an earlier run of Strell left running"), std::string::npos) << log;
    const auto now = processes_of(whisper_program());
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], left[0]);
    ASSERT_TRUE(strell_test_support::eventually([&] { return GatewayClient(whisper_port).connected(); }, 60s, 20ms));
    auto reply = post(b::form_body({{"model", "whisper-1"}, {"file", std::string("RIFF\x10\0\0\0WAVEdata", 16) + "pcm",
                                                           "a.wav", "audio/wav"}},
                                   "XyZ"),
                      "multipart/form-data; boundary=XyZ");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
}

TEST_F(Transcription, WithoutARunningSpeechEngineNoModelServes) {
    // No build to install: the speech engine never runs, so the gateway is
    // given no speech endpoint however the desired state reads.
    start_agent(/*offered=*/false);
    auto reply = post(b::form_body({{"file", "ID3..."}}, "B"), "multipart/form-data; boundary=B");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->body,
              R"({"error":{"message":"No speech-to-text model is serving on this computer.","type":"unavailable"}})");
}

}  // namespace
