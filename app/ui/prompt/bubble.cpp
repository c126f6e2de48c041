/*
 * Opens a bubble window beside the tray icon and keeps it there until it closes. open_bubble works
 * out look, height and position, marks the label as open, creates the window and starts two
 * background tasks. One repeats the placement at a fixed period; the other shows the bubble if its
 * page hasn't reported a height in time, which is normally what makes bubble_fit_command show it.
 * Both tasks carry a generation number and stop acting once a newer bubble holds their label.
 * Focus requests, generations and open bubbles each have their own mutex, and the tasks hand their
 * window work to the main thread.
 */
#include "app/ui/prompt/bubble.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "app/ui/prompt/model.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/windows.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/runtime/spawn.hpp"

namespace tarnwick::ui::bubble {

namespace asio = boost::asio;

namespace {

// The arrow's tip stays 40 pixels from either edge of the 392 pixel window: 392 - 352 = 40.
constexpr double kArrowMin = 40;
constexpr double kArrowMax = 352;
// A pointed bubble's page margins: on the pointer's side and on the others.
constexpr double kPointerMargin = 8;
constexpr double kMargin = 16;
// How far a pointed bubble may stand past the work area's side: its page's
// margin, less two pixels.
constexpr double kSideOverhang = kMargin - 2;
// The gap a plain card keeps from the work area's edges, and so from the
// screen's edge and the panel: it has no margins of its own.
constexpr double kPlainGap = 8;

// The labels of the bubbles that take the focus when first shown.
std::mutex focus_mu;
// A label leaves the set at its first showing, so later showings don't take the focus again.
std::set<std::string, std::less<>> focus_set;

// The latest follower of each label; entries are replaced, never removed.
std::mutex follower_mu;
std::map<std::string, std::uint64_t, std::less<>> followers;
// One counter for all labels, so a label that is opened again gets a number that no earlier
// follower of it carries.
std::atomic<std::uint64_t> bubble_generations{0};

// The open bubbles and how each is drawn, kept on the main thread as they
// are made and destroyed, read from anywhere.
std::mutex open_mu;
std::map<std::string, BubbleLook, std::less<>> open_bubbles;

// A label that isn't open counts as pointed, so a late call for a closed bubble still gets an
// answer.
BubbleLook look_of(std::string_view label) {
    std::lock_guard lock(open_mu);
    auto it = open_bubbles.find(label);
    return it == open_bubbles.end() ? BubbleLook::Pointed : it->second;
}

// The right and bottom edges are outside, so a point on the border of two adjoining monitors
// belongs to one of them: with monitors at 0 to 1920 and from 1920 on, x = 1920 is on the second.
bool contains(const Rect& r, double x, double y) { return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h; }

// The result points into the span, so the monitors must outlive its use; null only when there are
// none. An icon whose centre is on no monitor is treated as if its place were unknown.
const Monitor* monitor_for(std::span<const Monitor> monitors, const std::optional<TrayIconRect>& icon) {
    if (icon) {
        const double cx = icon->rect.x + icon->rect.w / 2, cy = icon->rect.y + icon->rect.h / 2;
        for (const auto& m : monitors) {
            // The centre in the rectangle's own units, the monitor in the same.
            const double s = icon->physical ? m.scale : 1;
            // A monitor 1920 wide at scale 2 spans 3840 physical pixels, so a physical centre at
            // 3000 is found on it.
            const Rect area{m.geometry.x * s, m.geometry.y * s, m.geometry.w * s, m.geometry.h * s};
            if (contains(area, cx, cy)) return &m;
        }
    }
    for (const auto& m : monitors)
        if (m.primary) return &m;
    return monitors.empty() ? nullptr : &monitors.front();
}

std::string json_number(double value) {
    strell_core::json::Writer w;
    w.number(value);
    return w.take();
}

// One round of following, on the main thread. It does nothing while the window has no state or
// position, or while the tray gives no icon rectangle: the bubble then stays where it is instead
// of jumping to a corner.
void follow_tray_step(App& app, const std::string& label, std::optional<double>& last_arrow) {
    Toolkit& toolkit = app.toolkit();
    const auto state = toolkit.window_state(label);
    const auto position = toolkit.window_position(label);
    if (!state || !position) return;
    const BubbleLook look = look_of(label);
    const BubblePlacement placement = place_bubble(app, state->width, state->height, look);
    if (placement.kind != PlacementKind::Anchored) return;
    // Positions are set in whole pixels, up to half a pixel from the computed place, so a
    // threshold of one keeps a bubble already in place from being moved at every period.
    if (std::abs(position->first - placement.x) >= 1 || std::abs(position->second - placement.y) >= 1)
        toolkit.move(label, static_cast<int>(std::lround(placement.x)), static_cast<int>(std::lround(placement.y)));
    // Compared with the last value sent, not the last one computed, so slow drift adds up: after
    // 100 was sent, 100.6 is held back and 101.2 goes out.
    if (look == BubbleLook::Pointed && (!last_arrow || std::abs(*last_arrow - placement.arrow_at) >= 1)) {
        toolkit.run_script(label, event_script(kBubbleArrowEvent, json_number(placement.arrow_at)));
        last_arrow = placement.arrow_at;
    }
}

// Places the bubble again at every period, until its window is gone or a
// newer bubble took the label. The application handle outlives every task.
asio::awaitable<void> follow_tray(App* app, std::string label, std::uint64_t generation,
                                  std::optional<double> last_arrow) {
    // Shared with the jobs queued below, since one may still run after this coroutine has ended
    // and its frame is gone.
    auto last = std::make_shared<std::optional<double>>(last_arrow);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(app->settings().prompt.bubble_follow_period);
        co_await timer.async_wait(asio::use_awaitable);
        if (!bubble_is_open(label)) co_return;
        {
            std::lock_guard lock(follower_mu);
            if (auto it = followers.find(label); it == followers.end() || it->second != generation) co_return;
        }
        // The job runs later than the checks above, so it asks again whether the bubble is open.
        run_on_main(*app, [label, last](App& a) {
            if (bubble_is_open(label)) follow_tray_step(a, label, *last);
        });
    }
}

// Shows the bubble when its page never reports a height, so that it can't stay hidden for good.
// The generation is checked inside the main thread's job, right before the window is touched.
asio::awaitable<void> bubble_show_fallback(App* app, std::string label, std::uint64_t generation) {
    asio::steady_timer timer(co_await asio::this_coro::executor, app->settings().prompt.bubble_show_fallback);
    co_await timer.async_wait(asio::use_awaitable);
    run_on_main(*app, [label, generation](App& a) {
        {
            std::lock_guard lock(follower_mu);
            if (auto it = followers.find(label); it == followers.end() || it->second != generation) return;
        }
        if (auto state = a.toolkit().window_state(label); state && !state->visible) show_bubble(a, label);
    });
}

void destroy_connect_prompt_window(App& app) {
    if (app.toolkit().has_window(windows::kConnectPromptLabel)) app.toolkit().destroy(windows::kConnectPromptLabel);
}

}  // namespace

