/*
 * Puts the application's description together on a short-lived thread and hands it back by value.
 * The caller lends that thread a slot on its own stack, the thread's entry function fills it, and
 * the join makes it ready to read. A failure to make the thread or to build ends the process, so
 * the caller has no error to handle.
 */
#include "app/ui/context/app_context.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>

#include "app/ui/context/policy.hpp"
#include "core/daemon/api/status_cell.hpp"
#include "core/daemon/ipc/client.hpp"
#include "core/log/setup.hpp"
#include "core/platform/app_identity.hpp"

namespace tarnwick::ui::context {

namespace {

// Set explicitly because the default stack of a new thread differs between platforms. The text of
// the failure in app_context names the same size.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Empty until the build has finished.
struct BuildSlot {
    std::optional<ApplicationContext> context;
};

// An exception must not leave a thread's entry function, so a failed build is reported and ended
// here.
void* build_entry(void* arg) {
    auto* slot = static_cast<BuildSlot*>(arg);
    try {
        slot->context = build_application_context();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the application context failed during creation: %s\n", e.what());
        std::fflush(stderr);
        // _exit runs no exit handlers and flushes no streams, so the logs and standard error are
        // flushed by hand first.
        strell_core::log::flush_logs();
        ::_exit(101);
    }
    return slot;
}

[[noreturn]] void fatal(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

// The policy and the assets are views of function-local statics, so copies of the context can be
// kept after this returns.
ApplicationContext build_application_context() {
    ApplicationContext c;
    c.product_name = strell_core::platform::kProductName;
    c.version = strell_core::daemon::agent_version();
    c.identifier = strell_core::daemon::ipc::kPipeName;
    c.short_name = "strell";
    c.policy = page_policy();
    c.assets = asset_files();
    return c;
}

ApplicationContext app_context() {
    BuildSlot slot;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    const int made = pthread_create(&thread, &attr, &build_entry, &slot);
    pthread_attr_destroy(&attr);
    if (made != 0) fatal("unable to create thread with 8MiB stack");
    // The new thread writes into this function's slot, so the slot may neither be read nor go out
    // of scope before the join.
    pthread_join(thread, nullptr);
    return *slot.context;
}

}  // namespace tarnwick::ui::context
