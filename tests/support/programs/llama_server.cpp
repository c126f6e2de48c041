// A stand-in llama-server for the device listing: `llama-server
// --list-devices` answers from files beside the program as it was started
// (argv[0], so a link named llama-server in a build folder serves that
// folder):
//
//   list-devices.out    printed on standard output
//   list-devices.err    printed on standard error
//   list-devices.exit   the exit code, or "signal" to end by SIGKILL
//   list-devices.runs   one line appended per run: the LD_LIBRARY_PATH it got
//
// Any other command line exits with 2.

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

std::string read_all(const std::filesystem::path& p, bool& found) {
    std::ifstream in(p, std::ios::binary);
    found = static_cast<bool>(in);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::string(argv[1]) != "--list-devices") {
        std::cerr << "usage: llama-server --list-devices\n";
        return 2;
    }
    const std::filesystem::path dir = std::filesystem::path(argv[0]).parent_path();
    {
        std::ofstream runs(dir / "list-devices.runs", std::ios::app);
        const char* lib = std::getenv("LD_LIBRARY_PATH");
        runs << (lib ? lib : "") << "\n";
    }
    bool found = false;
    std::cout << read_all(dir / "list-devices.out", found) << std::flush;
    std::cerr << read_all(dir / "list-devices.err", found) << std::flush;
    const std::string code = read_all(dir / "list-devices.exit", found);
    if (!found) return 0;
    if (code.rfind("signal", 0) == 0) ::raise(SIGKILL);
    return std::atoi(code.c_str());
}
