// A stand-in for the installed program `<root>/tarnwick`, and for a new
// version of it. Asked for `--version` alone it prints STAND_IN_VERSION
// ("tarnwick 2.6.0" when unset) and a line feed and exits with
// STAND_IN_VERSION_EXIT (0 when unset); with STAND_IN_VERSION_SILENT set it
// prints nothing and waits for a signal. Every other start appends one line
// to `calls.txt` in the folder of the file it runs from: the value of
// TARNWICK_ROOT ("<unset>" when it isn't set), then each argument, all
// separated by tabs. Then it exits 0; with STAND_IN_STAY set it keeps running
// until a signal ends it.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--version") {
        if (std::getenv("STAND_IN_VERSION_SILENT")) {
            for (;;) ::pause();
        }
        const char* text = std::getenv("STAND_IN_VERSION");
        const std::string line = std::string(text ? text : "tarnwick 2.6.0") + "\n";
        if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 2;
        const char* code = std::getenv("STAND_IN_VERSION_EXIT");
        return code ? std::atoi(code) : 0;
    }
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return 2;
    const char* root = std::getenv("TARNWICK_ROOT");
    std::string line = root ? root : "<unset>";
    for (int i = 1; i < argc; ++i) line += std::string("\t") + argv[i];
    line += '\n';
    const std::string calls = (self.parent_path() / "calls.txt").string();
    auto write_to = [&line](const std::string& path, int flags) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0600);
        const bool whole = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        if (fd >= 0) ::close(fd);
        return whole;
    };
    // The first call puts the file in place with its line already in it (a
    // link of a file written aside), so whoever waits for the file finds the
    // line too; later calls append.
    const std::string aside = calls + "." + std::to_string(::getpid());
    const bool placed = write_to(aside, O_CREAT | O_EXCL) && ::link(aside.c_str(), calls.c_str()) == 0;
    ::unlink(aside.c_str());
    if (!placed && !write_to(calls, O_APPEND | O_CREAT)) return 2;
    if (std::getenv("STAND_IN_STAY")) {
        for (;;) ::pause();
    }
    return 0;
}
