#pragma once
// The desktop application's fixed description, put together once before the
// window loop starts and only read afterwards: its names and version, the
// content security policy its pages run under and the asset table with the
// pages. (Which window may call which command is the bridge's table,
// app/ui/commands/permissions.hpp.)

#include <span>
#include <string>
#include <string_view>

#include "app/ui/context/assets.hpp"

namespace tarnwick::ui::context {

struct ApplicationContext {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;  // also the pipe's and the web view data folder's name
    std::string_view short_name;
    std::string_view policy;      // the header an HTML page is served with
    std::span<const AssetFile> assets;
};

// Builds the context; the script hashes are worked out here from the bytes of
// the table, so they always match what is served.
ApplicationContext build_application_context();

// The same on a thread of its own with an 8 MiB stack, waited for. When that
// thread can't be made the process ends with "unable to create thread with
// 8MiB stack"; when building fails in it, with a line on standard error and
// exit code 101.
ApplicationContext app_context();

}  // namespace tarnwick::ui::context
