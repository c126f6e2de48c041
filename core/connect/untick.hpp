#pragma once
// Unticking and ticking again. A coding app pointed at the gateway gets
// nothing but errors while no language model serves, so its connected files
// are put back as they were (the app is unticked) and the app is remembered
// in paused.json with what it takes to connect it again: its project, model,
// context and files. Once a model serves, the remembered apps are connected
// again (ticked again), also by a later agent after a restart. The agent's
// shutdown unticks every tool the same way, so that the next start ticks them
// again; after that, this process ticks nothing again for the folder.
//
// Nothing here names a tool: each walk goes over the registry's integrations
// and asks each tool whether it unticks, how to take a file off and how to
// connect it again.
//
// The agent's two entry points here, untick_for_shutdown and
// sync_paused_with_serving, take connect.lock for their whole length; the
// untick and the tick again they are made of take its hold. All of it is
// blocking file work that may start helper programs: call it from blocking
// work only.

#include <filesystem>
#include <vector>

#include "core/connect/integration.hpp"
#include "core/connect/paused.hpp"
#include "core/base/error.hpp"

namespace strell_core::connect {

// Takes off every intact connected file of the tools that untick now (all
// of them `at_shutdown`, else those that untick while nothing serves), and
// folds what it took off into paused.json, one entry per tool and project.
// The apps are in paused.json before their files go back, so a run cut
// short remembers them too; when that save fails, nothing is taken off. A
// tool with a waiting disconnect is put back and not remembered. A file
// that can't be taken off is logged ("not unticked") and stays connected.
// Gives this call's entries, merged by tool and project in the order of
// their first file. Errors: the listing's, the saves'.
Result<std::vector<Paused>> untick_when_nothing_serves(const ConnectRecordsLock& held,
                                                       const std::filesystem::path& connect_dir, bool at_shutdown);

// Connects the remembered apps again while a model serves for them and
// forgets those it connected; entries of unknown tools are dropped and
// failures ("not reconnected after the restart") stay remembered. Gives the
// entries ticked again, in stored order. Does nothing once the folder was
// unticked for the shutdown in this process.
Result<std::vector<Paused>> reconnect_after_restart(const ConnectRecordsLock& held,
                                                    const std::filesystem::path& connect_dir,
                                                    const ServingNow& serving);

// The shutdown's untick, under connect.lock: marks the folder (see
// unticked_for_shutdown) and unticks every tool. Errors: the lock's first.
Result<std::vector<Paused>> untick_for_shutdown(const std::filesystem::path& connect_dir);

// True once untick_for_shutdown ran for the folder in this process.
bool unticked_for_shutdown(const std::filesystem::path& connect_dir);

// Follows what serves, under connect.lock: unticks when no model serves,
// then ticks again what can be. The unticked entries, then those ticked
// again. Errors: the lock's first.
Result<std::vector<Paused>> sync_paused_with_serving(const std::filesystem::path& connect_dir,
                                                     const ServingNow& serving);

}  // namespace strell_core::connect
