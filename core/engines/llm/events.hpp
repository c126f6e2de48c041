#pragma once
// What the language-model engine tells the agent's main loop about llama-swap
// and its models, on the engine-event channel (room for 64; a send waits
// while it is full). The swap watcher sends most of them; the preload sends
// LoadFailed for a port it couldn't bind, stopping the engine EngineGone, and
// the build store's background check BuildStaged.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/runtime/channel.hpp"

namespace strell_core::engines::llm {

enum class SwapModelState : std::uint8_t { Stopped, Starting, Ready, Stopping };

// The kind of GPU a build is made for, and of the failure that shows it can't
// run here.
enum class GpuKind { Cuda, Vulkan };

namespace swap_event {
struct ModelStates {
    std::vector<std::pair<std::string, SwapModelState>> models;
    friend bool operator==(const ModelStates&, const ModelStates&) = default;
};
struct ToolSupport {
    std::string model;
    bool function_calling = false;
    friend bool operator==(const ToolSupport&, const ToolSupport&) = default;
};
struct LoadFailed {
    std::string model;
    std::string message;
    friend bool operator==(const LoadFailed&, const LoadFailed&) = default;
};
struct Offload {
    std::string model;
    std::uint32_t offloaded = 0;
    std::uint32_t total = 0;
    friend bool operator==(const Offload&, const Offload&) = default;
};
struct GpuBuildFailed {
    std::string model;
    std::string reason;
    std::string engine;
    friend bool operator==(const GpuBuildFailed&, const GpuBuildFailed&) = default;
};
struct EngineGone {
    friend bool operator==(const EngineGone&, const EngineGone&) = default;
};
// A newer build was staged beside the installed one, for when no model is
// busy.
struct BuildStaged {
    friend bool operator==(const BuildStaged&, const BuildStaged&) = default;
};
}  // namespace swap_event

using SwapEvent = std::variant<swap_event::ModelStates, swap_event::ToolSupport, swap_event::LoadFailed,
                               swap_event::Offload, swap_event::GpuBuildFailed, swap_event::EngineGone,
                               swap_event::BuildStaged>;

inline constexpr std::size_t kEngineEventRoom = 64;
using EngineEventSender = runtime::Sender<SwapEvent>;

}  // namespace strell_core::engines::llm
