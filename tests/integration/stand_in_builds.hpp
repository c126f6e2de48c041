#pragma once
// A stand-in artifact store that offers stand-in programs as the plain
// build of engine components, for tests that let the real program install
// and start its engines; and a look at which processes run a program file.
//
//   StandInBuilds builds;
//   builds.offer(dir.path(), "whisper-cpp", "v1", "strell_whisper_server", "whisper-server");
//   builds.publish();
//   extra_env = builds.env();

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/os.hpp"
#include "core/base/sha256.hpp"
#include "tests/integration/agent_harness.hpp"
#include "tests/support/archive_builder.hpp"
#include "tests/support/engine_stand_ins.hpp"
#include "tests/support/http_stand_in.hpp"

namespace agent_harness {

class StandInBuilds {
public:
    strell_test_support::HttpStandIn store;

    // `program` (a stand-in) as `file` in a tar.gz under `dir`, offered as
    // version `version` of `component` for this platform.
    void offer(const fs::path& dir, const std::string& component, const std::string& version,
               const std::string& program, const std::string& file) {
        offer_file(dir, component, version, strell_test_support::support_program(program), file);
    }

    // The same with any program file.
    void offer_file(const fs::path& dir, const std::string& component, const std::string& version,
                    const fs::path& program, const std::string& file) {
        const fs::path archive = dir / (component + ".tar.gz");
        strell_test_support::write_tar_gz(archive, {strell_test_support::ArchiveEntry(file, slurp(program), 0100755)});
        const std::string bytes = slurp(archive);
        store.on("GET", "/files/" + component + ".tar.gz", strell_test_support::StandInReply::text(bytes));
        const std::string tag(strell_core::platform::platform_tag());
        append(entries_, "\"" + component + "\": {\"" + version + "\": {\"" + tag + "\": {\"path\": \"files/" +
                             component + ".tar.gz\", \"sha256\": \"" + strell_core::sha256::sha256_hex(bytes) +
                             "\"}}}");
        append(defaults_, "\"" + component + "\": \"" + version + "\"");
    }

    // Serves the manifest of what was offered; after the offers.
    void publish() {
        store.on("GET", "/index/manifest.v1.json",
                 strell_test_support::StandInReply::json(R"({"schema": 1, "defaults": {"engines": {)" + defaults_ +
                                                         R"(}}, "engines": {)" + entries_ + "}}"));
    }

    // The variables that point the agent at this store's plain builds.
    std::vector<std::pair<std::string, std::string>> env() const {
        return {{"TARNWICK_ARTIFACT_BASE", store.base_url()}, {"TARNWICK_ENGINE_BUILD", "cpu"}};
    }

private:
    static void append(std::string& list, const std::string& item) {
        if (!list.empty()) list += ", ";
        list += item;
    }

    std::string entries_;
    std::string defaults_;
};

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

}  // namespace agent_harness
