/*
 * Hides the main window by shrinking it on a detached thread toward the centre of the status item,
 * then hiding it on the main thread and giving it back its old frame while it is out of sight.
 * hide_to_menubar claims a new generation under g_shrink_mutex, and shrink and finish compare
 * theirs with the shared state to learn whether they were cancelled or overtaken. show_window
 * cancels by setting the running generation to 0. The saved frame outlives a cancelled shrink
 * until finish for the latest generation takes it.
 */
#include "tray/motion.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "assets/config.h"
#include "platform/main_thread.h"

namespace tray {

namespace {

constexpr int kSteps = 12;
constexpr auto kStepPause = std::chrono::milliseconds(14);
constexpr double kEndWidth = 48, kEndHeight = 32;

// Never torn down: a shrink thread may outlive the caller.
std::mutex & g_shrink_mutex = *new std::mutex;
Shrink & g_shrink = *new Shrink;

// Empty when no window is configured or either side is not positive; finish then sets no minimum.
std::optional<platform::Size> configured_min_size() {
    const auto & windows = assets::app_config().windows;
    if (windows.empty() || windows[0].min_width <= 0 || windows[0].min_height <= 0) return std::nullopt;
    return platform::Size{static_cast<std::uint32_t>(windows[0].min_width), static_cast<std::uint32_t>(windows[0].min_height)};
}

void finish(const std::shared_ptr<platform::Window> & window, std::uint64_t generation,
            const std::optional<platform::Size> & min_size) {
    bool hide = false;
    std::optional<Frame> restore;
    {
        std::lock_guard lock(g_shrink_mutex);
        // Hiding and restoring are decided apart. After hide, show, hide, generation 1 finds
        // running and latest both at 2 and does neither, while generation 2 does both. After hide
        // and show alone, running is 0 but latest still matches, so the frame is put back without
        // a hide.
        if (g_shrink.running == generation) {
            hide = true;
            g_shrink.running = 0;
        }
        if (generation == g_shrink.latest) {
            restore = g_shrink.saved;
            g_shrink.saved.reset();
        }
    }
    // Hidden before it is resized, so the jump back to full size is not seen.
    if (hide) window->hide();
    if (restore) {
        window->set_inner_size(restore->size);
        window->set_outer_position(restore->position);
        if (min_size) window->set_min_size(min_size);
    }
}

void shrink(std::shared_ptr<platform::Window> window, std::uint64_t generation, double tx, double ty, Frame start,
            std::optional<platform::Size> min_size) {
    // A minimum size left in place could keep the window from getting down to 48x32.
    window->set_min_size(std::nullopt);
    for (int i = 1; i <= kSteps; ++i) {
        {
            std::lock_guard lock(g_shrink_mutex);
            // Checked before each step, so a cancelled shrink may still draw the step it has
            // begun; finish puts the frame back afterwards.
            if (g_shrink.running != generation) break;
        }
        const Frame f = shrink_step(start, tx, ty, i);
        window->set_inner_size(f.size);
        window->set_outer_position(f.position);
        std::this_thread::sleep_for(kStepPause);
    }
    // Posted after a break as well, since a cancelled shrink still has a frame to restore.
    platform::post_main([window, generation, min_size] { finish(window, generation, min_size); });
}

}  // namespace

Shrink shrink_state() {
    std::lock_guard lock(g_shrink_mutex);
    return g_shrink;
}

Frame shrink_step(const Frame & start, double tx, double ty, int i) {
    const double t = std::min(static_cast<double>(i) / kSteps, 1.0);
    // Squaring makes the motion start slowly and speed up. From 800x600 at 100,50 toward 1000,10,
    // step 6 has t = 0.5 and e = 0.25: the size is 612x458, the centre 625,265 and the position
    // 319,36.
    const double e = t * t;
    const double sw = start.size.width, sh = start.size.height;
    const double cx = start.position.x + sw / 2, cy = start.position.y + sh / 2;
    const double w = sw + (kEndWidth - sw) * e, h = sh + (kEndHeight - sh) * e;
    Frame f;
    f.size.width = static_cast<std::uint32_t>(std::max(w, 1.0));
    f.size.height = static_cast<std::uint32_t>(std::max(h, 1.0));
    f.position.x = static_cast<std::int32_t>(std::trunc(cx + (tx - cx) * e - w / 2));
    f.position.y = static_cast<std::int32_t>(std::trunc(cy + (ty - cy) * e - h / 2));
    return f;
}

void show_window(const commands::AppHandle & app) {
    {
        std::lock_guard lock(g_shrink_mutex);
        g_shrink.running = 0;
    }
    auto window = app ? app->main_window() : nullptr;
    if (!window) return;
    window->unminimize();
    window->show();
    window->focus();
}

bool hide_to_menubar(const commands::AppHandle & app) {
    auto item = app ? app->status_item("menubar") : nullptr;
    if (!item || !item->shown()) return false;
    auto window = app->main_window();
    if (!window) return true;
    const std::optional<platform::Rect> rect = item->rect();
    const auto position = window->outer_position();
    const auto size = window->inner_size();
    const auto scale = window->scale_factor();
    const auto fullscreen = window->is_fullscreen();

    // An unknown full-screen state counts as full screen.
    if (!rect || !position || !size || !scale || fullscreen.value_or(true)) {
        {
            std::lock_guard lock(g_shrink_mutex);
            if (g_shrink.running != 0) return true;  // the shrink under way hides the window
        }
        window->hide();
        return true;
    }

    std::uint64_t generation;
    Frame start;
    {
        std::lock_guard lock(g_shrink_mutex);
        // The check and the claim share one lock, so two hides cannot both start a shrink.
        if (g_shrink.running != 0) return true;
        generation = ++g_shrink.latest;
        g_shrink.running = generation;
        // A frame still saved means a cancelled shrink has not been undone yet; the size just read
        // may then be one of its steps, so the older frame is kept as the start.
        if (!g_shrink.saved) g_shrink.saved = Frame{*position, *size};
        start = *g_shrink.saved;
    }
    // Window frames are in physical pixels, so a logical rectangle is scaled first: a centre at
    // 1000 with scale 2 becomes 2000.
    const double factor = rect->logical ? *scale : 1.0;
    const double tx = (rect->x + rect->width / 2) * factor;
    const double ty = (rect->y + rect->height / 2) * factor;
    std::thread(shrink, window, generation, tx, ty, start, configured_min_size()).detach();
    return true;
}

}  // namespace tray
