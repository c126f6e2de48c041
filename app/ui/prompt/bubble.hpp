#pragma once
// Bubbles: small borderless windows beside the tray icon that point at it
// with an arrow drawn by their page. A bubble is made hidden, placed at the
// tray icon (or, when the tray doesn't say where its icon is, in the corner
// of the work area where the panel is), shown once its page has measured
// itself, and placed again while it is open. The connect prompt is the one
// bubble, labelled `connect-prompt`.
//
// Whether a bubble is open can be asked from any thread; everything that
// talks to a window runs on the main thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/ui/toolkit.hpp"
#include "app/ui/ui.hpp"

namespace tarnwick::ui::bubble {

inline constexpr std::string_view kBubbleTarget = "tarnwick::ui::bubble";
inline constexpr std::string_view kBubbleArrowEvent = "bubble-arrow";
inline constexpr int kBubbleWidth = 392;
// The connect prompt's frame while no prompt names its app (a title apart
// from the preferences window's).
inline constexpr std::string_view kConnectPromptTitle = "Connect an app to Tarnwick";
// Until the page says how tall it is.
inline constexpr double kConnectPromptFirstHeight = 203;

enum class PlacementKind { None, Corner, Anchored };

struct BubblePlacement {
    PlacementKind kind = PlacementKind::None;
    double arrow_at = 0;  // from the window's left edge to the arrow's tip; anchored only
    double x = 0, y = 0;  // the window's top-left corner
    bool arrow_up = false;  // the bubble hangs below its anchor
    friend bool operator==(const BubblePlacement&, const BubblePlacement&) = default;
};

// How a bubble is drawn. Where the screen composites windows, a rounded box
// with a pointer on a transparent window, its page leaving margins around
// the box; elsewhere transparency shows as black, so the window is the card
// itself: opaque, square, without margins or pointer.
enum class BubbleLook { Pointed, Plain };

// The window's height for a content height: the content kept between 40 and
// 600, with the page's 8 and 16 pixels of margin when pointed.
double bubble_window_height(double content_height, BubbleLook look = BubbleLook::Pointed);

// Where a W x H bubble goes: next to the tray icon when its rectangle is
// known (on the monitor that holds its centre, else the primary, else the
// first), else in the corner of the primary monitor's work area that its
// panel leaves; kind none without any monitor. Either way the box stays
// inside the work area: only a pointed bubble's transparent margins may
// stand past it.
BubblePlacement place_bubble(std::span<const Monitor> monitors, const std::optional<TrayIconRect>& icon, double width,
                             double height, BubbleLook look = BubbleLook::Pointed);
// The same with what the toolkit reports now. Main thread.
BubblePlacement place_bubble(App& app, double width, double height, BubbleLook look);

// The bubble page's address: `page` with the arrow's side and, for an
// anchored bubble, where its tip is, rounded half to even; a plain bubble's
// says only "look=plain".
std::string bubble_address(std::string page, const BubblePlacement& placement, BubbleLook look = BubbleLook::Pointed);

// Main thread. Makes the bubble, hidden, and starts its follower and its
// late showing; false (with the warning "a bubble didn't open") when it
// can't be made.
bool open_bubble(App& app, std::string_view label, std::string_view title, double content_height, bool focus);

// Main thread: the body of bubble_fit. Sizes the window for the content
// height, places it again and shows it the first time.
void bubble_fit_command(App& app, std::string_view label, double height);

// Main thread. Shows the bubble, with the focus when it was opened with it
// and hasn't had it yet.
void show_bubble(App& app, std::string_view label);

// A bubble with this label is open. Any thread.
bool bubble_is_open(std::string_view label);
// Forgets every bubble as open: the end of an in-process desktop run, whose
// toolkit goes without destroying its windows.
void forget_open_bubbles();

// Opens the connect prompt's bubble unless it is open already (then it is
// left as it is). From any thread: off the main thread it hands itself over.
void open_connect_prompt_window(App& app);
// Always hands the opening to the main thread.
void show_connect_prompt(App& app);
// Destroys the connect prompt's bubble (on the main thread, not waited for)
// and drops the prompt unless an attempt or a wait is still under way.
void close_connect_prompt(App& app);

}  // namespace tarnwick::ui::bubble
