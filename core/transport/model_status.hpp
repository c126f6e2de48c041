#pragma once
// The record published on a pipeline's model-status key. Every member is
// optional and left out of the JSON when unset, so a record may carry just
// the members that changed; the empty record is the empty object.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/record.hpp"

namespace strell_core::transport {

struct ModelStatus {
    std::optional<bool> installed;
    std::optional<bool> running;
    std::optional<bool> serving;
    std::optional<std::uint32_t> pid;          // a fixed 1 while it runs, not a process id
    std::optional<std::uint32_t> serving_pid;  // a fixed 1 while it serves
    std::optional<std::uint16_t> serving_port;
    std::optional<std::string> serving_alias;
    std::optional<bool> backup;  // routing uses it as a local destination; never false
    std::optional<std::string> load_state;
    std::optional<std::string> load_error;
    std::optional<double> load_state_at;  // seconds since 1970
    friend bool operator==(const ModelStatus&, const ModelStatus&) = default;
};

}  // namespace strell_core::transport

template <>
struct strell_core::json::Record<strell_core::transport::ModelStatus> {
    using T = strell_core::transport::ModelStatus;
    static constexpr std::string_view name = "ModelStatus";
    static constexpr auto members = std::make_tuple(
        opt("installed", &T::installed).omit_none(), opt("running", &T::running).omit_none(),
        opt("serving", &T::serving).omit_none(), opt("pid", &T::pid).omit_none(),
        opt("serving_pid", &T::serving_pid).omit_none(), opt("serving_port", &T::serving_port).omit_none(),
        opt("serving_alias", &T::serving_alias).omit_none(), opt("backup", &T::backup).omit_none(),
        opt("load_state", &T::load_state).omit_none(), opt("load_error", &T::load_error).omit_none(),
        opt("load_state_at", &T::load_state_at).omit_none());
};
