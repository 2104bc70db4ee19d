#include "commands/routes.h"
#include "i18n/i18n.h"
#include "tray/motion.h"
#include "tray/tray.h"

namespace tray {

using commands::Outcome;
using commands::Request;

void install_commands(commands::Routes & r) {
    r.add("menubar_set", [](Request & rq) {
        const Snapshot snapshot = rq.record("snapshot", snapshot_from_json);
        menubar_set(rq.app(), snapshot);
        return Outcome::success();
    });
    // Without a panel showing the status item the window stays: hidden, it
    // could only come back by starting the program again.
    r.add("menubar_hide", [](Request & rq) {
        if (!hide_to_menubar(rq.app())) return Outcome::failure(i18n::text("native.menubar.noPanel"));
        return Outcome::success();
    });
    r.add("menubar_shown", [](Request & rq) { return Outcome::success(menubar_shown(rq.app())); });
    // A trust question of the page must be seen: bring the window forward.
    r.add("service_trust_ask_in_view", [](Request & rq) {
        show_window(rq.app());
        return Outcome::success();
    });
}

}  // namespace tray
