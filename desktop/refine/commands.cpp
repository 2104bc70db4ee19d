/*
 * Connects the refine routes to the job functions: each reads its arguments, calls the job layer,
 * and answers with its value or its error text. Installing them also gives the vault its check for
 * running jobs.
 */
#include "refine/commands.h"

#include "refine/jobs.h"
#include "vault/delete.h"

namespace refine {

using commands::Outcome;
using commands::Request;

namespace {

Outcome status_answer(const platform::Result<RefineJobStatus> & r) {
    return r ? Outcome::success(to_json(*r)) : Outcome::failure(r.error());
}

}  // namespace

void install_commands(commands::Routes & r) {
    // The vault refuses to delete a session while one of its jobs runs.
    vault::del::set_busy_check([](const std::string & id) { return running_for(id); });
    r.add("refine_start", [](Request & rq) {
        const RefineStartRequest req = rq.record("req", request_from_json);
        auto id = refine_start(req);
        // Success carries the bare job id, which the status and cancel routes take as jobId.
        return id ? Outcome::success(*id) : Outcome::failure(id.error());
    });
    r.add("refine_status", [](Request & rq) { return status_answer(get_status(rq.string("jobId"))); });
    r.add("refine_cancel", [](Request & rq) { return status_answer(cancel_job(rq.string("jobId"))); });
}

}  // namespace refine