// A content height of 203 gives a window of 203 + 8 + 16 = 227 when pointed and 203 when plain;
// 900 is cut to 600 first, giving 624 or 600.
double bubble_window_height(double content_height, BubbleLook look) {
    const double content = std::min(std::max(content_height, 40.0), 600.0);
    return look == BubbleLook::Plain ? content : content + kPointerMargin + kMargin;
}

namespace {

// Keeps the box inside the work area; a pointed bubble's margins may stand
// past it (less two pixels at the sides), a plain card keeps a gap from it.
// A window taller than the area keeps its top inside.
void keep_inside(BubblePlacement& out, const Rect& wa, double W, double H, BubbleLook look) {
    const bool pointed = look == BubbleLook::Pointed;
    // How far the window may pass the work area; a negative value is a gap. For a 392 wide window
    // in an area from 0 to 1920, x may run from -14 to 1542 when pointed and from 8 to 1520 when
    // plain.
    const double side = pointed ? kSideOverhang : -kPlainGap;
    // The narrower margin is on the arrow's side, so the allowances at top and bottom swap with
    // the arrow's direction.
    const double top = pointed ? (out.arrow_up ? kPointerMargin : kMargin) : -kPlainGap;
    const double bottom = pointed ? (out.arrow_up ? kMargin : kPointerMargin) : -kPlainGap;
    // The lower bound is applied last in both lines, so when the window doesn't fit, the left and
    // top edges win.
    out.x = std::max(std::min(out.x, wa.x + wa.w - W + side), wa.x - side);
    out.y = std::max(std::min(out.y, wa.y + wa.h - H + bottom), wa.y - top);
}

}  // namespace

