#pragma once
// How one update request ended, as the agent's main loop is told.

#include <string>
#include <variant>

namespace strell_core::update {

namespace update_result {
// The version now staged, its record written: the agent restarts into it.
struct Staged {
    std::string version;
};
// Control offers nothing newer than the running version.
struct UpToDate {};
// The error's display text.
struct Failed {
    std::string error;
};
}  // namespace update_result

using UpdateResult = std::variant<update_result::Staged, update_result::UpToDate, update_result::Failed>;

}  // namespace strell_core::update
