#pragma once
// The content security policy every page runs under: scripts, styles and
// fonts only from the pages' own origin, images also from data: addresses, no
// network connection at all (the command bridge is no network scheme), no
// frames, plug-ins, base address or form targets. Each page is served with
// the hashes of the program's script files added to script-src.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::ui::context {

using Directive = std::pair<std::string_view, std::string_view>;

// The ten configured directives, by name.
const std::vector<Directive>& policy_directives();

// "'sha256-<base64 of the digest>'" of every script file of the asset table,
// sorted by their text.
const std::vector<std::string>& script_hashes();

// The Content-Security-Policy header an HTML page is served with: the
// directives in order, script-src followed by the script hashes.
const std::string& page_policy();

}  // namespace tarnwick::ui::context
