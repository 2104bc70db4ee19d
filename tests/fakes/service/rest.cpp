// The meeting service's REST calls that need a grant: the answers to
// assistant jobs (the queue is in room.cpp) and, for any other path below
// /api/me/, a 404 after the grant check.
#include "fake.h"

namespace fake {

void register_rest(Fake & f) {
    f.route("POST", "/api/me/assistant/jobs/([^/]+)", [&f](const Req & req, Res & res, const Groups &) {
        if (check_grant(f, req, res, false, false) != GrantCheck::Ok) return;
        reply_json(res, 200, Json{{"ok", true}});
    });
    for (const char * method : {"GET", "POST", "PUT", "DELETE"}) {
        f.route(method, "/api/me/.*", [&f](const Req & req, Res & res, const Groups &) {
            if (check_grant(f, req, res, false, false) != GrantCheck::Ok) return;
            reply_json(res, 404, Json{{"detail", "Not found."}});
        });
    }
}

}  // namespace fake