BubblePlacement place_bubble(std::span<const Monitor> monitors, const std::optional<TrayIconRect>& icon, double W,
                             double H, BubbleLook look) {
    const Monitor* mon = monitor_for(monitors, icon);
    if (!mon) return {};
    const Rect& wa = mon->work_area;
    BubblePlacement out;
    if (icon) {
        const double s = icon->physical ? mon->scale : 1;
        // Brings a physical rectangle to the units of the work area and the window; a logical one
        // is divided by 1.
        const Rect r{icon->rect.x / s, icon->rect.y / s, icon->rect.w / s, icon->rect.h / s};
        out.kind = PlacementKind::Anchored;
        // An icon above the middle of the work area gets the bubble below it, otherwise above,
        // with 2 pixels between. An icon at y = 1056 under an area from 0 to 1056 puts a 227 high
        // window at 1056 - 2 - 227 = 827.
        out.arrow_up = wa.y + wa.h / 2 > r.y + r.h / 2;
        out.y = out.arrow_up ? r.y + r.h + 2 : r.y - 2 - H;
        const double cx = r.x + r.w / 2;
        out.x = cx - W / 2;
        keep_inside(out, wa, W, H, look);
        // Taken after keep_inside, which may have pushed the window sideways. With the icon's
        // centre at 1900 in an area 1920 wide, x goes from 1704 to 1542, the tip would be at 358,
        // and it is held at 352.
        out.arrow_at = std::max(std::min(cx - out.x, kArrowMax), kArrowMin);
        return out;
    }
    const Rect& g = mon->geometry;
    out.kind = PlacementKind::Corner;
    // The strips that the work area leaves free on each side of the monitor show where the panel
    // is. A strip at the top decides first, then one at the bottom; the left corner is chosen only
    // when neither exists and the left strip is wider than the right.
    const double top = wa.y - g.y, bottom = (g.y + g.h) - (wa.y + wa.h);
    const double left = wa.x - g.x, right = (g.x + g.w) - (wa.x + wa.w);
    if (top >= 1) {
        out.y = wa.y + 8;
        out.arrow_up = true;
        out.x = wa.x + wa.w - W;
    } else {
        out.y = wa.y + wa.h - H - 8;
        out.arrow_up = false;
        out.x = (bottom < 1 && left >= 1 && left > right) ? wa.x : wa.x + wa.w - W;
    }
    keep_inside(out, wa, W, H, look);
    return out;
}

BubblePlacement place_bubble(App& app, double width, double height, BubbleLook look) {
    const auto monitors = app.toolkit().monitors();
    return place_bubble(monitors, app.toolkit().tray_icon_rect(), width, height, look);
}

// A page that already has a query is extended with "&": "p?x=1" anchored with the arrow up at 196
// becomes "p?x=1&arrow=up&at=196". A corner placement gives the side alone, as there is no icon to
// point at.
std::string bubble_address(std::string page, const BubblePlacement& placement, BubbleLook look) {
    const char* sep = page.find('?') == std::string::npos ? "?" : "&";
    if (look == BubbleLook::Plain) return page + sep + "look=plain";
    if (placement.kind == PlacementKind::None) return page;
    page += sep;
    page += placement.arrow_up ? "arrow=up" : "arrow=down";
    if (placement.kind == PlacementKind::Anchored) {
        // nearbyint keeps the default rounding: half to even.
        page += "&at=" + std::to_string(static_cast<long long>(std::nearbyint(placement.arrow_at)));
    }
    return page;
}

