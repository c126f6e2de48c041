#pragma once
// What the tray icon shows, made from a status snapshot: the tooltip's status
// line, the menu as a list of entries, the keys that tell whether the native
// menu's shape changed, and the signature that tells whether anything the
// tray shows changed at all. Pure text-making; the native menu and the icon
// live with the window toolkit.
//
//   auto entries = tray_menu_model(snapshot, /*setup_window_open=*/false);
//   if (menu_structure_keys(entries) != stored_keys) rebuild(entries);
//   else set_texts(menu_item_texts(entries));

#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/daemon/status/snapshot.hpp"

namespace tarnwick::ui::tray {

using strell_core::daemon::status::ModelView;
using strell_core::daemon::status::StatusSnapshot;

// The icon's id with the toolkit, and the id every informational line has.
inline constexpr std::string_view kTrayId = "strell";
inline constexpr std::string_view kStatusItemId = "status";

// Lines longer than this many characters are cut, keeping one for the "…".
inline constexpr std::size_t kStatusLineMax = 100;
// Device names longer than this are shortened in the header line.
inline constexpr std::size_t kHeaderNameMax = 32;

namespace actions {
struct Setup {
    friend bool operator==(const Setup&, const Setup&) = default;
};
struct Preferences {
    friend bool operator==(const Preferences&, const Preferences&) = default;
};
struct Update {
    friend bool operator==(const Update&, const Update&) = default;
};
struct Control {
    friend bool operator==(const Control&, const Control&) = default;
};
struct Workspace {
    friend bool operator==(const Workspace&, const Workspace&) = default;
};
// A click starts the model when `serve` is true and stops it when false.
struct Serve {
    std::string pipeline_id;
    bool serve = false;
    friend bool operator==(const Serve&, const Serve&) = default;
};
struct Quit {
    friend bool operator==(const Quit&, const Quit&) = default;
};
// Brings the connect prompt's bubble forward: the keyboard's way to it.
struct Prompt {
    friend bool operator==(const Prompt&, const Prompt&) = default;
};
}  // namespace actions

using TrayAction = std::variant<actions::Setup, actions::Preferences, actions::Update, actions::Control,
                                actions::Workspace, actions::Serve, actions::Quit, actions::Prompt>;

// How a model is named in the tray: its display name, else its alias, else
// its file's name.
std::string_view model_label(const ModelView& m);

// The native item id of a clickable line: "setup", "serve:<pipeline id>" ...
std::string action_key(const TrayAction& action);

struct TrayMenuEntry;

namespace entries {
// An informational line: disabled, id "status".
struct Label {
    std::string text;
    friend bool operator==(const Label&, const Label&) = default;
};
// A clickable line whose id is its action's key.
struct Item {
    std::string text;
    TrayAction action;
    friend bool operator==(const Item&, const Item&) = default;
};
// One level only: a submenu inside a submenu is left out of the native menu.
struct Submenu {
    std::string title;
    std::vector<TrayMenuEntry> entries;
    friend bool operator==(const Submenu&, const Submenu&);
};
struct Separator {
    friend bool operator==(const Separator&, const Separator&) = default;
};
}  // namespace entries

struct TrayMenuEntry {
    std::variant<entries::Label, entries::Item, entries::Submenu, entries::Separator> entry;
    friend bool operator==(const TrayMenuEntry&, const TrayMenuEntry&) = default;
};

// The icon image sizes, smallest first.
inline constexpr std::array<int, 6> kIconSizes{16, 20, 24, 32, 40, 48};

// The image size for the system's small-icon size `metric` in pixels: the
// smallest of 16 … 40 that is at least it (16 for 0 or less), else 48.
int tray_icon_size(int metric);

// The shade of the panel the icon stands on, where the platform tells it.
// The desktop's colour scheme says nothing of it: a dark top bar beside
// light windows is the usual case, and the reverse is common too.
enum class PanelShade { Unknown, Light, Dark };

// The mark's shade: near-black on a light panel, near-white on a dark one,
// and on a panel of unknown shade the near-white mark with a near-black rim,
// which shows on both.
enum class IconShade { NearBlack, NearWhite, Outlined };
IconShade tray_icon_shade(PanelShade panel);

// The icon image's name: "strell-16-dark" is the near-black mark at 16 px
// (for a light panel), "strell-16-light" the near-white one,
// "strell-16-outlined" the rimmed one.
std::string tray_icon_name(int size, IconShade shade);

// "{name} — Connected to Control" or "… — Connecting to Control"; a long name is shortened to what
// follows its "@", then cut to 31 characters and "…".
std::string tray_header_line(const StatusSnapshot& snapshot);

// One line for the tooltip: setup, loading, failure, what serves, a remote
// destination, a download, or nothing, with " · Connecting to Control"
// while Control is out of reach; at most 100 characters.
std::string tray_status_line(const StatusSnapshot& snapshot);

// "Tarnwick Strell · " and the status line, on one line.
std::string tray_tooltip(const StatusSnapshot& snapshot);

// A model's line in the Models submenu: a label while it downloads or isn't
// here, else the item that serves or stops it.
TrayMenuEntry model_menu_line(const ModelView& model);

// The short menu while the device needs set-up or the set-up window is
// open, else the full one.
// `prompt_entry`: the text of the entry that brings the connect prompt's
// bubble forward, while one is open (see prompt_menu_text).
std::vector<TrayMenuEntry> tray_menu_model(const StatusSnapshot& snapshot, bool setup_window_open,
                                           const std::optional<std::string>& prompt_entry = std::nullopt);

// The menu's shape: equal keys mean the native menu can keep its items and
// only change their texts.
std::vector<std::string> menu_structure_keys(const std::vector<TrayMenuEntry>& entries);

// The texts of the labels and items in menu order (a submenu's stand where
// it stands; a nested submenu's are left out, as the native menu leaves it).
std::vector<std::string> menu_item_texts(const std::vector<TrayMenuEntry>& entries);

// Everything the tray shows, except a download's stage and time left, a
// serving port and a retry time.
std::string tray_signature(const StatusSnapshot& snapshot);

}  // namespace tarnwick::ui::tray
