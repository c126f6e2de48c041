#pragma once
// Test helpers for the process environment and scratch folders.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace strell_test_support {

// Sets (or, given nothing, unsets) one environment variable for a scope and
// puts the old value back afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) saved_ = old;
        apply(value);
    }
    ~ScopedEnv() { apply(saved_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void apply(const std::optional<std::string>& v) {
        if (v) ::setenv(name_.c_str(), v->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    std::string name_;
    std::optional<std::string> saved_;
};

// A fresh folder below the test temp folder, removed with everything in it
// at the end of the scope.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "strell");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

// A file's whole content ("" when it can't be read), and a file written whole
// with its missing folders made.
std::string read_text(const std::filesystem::path& p);
void write_text(const std::filesystem::path& p, std::string_view text);

// Makes the next whole-file writes of `file` by this process fail: every
// temporary name they would try is taken.
void block_writes_of(const std::filesystem::path& file);

}  // namespace strell_test_support