bool open_bubble(App& app, std::string_view label, std::string_view title, double content_height, bool focus) {
    {
        std::lock_guard lock(focus_mu);
        // An opening without focus also removes a request left by an earlier bubble of this label
        // that was never shown.
        if (focus) focus_set.emplace(label);
        else if (auto it = focus_set.find(label); it != focus_set.end()) focus_set.erase(it);
    }
    // Asked at each opening: a compositing manager may come or go.
    const BubbleLook look = app.toolkit().composited() ? BubbleLook::Pointed : BubbleLook::Plain;
    const double H = bubble_window_height(content_height, look);
    const BubblePlacement placement = place_bubble(app, kBubbleWidth, H, look);
    const theme::ThemeSetting setting = theme::current_theme(app.ui().root);

    WindowSpec spec;
    spec.label = std::string(label);
    spec.title = std::string(title);
    spec.page = bubble_address(theme::page_url(label, setting), placement, look);
    spec.width = kBubbleWidth;
    spec.height = static_cast<int>(std::ceil(H));
    spec.resizable = false;
    spec.theme = setting;
    spec.bubble = true;
    spec.opaque = look == BubbleLook::Plain;
    if (placement.kind != PlacementKind::None)
        spec.position = std::pair{static_cast<int>(std::lround(placement.x)), static_cast<int>(std::lround(placement.y))};
    WindowHandlers handlers;
    App* target = &app;
    // The handler runs long after this call returns, so it holds its own copy of the label.
    handlers.destroyed = [name = spec.label, target] {
        {
            std::lock_guard lock(open_mu);
            if (auto it = open_bubbles.find(name); it != open_bubbles.end()) open_bubbles.erase(it);
        }
        // The tray's entry for the bubble goes with it.
        run_on_main(*target, windows::refresh_tray_setup_state);
    };
    {
        // Marked first: a page's call may arrive before create_window returns.
        std::lock_guard lock(open_mu);
        open_bubbles.insert_or_assign(spec.label, look);
    }
    if (auto failed = app.toolkit().create_window(spec, std::move(handlers))) {
        {
            std::lock_guard lock(open_mu);
            // The mark is taken back only when no window has this label; a failed second opening
            // mustn't make a bubble that is still there count as closed.
            if (auto it = open_bubbles.find(spec.label); it != open_bubbles.end() && !app.toolkit().has_window(label))
                open_bubbles.erase(it);
        }
        LOG_WARN(kBubbleTarget, "a bubble didn't open", {"window", spec.label}, {"error", *failed});
        return false;
    }
    // Taking a new number retires the tasks of any earlier bubble with this label at their next
    // check.
    const std::uint64_t generation = ++bubble_generations;
    {
        std::lock_guard lock(follower_mu);
        followers[spec.label] = generation;
    }
    std::optional<double> arrow;
    // The page already has this value from its address, so the follower sends an event only once
    // the tip has moved from it.
    if (placement.kind == PlacementKind::Anchored && look == BubbleLook::Pointed) arrow = placement.arrow_at;
    strell_core::runtime::spawn(app.executor(), "bubble follower", follow_tray(&app, spec.label, generation, arrow));
    strell_core::runtime::spawn(app.executor(), "bubble show fallback",
                                bubble_show_fallback(&app, spec.label, generation));
    run_on_main(app, windows::refresh_tray_setup_state);
    return true;
}

// The look is the one chosen at opening, so the margins match what the page was told to draw. The
// height is rounded up to keep a fraction of a pixel from being cut off, and the window is sized
// and moved before it is shown.
void bubble_fit_command(App& app, std::string_view label, double height) {
    const BubbleLook look = look_of(label);
    const double H = bubble_window_height(height, look);
    Toolkit& toolkit = app.toolkit();
    toolkit.resize(label, kBubbleWidth, static_cast<int>(std::ceil(H)));
    const BubblePlacement placement = place_bubble(app, kBubbleWidth, H, look);
    if (placement.kind != PlacementKind::None)
        toolkit.move(label, static_cast<int>(std::lround(placement.x)), static_cast<int>(std::lround(placement.y)));
    if (auto state = toolkit.window_state(label); state && !state->visible) show_bubble(app, label);
}

// The request is removed under the lock, so only one showing takes the focus; the toolkit is
// called after the lock is released.
void show_bubble(App& app, std::string_view label) {
    bool focus = false;
    {
        std::lock_guard lock(focus_mu);
        if (auto it = focus_set.find(label); it != focus_set.end()) {
            focus_set.erase(it);
            focus = true;
        }
    }
    app.toolkit().show(label);
    if (focus) app.toolkit().focus(label);
}

bool bubble_is_open(std::string_view label) {
    std::lock_guard lock(open_mu);
    return open_bubbles.find(label) != open_bubbles.end();
}

// Followers still running see their label gone at the next period and end.
void forget_open_bubbles() {
    std::lock_guard lock(open_mu);
    open_bubbles.clear();
}

// When two openings are queued, the second finds the window on the main thread and leaves it
// alone.
void open_connect_prompt_window(App& app) {
    if (!on_main_job()) return show_connect_prompt(app);
    if (app.toolkit().has_window(windows::kConnectPromptLabel)) return;
    (void)open_bubble(app, windows::kConnectPromptLabel, prompt::connect_prompt_title(), kConnectPromptFirstHeight,
                      false);
}

void show_connect_prompt(App& app) {
    run_on_main(app, [](App& a) { open_connect_prompt_window(a); });
}

void close_connect_prompt(App& app) {
    run_on_main(app, [](App& a) { destroy_connect_prompt_window(a); });
    prompt::drop_prompt_unless_under_way();
}

}  // namespace tarnwick::ui::bubble
