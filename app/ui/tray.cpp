/*
 * Turns a status snapshot into what the tray shows: icon name, tooltip, status line and menu, all
 * as plain values without a call to the toolkit. tray_menu_model builds a tree of entries from the
 * header line and the model lines; menu_structure_keys and menu_item_texts flatten such a tree
 * into which lines it has and what they say. tray_signature packs the shown state into one string,
 * which the status pump compares with the previous one to decide on a refresh. The helpers pass
 * views and pointers into the snapshot, so it must stay alive and unchanged during a call.
 */
#include "app/ui/tray.hpp"

#include <fmt/format.h>

#include "core/base/overload.hpp"
#include "core/platform/app_identity.hpp"
#include "core/base/text.hpp"

namespace tarnwick::ui::tray {

namespace entries {
bool operator==(const Submenu& a, const Submenu& b) { return a.title == b.title && a.entries == b.entries; }
}  // namespace entries

namespace {

using strell_core::Overload;
using strell_core::daemon::status::LoadState;
using strell_core::daemon::status::Phase;
using strell_core::text::first_code_points;

// The first `max` characters of `s` with "…" in place of the last one, when
// `s` has more than `max`.
std::string cut_with_ellipsis(std::string_view s, std::size_t max) {
    // Both sizes are in bytes, so they are equal exactly when the first `max` characters are the
    // whole text, multi-byte ones included. The ellipsis counts towards the limit: with a max of
    // 5, "abcdefg" becomes "abcd…".
    if (first_code_points(s, max).size() == s.size()) return std::string(s);
    std::string out(first_code_points(s, max - 1));
    out += "…";
    return out;
}

// The pointers lead into s.models and keep its order, so the result must not outlive the snapshot.
std::vector<const ModelView*> serving_models(const StatusSnapshot& s) {
    std::vector<const ModelView*> out;
    for (const auto& m : s.models)
        if (m.installed && m.serving) out.push_back(&m);
    return out;
}

// The note an installed model's line ends with, empty when none.
std::string_view model_note(const ModelView& m) {
    // Needs both layer counts: 20 of 32 layers on the GPU gives the note, 32 of 32 or an unknown
    // count doesn't.
    if (m.state == LoadState::Loaded && m.layers_on_gpu && m.layers && *m.layers_on_gpu < *m.layers)
        return "partly on the CPU";
    if (m.state == LoadState::Failed) return "couldn't load";
    return {};
}

std::string time_left(std::uint64_t secs) {
    if (secs < 60) return fmt::format("{} s", secs);
    // Rounds up to whole minutes, so time left is never understated: 61 s gives 2 min, and 3541 s
    // gives 60 minutes, shown as "1 h 0 min".
    const std::uint64_t minutes = (secs + 59) / 60;
    if (minutes < 60) return fmt::format("{} min", minutes);
    return fmt::format("{} h {} min", minutes / 60, minutes % 60);
}

// The state of the link to Control in the pages' words.
std::string_view connection_words(const StatusSnapshot& s) {
    return s.transport_connected ? "Connected to Control" : "Connecting to Control";
}

std::string_view phase_word(Phase p) {
    // Indexes the JSON names by the enumerator's value, so the table must keep the order of Phase.
    return strell_core::json::Names<Phase>::names[static_cast<std::size_t>(p)];
}

TrayMenuEntry label(std::string text) { return {entries::Label{std::move(text)}}; }
TrayMenuEntry item(std::string text, TrayAction action) { return {entries::Item{std::move(text), std::move(action)}}; }
TrayMenuEntry separator() { return {entries::Separator{}}; }

// Describes the menu's shape. Labels all give the same key and items give their action's, so a
// changed wording leaves the keys equal, while a line added, removed or moved between lines of
// other kinds shows.
void collect_keys(const std::vector<TrayMenuEntry>& list, std::vector<std::string>& out) {
    for (const auto& e : list)
        std::visit(Overload{
                       [&](const entries::Label&) { out.emplace_back(kStatusItemId); },
                       [&](const entries::Item& i) { out.push_back("item:" + action_key(i.action)); },
                       [&](const entries::Submenu& sub) {
                           out.push_back("submenu:" + sub.title);
                           collect_keys(sub.entries, out);
                           // Closes the submenu in the flat list; without it, a line inside at the
                           // end would look the same as one just after it.
                           out.emplace_back("end");
                       },
                       [&](const entries::Separator&) { out.emplace_back("-"); },
                   },
                   e.entry);
}

void collect_texts(const std::vector<TrayMenuEntry>& list, bool nested, std::vector<std::string>& out) {
    for (const auto& e : list)
        std::visit(Overload{
                       [&](const entries::Label& l) { out.push_back(l.text); },
                       [&](const entries::Item& i) { out.push_back(i.text); },
                       [&](const entries::Submenu& sub) {
                           // Goes one level down only; the submenu's own title is not collected.
                           if (!nested) collect_texts(sub.entries, true, out);
                       },
                       [&](const entries::Separator&) {},
                   },
                   e.entry);
}

}  // namespace

std::string_view model_label(const ModelView& m) {
    // Only presence is tested, so a display name that is set but empty still wins over the alias.
    if (m.display_name) return *m.display_name;
    if (m.alias) return *m.alias;
    return m.model_name;
}

// The pipeline id keeps the models' lines apart; whether the click starts or stops serving is not
// part of the key.
std::string action_key(const TrayAction& action) {
    return std::visit(Overload{
                          [](const actions::Setup&) { return std::string("setup"); },
                          [](const actions::Preferences&) { return std::string("preferences"); },
                          [](const actions::Update&) { return std::string("update"); },
                          [](const actions::Control&) { return std::string("control"); },
                          [](const actions::Workspace&) { return std::string("workspace"); },
                          [](const actions::Serve& s) { return "serve:" + s.pipeline_id; },
                          [](const actions::Quit&) { return std::string("quit"); },
                          [](const actions::Prompt&) { return std::string("prompt"); },
                      },
                      action);
}

int tray_icon_size(int metric) {
    // Takes the first size that is at least the metric, which gives the smallest fitting one only
    // while kIconSizes ascends. Larger metrics get the last size.
    for (int size : kIconSizes)
        if (size != kIconSizes.back() && metric <= size) return size;
    return kIconSizes.back();
}

// The icon contrasts with the panel; with an unknown panel the outlined icon is used.
IconShade tray_icon_shade(PanelShade panel) {
    switch (panel) {
        case PanelShade::Light: return IconShade::NearBlack;
        case PanelShade::Dark: return IconShade::NearWhite;
        case PanelShade::Unknown: return IconShade::Outlined;
    }
    return IconShade::Outlined;
}

std::string tray_icon_name(int size, IconShade shade) {
    // The word names the icon's own shade, not the panel's: a light panel leads to NearBlack and
    // so to "dark".
    std::string_view name = "outlined";
    switch (shade) {
        case IconShade::NearBlack: name = "dark"; break;
        case IconShade::NearWhite: name = "light"; break;
        case IconShade::Outlined: break;
    }
    return fmt::format("{}-{}-{}", kTrayId, size, name);
}

std::string tray_header_line(const StatusSnapshot& snapshot) {
    std::string_view name = "unknown";
    if (snapshot.device) name = snapshot.device->name ? *snapshot.device->name : snapshot.device->device_id;
    std::string shown(name);
    // Only a name over the limit loses what stands before its first "@", so that the part after it
    // gets the room; that rest is cut only if it is still too long.
    if (first_code_points(name, kHeaderNameMax).size() != name.size()) {
        const auto at = name.find('@');
        const std::string_view rest = at == std::string_view::npos ? name : name.substr(at + 1);
        shown = cut_with_ellipsis(rest, kHeaderNameMax);
    }
    return fmt::format("{} — {}", shown, connection_words(snapshot));
}

std::string tray_status_line(const StatusSnapshot& snapshot) {
    if (snapshot.phase == Phase::NeedsSetup) return "Needs setup";
    const auto serving = serving_models(snapshot);
    // Finds the first serving model, in snapshot order, whose state matches; a model without a
    // state never does.
    const auto first_in = [&](auto pred) -> const ModelView* {
        for (const auto* m : serving)
            if (m->state && pred(*m->state)) return m;
        return nullptr;
    };
    std::string line;
    // The order of the tests is the priority: with three models serving and one of them still
    // loading, the line names the loading one and not the count. A failure likewise comes before
    // the counts.
    if (const auto* m = first_in([](LoadState s) { return s == LoadState::Starting || s == LoadState::Loading; })) {
        line = fmt::format("Loading {}…", model_label(*m));
    } else if (const auto* f = first_in([](LoadState s) { return s == LoadState::Failed; })) {
        line = fmt::format("{} couldn't load", model_label(*f));
    } else if (serving.size() == 1) {
        line = fmt::format("Serving {}", model_label(*serving[0]));
    } else if (serving.size() == 2) {
        line = fmt::format("Serving {} and {}", model_label(*serving[0]), model_label(*serving[1]));
    } else if (serving.size() >= 3) {
        line = fmt::format("Serving {} models", serving.size());
    } else if (snapshot.serving_via) {
        line = fmt::format("Serving via {}", *snapshot.serving_via);
    } else {
        line = "No model serving";
        // A download is mentioned only when nothing serves here or through another, and only the
        // first one found.
        for (const auto& m : snapshot.models)
            if (m.progress) {
                line = fmt::format("Downloading {}, {}%", model_label(m), m.progress->pct);
                break;
            }
    }
    if (!snapshot.transport_connected) line += fmt::format(" · {}", connection_words(snapshot));
    // Cut last, so that the limit holds for the whole line with the connection note included.
    return cut_with_ellipsis(line, kStatusLineMax);
}

std::string tray_tooltip(const StatusSnapshot& snapshot) {
    // One line: panels show the title as it is, a line break included.
    return fmt::format("{} · {}", strell_core::platform::kProductName, tray_status_line(snapshot));
}

// The first matching case decides: in progress, not installed, not serving, failed, ready. The
// first two give plain labels that carry no action; an installed model without progress gets a
// clickable item.
TrayMenuEntry model_menu_line(const ModelView& model) {
    const auto name = model_label(model);
    if (model.progress) {
        const auto& p = *model.progress;
        // For example, stage `s` at 40% with 90 seconds to go ends in "s 40% · 2 min left";
        // without an estimate it stops after the percentage.
        const std::string left = p.eta_secs ? fmt::format(" · {} left", time_left(*p.eta_secs)) : std::string();
        return label(fmt::format("{} · {} {}%{}", name, p.stage, p.pct, left));
    }
    if (!model.installed)
        return label(fmt::format("{} · {}", name, model.retry_at ? "download waiting to retry" : "not downloaded"));
    // The states in the preferences' words. The model's engine port is left
    // out: apps reach every model at the one gateway address.
    std::string text;
    // Tested before the failure, so a model that isn't set to serve keeps the offer to serve it
    // and gets "couldn't load" as its note further down.
    if (!model.serving)
        text = fmt::format("○ {} · not serving, click to serve", name);
    else if (model.state == LoadState::Failed)
        // Set to serve, but it doesn't: the line says only what is so.
        return item(fmt::format("● {} · couldn't load, click to stop", name), actions::Serve{model.pipeline_id, false});
    else
        text = fmt::format("● {} · ready to serve", name);
    if (const auto note = model_note(model); !note.empty()) text += fmt::format(" · {}", note);
    // A click asks for the opposite of the present setting.
    return item(std::move(text), actions::Serve{model.pipeline_id, !model.serving});
}

std::vector<TrayMenuEntry> tray_menu_model(const StatusSnapshot& snapshot, bool setup_window_open,
                                           const std::optional<std::string>& prompt_entry) {
    // During set-up the menu is cut down to set-up, the prompt's entry if there is one, and Quit.
    // An open set-up window is enough for this, whatever the phase, and also decides the wording.
    if (snapshot.phase == Phase::NeedsSetup || setup_window_open) {
        std::vector<TrayMenuEntry> menu{item(setup_window_open ? "Setup in progress…" : "Set Up Strell…", actions::Setup{})};
        if (prompt_entry) menu.push_back(item(*prompt_entry, actions::Prompt{}));
        menu.push_back(item("Quit", actions::Quit{}));
        return menu;
    }
    entries::Submenu models{"Models", {}};
    if (snapshot.serving_via) models.entries.push_back(label(fmt::format("Serving via {}", *snapshot.serving_via)));
    for (const auto& m : snapshot.models) models.entries.push_back(model_menu_line(m));
    // Keeps the submenu from ever being empty.
    if (models.entries.empty()) models.entries.push_back(label("No models deployed"));

    std::vector<TrayMenuEntry> menu;
    menu.push_back(label(tray_header_line(snapshot)));
    menu.push_back(separator());
    if (prompt_entry) menu.push_back(item(*prompt_entry, actions::Prompt{}));
    // Moved from here, so anything for the submenu must be added above.
    menu.push_back({std::move(models)});
    if (snapshot.update_available)
        menu.push_back(item(fmt::format("Update to v{}", *snapshot.update_available), actions::Update{}));
    menu.push_back(separator());
    menu.push_back(item("Open Strell", actions::Preferences{}));
    menu.push_back(item("Open Control", actions::Control{}));
    menu.push_back(item("Open a Workspace", actions::Workspace{}));
    menu.push_back(separator());
    menu.push_back(item("Quit", actions::Quit{}));
    return menu;
}

std::vector<std::string> menu_structure_keys(const std::vector<TrayMenuEntry>& entries) {
    std::vector<std::string> out;
    collect_keys(entries, out);
    return out;
}

std::vector<std::string> menu_item_texts(const std::vector<TrayMenuEntry>& entries) {
    std::vector<std::string> out;
    collect_texts(entries, false, out);
    return out;
}

// Holds fixed separators and so is never empty, which the status pump relies on when it starts
// from an empty string. A change in the percentage changes it; a change in the time left alone
// doesn't.
std::string tray_signature(const StatusSnapshot& snapshot) {
    // The prefix keeps a value whose text is "none" apart from a missing one.
    const auto present = [](const std::optional<std::string>& v) { return v ? "some:" + *v : std::string("none"); };
    std::string sig = fmt::format("{}|{}|{}|{}|{}", phase_word(snapshot.phase), tray_header_line(snapshot),
                                  present(snapshot.update_available), present(snapshot.serving_via),
                                  tray_status_line(snapshot));
    for (const auto& m : snapshot.models)
        fmt::format_to(std::back_inserter(sig), "|{}:{}:{}:{}:{}:{}", m.pipeline_id, model_label(m), m.installed,
                       m.serving, m.progress ? m.progress->pct : 0,
                       m.progress || !m.installed ? std::string_view() : model_note(m));
    return sig;
}

}  // namespace tarnwick::ui::tray
