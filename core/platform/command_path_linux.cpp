#include "core/platform/command_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <system_error>

#include "core/files/fsutil.hpp"
#include "core/log/log.hpp"
#include "core/platform/app_identity.hpp"
#include "core/platform/env.hpp"
#include "core/platform/known_folders.hpp"
#include "core/base/text.hpp"

namespace strell_core::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCommandPathTarget = "strell_core::platform::command_path";

std::error_code errno_now() { return {errno, std::system_category()}; }

// What is at the link's path, as far as this program may touch it.
enum class AtLink {
    Free,      // nothing: a link may be made
    Ours,      // a link to this root's program
    Dangling,  // a link into this root that leads to nothing (its program moved)
    InTheWay,  // a file, a folder, a link to another program, or anyone's link to nothing
    Unknown,   // can't be told; leave it
};

struct LinkLook {
    AtLink at = AtLink::Unknown;
    fs::path points_to;
};

LinkLook look_at_link(const fs::path& link, const fs::path& program) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n < 0) {
        if (errno == ENOENT) return {AtLink::Free, {}};
        if (errno == EINVAL) return {AtLink::InTheWay, {}};  // not a link
        return {};
    }
    LinkLook look{AtLink::InTheWay, fs::path(std::string(buf, static_cast<std::size_t>(n)))};
    if (look.points_to == program) {
        look.at = AtLink::Ours;
        return look;
    }
    struct stat st {};
    if (::stat(link.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            look.at = AtLink::Unknown;
            return look;
        }
        // A link to nothing is ours only when it leads into this root; a link
        // of someone else's stays, whatever it led to.
        const fs::path to = (link.parent_path() / look.points_to).lexically_normal();
        if (fsutil::path_below(to, program.parent_path())) look.at = AtLink::Dangling;
        return look;
    }
    std::error_code ec;
    if (fs::equivalent(link, program, ec)) look.at = AtLink::Ours;
    return look;
}

fs::path without_trailing_separators(std::string_view s) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    return fs::path(std::string(s)).lexically_normal();
}

bool folder_on_path(const fs::path& folder) {
    auto path = env_var("PATH");
    if (!path) return false;
    const fs::path wanted = without_trailing_separators(folder.native());
    std::string_view rest = *path;
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (!entry.empty()) {
            std::error_code ec;
            if (without_trailing_separators(entry) == wanted || fs::equivalent(fs::path(std::string(entry)), folder, ec))
                return true;
        }
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

// Makes the missing folders of `dir`, each 0755 whatever the umask.
std::error_code make_public_folders(const fs::path& dir) {
    fs::path p;
    for (const auto& part : dir) {
        p /= part;
        if (part.empty()) continue;
        if (::mkdir(p.c_str(), 0755) == 0) {
            if (::chmod(p.c_str(), 0755) != 0) return errno_now();
        } else if (errno != EEXIST) {
            return errno_now();
        }
    }
    return {};
}

// Puts a link to `program` at `link` in one step, so that the command is
// never missing while a dangling link is replaced.
std::error_code replace_link(const fs::path& link, const fs::path& program) {
    const fs::path temp = link.native() + "." + std::to_string(::getpid()) + ".link";
    ::unlink(temp.c_str());
    if (::symlink(program.c_str(), temp.c_str()) != 0) return errno_now();
    if (::rename(temp.c_str(), link.c_str()) != 0) {
        const std::error_code ec = errno_now();
        ::unlink(temp.c_str());
        return ec;
    }
    return {};
}

fs::path absolute_normal(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    return (ec ? p : abs).lexically_normal();
}

}  // namespace

std::optional<fs::path> command_link_path() {
    auto home = profile_dir();
    if (!home) return std::nullopt;
    return *home / ".local" / "bin" / std::string(kCommandName);
}

std::optional<PathNote> ensure_command_on_path(const fs::path& installed, const fs::path& note) {
    const fs::path program = absolute_normal(installed);
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) return std::nullopt;
    auto link = command_link_path();
    if (!link) return std::nullopt;
    const fs::path folder = link->parent_path();

    // The note names the folder the link was made in; a note for another
    // folder (another home) counts as none.
    auto noted_text = fsutil::read_file_if_present(note);
    if (!noted_text) return std::nullopt;
    const bool noted = *noted_text && text::trim_ascii_space(**noted_text) == folder.native();

    const LinkLook look = look_at_link(*link, program);
    if (look.at == AtLink::Dangling) {
        if (auto ec = replace_link(*link, program)) {
            LOG_WARN(kCommandPathTarget, "the tarnwick command wasn't linked", {"error", ec.message()});
            return std::nullopt;
        }
        LOG_INFO(kCommandPathTarget, "the tarnwick command on PATH moved", {"folder", display_path(folder)});
    }
    // Made once: whatever the user did with the link since stays as it is.
    if (noted) return std::nullopt;

    switch (look.at) {
        case AtLink::Free: {
            std::error_code ec = make_public_folders(folder);
            if (!ec && ::symlink(program.c_str(), link->c_str()) != 0) ec = errno_now();
            if (ec) {
                LOG_WARN(kCommandPathTarget, "the tarnwick command wasn't linked", {"error", ec.message()});
                return std::nullopt;
            }
            break;
        }
        case AtLink::InTheWay:
            LOG_WARN(kCommandPathTarget,
                     "the tarnwick command wasn't linked; " + display_path(*link) + " is in the way");
            return PathNote{display_path(*link) + " is yours (it doesn't lead to this program), so `tarnwick` wasn't "
                            "linked there; run this program as " + display_path(program) +
                                ", or move that file away and run `" + display_path(program) +
                                " service install` again",
                            true};
        case AtLink::Unknown: return std::nullopt;
        case AtLink::Ours:
        case AtLink::Dangling: break;
    }
    (void)fsutil::write_file_creating_dirs(note, folder.native());
    if (folder_on_path(folder))
        return PathNote{"linked `tarnwick` in " + display_path(folder) + ", which is on your PATH already"};
    return PathNote{"linked `tarnwick` in " + display_path(folder) +
                    "; add that folder to your PATH to run it from new terminals"};
}

void remove_path_entries(const fs::path& program) {
    auto link = command_link_path();
    if (!link) return;
    const LinkLook look = look_at_link(*link, absolute_normal(program));
    if (look.at == AtLink::Ours || look.at == AtLink::Dangling) ::unlink(link->c_str());
}

}  // namespace strell_core::platform
