// Two shapes of await that GCC 12, which builds the Release program,
// compiles wrongly: a class-type result awaited in an arm of `?:`, and a
// braced temporary (`T{...}`) in the awaited expression, are each destroyed
// twice. An error outcome of a request's write freed its text twice that way
// and ended the agent. The tests run a clang build, which compiles both
// correctly, so only the text of the tree can keep them out.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;

// The code of a C++ text with its comments and its string and character
// literals blanked, raw strings included. (A scan by hand: the sanitized
// std::regex is slow over the tree.)
std::string code_only(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (text.compare(i, 2, "//") == 0) {
            i = std::min(text.find('\n', i), text.size());
        } else if (text.compare(i, 2, "/*") == 0) {
            const std::size_t end = text.find("*/", i + 2);
            i = end == std::string_view::npos ? text.size() : end + 2;
        } else if (c == 'R' && i + 1 < text.size() && text[i + 1] == '"') {
            const std::size_t open = text.find('(', i + 2);
            if (open == std::string_view::npos) break;
            const std::string close = ")" + std::string(text.substr(i + 2, open - i - 2)) + "\"";
            const std::size_t end = text.find(close, open);
            i = end == std::string_view::npos ? text.size() : end + close.size();
            out += "\"\"";
        } else if (c == '"' || c == '\'') {
            std::size_t j = i + 1;
            while (j < text.size() && text[j] != c && text[j] != '\n') j += text[j] == '\\' ? 2 : 1;
            i = j + 1;
            out += "\"\"";
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// `text` on one line, for a report.
std::string one_line(std::string_view text) {
    std::string line;
    for (char c : text) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (!space) line += c;
        else if (!line.empty() && line.back() != ' ') line += ' ';
    }
    return line;
}

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether the brace at `at`, after a name, opens a lambda's body: the name is
// `mutable` or `noexcept`, or ends the return type after `->`.
bool opens_lambda_body(const std::string& code, std::size_t at) {
    std::size_t k = at;
    while (k > 0 && std::isspace(static_cast<unsigned char>(code[k - 1]))) --k;
    std::size_t word = k;
    while (word > 0 && word_char(code[word - 1])) --word;
    const std::string_view name(code.data() + word, k - word);
    if (name == "mutable" || name == "noexcept") return true;
    for (; word > 0; --word) {
        const char c = code[word - 1];
        if (c == '>' && word >= 2 && code[word - 2] == '-') return true;
        if (!word_char(c) && !std::isspace(static_cast<unsigned char>(c)) && c != ':' && c != '<' && c != '>' &&
            c != '*' && c != '&')
            return false;
    }
    return false;
}

// The awaits of `code` in either shape: the statement (cut at ; { and })
// holds a `?`, or the awaited expression, up to the end of its argument or
// statement, opens a brace right after a name, a `>`, a `(` or a `,`, but
// for a lambda's body.
std::vector<std::string> miscompiled_awaits(const std::string& code) {
    std::vector<std::string> found;
    for (std::size_t at = code.find("co_await"); at != std::string::npos; at = code.find("co_await", at + 8)) {
        if ((at > 0 && word_char(code[at - 1])) || (at + 8 < code.size() && word_char(code[at + 8]))) continue;
        const std::size_t begin = code.find_last_of(";{}", at) + 1;  // npos + 1 == 0
        const std::size_t statement_end = std::min(code.find_first_of(";{}", at), code.size());
        bool braced = false;
        int depth = 0;
        char before = ' ';
        for (std::size_t k = at + 8; k < code.size(); ++k) {
            const char c = code[k];
            if (c == '{' && (before == '(' || before == ',' ||
                             ((word_char(before) || before == '>') && !opens_lambda_body(code, k))))
                braced = true;
            if (c == '(' || c == '[' || c == '{') ++depth;
            else if (c == ')' || c == ']' || c == '}') {
                if (depth-- == 0) break;
            } else if ((c == ';' || c == ',') && depth == 0) {
                break;
            }
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') before = c;
        }
        const std::string_view statement(code.data() + begin, statement_end - begin);
        if (braced || statement.find('?') != std::string_view::npos) found.push_back(one_line(statement));
    }
    return found;
}

TEST(Awaits, TheScanFindsBothShapesAndNothingInCommentsOrText) {
    struct Case {
        const char* code;
        std::size_t found;
    };
    const Case cases[] = {
        {"x = now ? *now : co_await f();", 1},
        {"x = ready\n  ? co_await f()\n  : y;", 1},
        {"n = co_await take(Outcome{1, text});", 1},
        {"n = co_await take(g(), {text});", 1},
        {"const Outcome o{1, text};\nn = co_await take(o);", 0},
        {"co_await q.wait(mu, [&] { return ready; });", 0},
        {"co_await run([x]() mutable -> bool { return x; }, y);", 0},
        {"// a ? b : co_await c;\nauto v = co_await f(); s = \"?{\";", 0},
        {"/* ? co_await */ t = R\"(a ? co_await b)\"; u = '?';", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(miscompiled_awaits(code_only(c.code)).size(), c.found) << c.code;
}

TEST(Awaits, NoAwaitInTheTreeTakesEitherShape) {
    const fs::path source = STRELL_SOURCE_DIR;
    std::vector<std::string> found;
    for (const char* top : {"core", "app"}) {
        for (const auto& entry : fs::recursive_directory_iterator(source / top)) {
            const fs::path& path = entry.path();
            if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".hpp")) continue;
            for (const std::string& s : miscompiled_awaits(code_only(strell_test_support::read_text(path))))
                found.push_back(fs::relative(path, source).string() + ":" + s);
        }
    }
    for (const std::string& f : found) ADD_FAILURE() << f;
}

}  // namespace
