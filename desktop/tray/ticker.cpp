/*
 * Polls the stored view, redraws the status icon when its state, animation or moving frame has
 * changed, then sleeps on the wake channel until a message, a timeout or a close.
 */
#include "tray/ticker.h"

#include "tray/native.h"
#include "tray/tray.h"

namespace tray {

void ticker(commands::AppHandle app, std::shared_ptr<Wake> wake) {
    struct Drawn {
        std::uint8_t state;
        bool animate;
        std::uint32_t frame;
    };
    std::optional<Drawn> drawn;
    std::uint32_t counter = 0;
    for (;;) {
        const bool reduce = native::reduce_motion(app);
        const auto shown = stored_view();
        const std::uint8_t state = shown ? shown->icon : 5;
        const bool animate = state == 1 && !reduce;
        const std::uint32_t frame = counter % 16;
        const bool redraw = !drawn || drawn->animate != animate || drawn->state != state || (animate && drawn->frame != frame);
        if (redraw) {
            if (!app || !app->status_item("menubar")) return;
            // drawn is updated only after put() succeeds, so a failed draw is tried again on the
            // next pass.
            if (native::put(app, state, animate, frame)) drawn = Drawn{state, animate, frame};
        }
        if (!wake->wait(animate ? kFramePause : kStillPause)) return;
        counter = animate ? counter + 1 : 0;
    }
}

}  // namespace tray
