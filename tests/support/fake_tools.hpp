#pragma once
// Stand-ins for outside tools that tests put on a PATH or in a build folder
// of their own: plain /bin/sh scripts, so they start fast and need nothing
// from the machine.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "tests/support/scoped_env.hpp"

namespace strell_test_support {

// An executable script at `path`: the "#!/bin/sh" line, then `body`.
inline std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
    write_text(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

// The tool `name` in `dir`: appends a line to `<dir>/<name>.runs` on each run,
// prints `answer` and exits with `code`; a silent one hangs instead. Only
// shell built-ins and /bin programs, for a PATH that holds nothing else.
inline void fake_tool(const std::filesystem::path& dir, const std::string& name, const std::string& answer,
                      int code = 0, bool silent = false) {
    write_script(dir / name, "echo run >> '" + (dir / (name + ".runs")).string() + "'\n" +
                                 (silent ? "exec /bin/sleep 30\n" : "") + "printf '%s\\n' '" + answer + "'\nexit " +
                                 std::to_string(code) + "\n");
}

// How many times the fake tool ran.
inline std::size_t fake_tool_runs(const std::filesystem::path& dir, const std::string& name) {
    const std::string text = read_text(dir / (name + ".runs"));
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A stand-in `claude` in `dir`: each run appends its arguments and
// CLAUDE_CONFIG_DIR ("-" when unset) to `<dir>/claude.runs` as
// "{args}|{folder}", then prints `<dir>/claude.answer` and exits with
// `code`, or hangs when `hang`. Called again, it changes the answer.
inline void fake_claude(const std::filesystem::path& dir, const std::string& answer, int code = 0,
                        bool hang = false) {
    write_text(dir / "claude.answer", answer);
    write_script(dir / "claude", "printf '%s|%s\\n' \"$*\" \"${CLAUDE_CONFIG_DIR--}\" >> '" +
                                     (dir / "claude.runs").string() + "'\n" + (hang ? "exec /bin/sleep 30\n" : "") +
                                     "/bin/cat '" + (dir / "claude.answer").string() + "'\nexit " +
                                     std::to_string(code) + "\n");
}

// The runs of the stand-in, one "{args}|{folder}" line each.
inline std::vector<std::string> fake_claude_runs(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    const std::string text = read_text(dir / "claude.runs");
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

}  // namespace strell_test_support
