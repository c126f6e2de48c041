#pragma once
// Reading the command lines the stand-in engine programs are started with.

#include <string>
#include <vector>

namespace strell_test_support {

// The value after the first `name`, or empty.
inline std::string arg_after(const std::vector<std::string>& args, const std::string& name) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name) return args[i + 1];
    return {};
}

inline bool has_arg(const std::vector<std::string>& args, const std::string& name) {
    for (const auto& a : args)
        if (a == name) return true;
    return false;
}

}  // namespace strell_test_support
