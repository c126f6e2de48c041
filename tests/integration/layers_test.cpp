// The include lines of the tree keep its layers: ground modules include only
// ground modules, the rest of the library reaches the agent only through its
// interface, and no two modules include each other, however indirectly. A
// module is a folder, or a file pair directly in core/.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kSource = STRELL_SOURCE_DIR;

std::string module_of(const fs::path& relative) {
    const fs::path folder = relative.parent_path();
    if (folder == "core") return (folder / relative.stem()).string();
    return folder.string();
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The path of a line `#include "core/..."` or `#include "app/..."`, spaces
// allowed around the `#`. (A scan by hand: the sanitized std::regex took half
// a minute over the tree.)
std::optional<std::string> project_include(std::string_view line) {
    auto skip_spaces = [&] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skip_spaces();
    if (!line.starts_with('#')) return std::nullopt;
    line.remove_prefix(1);
    skip_spaces();
    if (!line.starts_with("include")) return std::nullopt;
    line.remove_prefix(7);
    skip_spaces();
    if (!line.starts_with('"')) return std::nullopt;
    line.remove_prefix(1);
    const auto end = line.find('"');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view path = line.substr(0, end);
    if (!path.starts_with("core/") && !path.starts_with("app/")) return std::nullopt;
    return std::string(path);
}

// Module to the modules its files include.
std::map<std::string, std::set<std::string>> read_include_graph() {
    std::map<std::string, std::set<std::string>> graph;

    for (const char* top : {"core", "app"}) {
        for (const auto& entry : fs::recursive_directory_iterator(kSource / top)) {
            const auto ext = entry.path().extension();
            if (!entry.is_regular_file() || (ext != ".hpp" && ext != ".cpp")) continue;
            const std::string from = module_of(fs::relative(entry.path(), kSource));
            graph[from];
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                const auto included = project_include(line);
                if (!included) continue;
                const std::string to = module_of(*included);
                if (to != from) graph[from].insert(to);
            }
        }
    }
    return graph;
}

const std::map<std::string, std::set<std::string>>& include_graph() {
    static const auto graph = read_include_graph();
    return graph;
}

const std::set<std::string> kGround = {"core/base", "core/files", "core/settings", "core/json", "core/runtime",
                                       "core/log",  "core/platform", "core/http"};

TEST(Layers, GroundModulesIncludeOnlyGround) {
    for (const auto& [from, tos] : include_graph()) {
        if (!kGround.count(from)) continue;
        for (const auto& to : tos) EXPECT_TRUE(kGround.count(to)) << from << " includes " << to;
    }
}

// Its interface: the local requests, the status cell and the control link,
// and the status records the cell carries.
bool agent_interface(const std::string& module) { return module == "core/daemon/api" || module == "core/daemon/status"; }

TEST(Layers, TheLibraryReachesTheAgentOnlyThroughItsInterface) {
    for (const auto& [from, tos] : include_graph()) {
        if (starts_with(from, "app")) continue;
        for (const auto& to : tos) EXPECT_FALSE(starts_with(to, "app")) << from << " includes " << to;
        if (starts_with(from, "core/daemon")) continue;
        for (const auto& to : tos)
            EXPECT_TRUE(!starts_with(to, "core/daemon") || agent_interface(to)) << from << " includes " << to;
    }
}

// The agent's folders (Control, serving, telemetry, the engine worker ...)
// sit below its loop: none of them includes the loop's own files, which lie
// directly in core/daemon.
TEST(Layers, TheAgentsFoldersStayBelowItsLoop) {
    for (const auto& [from, tos] : include_graph()) {
        if (!starts_with(from, "core/daemon/")) continue;
        for (const auto& to : tos) EXPECT_NE(to, "core/daemon") << from << " includes the agent's loop";
    }
}

TEST(Layers, NoModulesIncludeEachOther) {
    const auto& graph = include_graph();
    std::map<std::string, int> state;  // 1: on the current path, 2: done
    std::vector<std::string> path;
    std::function<void(const std::string&)> visit = [&](const std::string& m) {
        state[m] = 1;
        path.push_back(m);
        auto it = graph.find(m);
        if (it != graph.end()) {
            for (const auto& next : it->second) {
                if (state[next] == 1) {
                    std::string cycle;
                    for (auto p = std::find(path.begin(), path.end(), next); p != path.end(); ++p) cycle += *p + " -> ";
                    ADD_FAILURE() << "include cycle: " << cycle << next;
                } else if (state[next] == 0) {
                    visit(next);
                }
            }
        }
        path.pop_back();
        state[m] = 2;
    };
    for (const auto& [m, tos] : graph)
        if (state[m] == 0) visit(m);
}

}  // namespace
