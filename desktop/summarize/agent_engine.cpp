/*
 * Gets a summary by running a local agent's command-line tool on the prompt. The refusals come
 * first: unknown id, tool not found, not signed in, call already cancelled. Only then is a folder
 * made for this run, the tool started in it under the call's remaining time and control, and its
 * answer parsed as JSON. The Outcome holds either the summary or one fault, and RunFolder clears
 * the folder on every way out.
 */
#include "summarize/agent_engine.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "agents/status.h"
#include "harness/agent_run.h"
#include "harness/harness.h"
#include "i18n/i18n.h"
#include "platform/os_error.h"
#include "settings/settings.h"
#include "summarize/prompt.h"

namespace summarize {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDetailBytes = 400;

// A fresh folder ".tmpXXXXXX" inside `parent`, removed with its content
// when the run is over.
class RunFolder {
public:
    // mkdtemp writes the folder's real name over the X's in `tmpl`. On failure path_ stays empty,
    // which is what via_agent tests, and errno is turned into text before another call can change
    // it.
    explicit RunFolder(const fs::path & parent) {
        std::string tmpl = (parent / ".tmpXXXXXX").string();
        if (::mkdtemp(tmpl.data())) {
            path_ = tmpl;
        } else {
            error_ = platform::os_error_text(errno);
        }
    }
    ~RunFolder() {
        // An empty path means no folder was made. The error_code overload keeps a failed removal
        // from throwing out of the destructor.
        if (path_.empty()) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A copy would remove the same folder a second time, perhaps while it is still in use.
    RunFolder(const RunFolder &) = delete;
    RunFolder & operator=(const RunFolder &) = delete;

    const fs::path & path() const { return path_; }
    const std::string & error() const { return error_; }

private:
    fs::path path_;
    std::string error_;
};

}  // namespace

Outcome via_agent(const std::string & id, const LlmConfig & config, const std::string & prompt, const Call & call) {
    const auto h = harness::from_id(id);
    // An unknown id has no display name, so the message shows the id itself.
    const std::string name = h ? std::string(harness::display_name(*h)) : id;
    if (!h) return Outcome::of(failed(i18n::message("native.summarize.agentNotInstalled", {{"name", name}})));
    const auto alias = LlmConfig::of(config.agent_models, id);

    const agents::Probe probe = agents::probe(*h);
    if (!probe.program) return Outcome::of(failed(i18n::message("native.summarize.agentNotInstalled", {{"name", name}})));
    if (!probe.signed_in) return Outcome::of(failed(i18n::message("native.summarize.agentNotSignedIn", {{"name", name}})));
    const harness::EnvPairs env = agents::harness_env(*h);
    if (call.control->closed()) return Outcome::of(cancelled_fault());

    const fs::path workspace = settings::data_dir() / "summary-workspace";
    std::error_code ec;
    fs::create_directories(workspace, ec);  // a failure shows as the run folder's
    const RunFolder folder(workspace);
    if (folder.path().empty())
        return Outcome::of(failed(i18n::message("native.summarize.agentStart", {{"name", name}, {"reason", folder.error()}})));

    const harness::Launch launch = harness::summary_launch(*h, alias, folder.path(), env);
    // The probe and the folder have already used some of the 180 seconds: if they took 5, the run
    // gets at most 175.
    const auto run = harness::run_in(*h, *probe.program, launch, prompt, call.time_left(), call.control, *call.runs);
    if (const auto * not_run = std::get_if<harness::NotRun>(&run)) {
        switch (not_run->kind) {
            case harness::NotRunKind::TimedOut:
                return Outcome::of(
                    failed(i18n::message("native.summarize.agentTimeout", {{"name", name}, {"seconds", kLimitSeconds}})));
            case harness::NotRunKind::Cancelled: return Outcome::of(cancelled_fault());
            case harness::NotRunKind::Failed: break;
        }
        // The log gets the whole detail, the message only a head within 400 bytes.
        std::fprintf(stderr, "summarize: %s wrote no summary: %s\n", name.c_str(), not_run->detail.c_str());
        return Outcome::of(failed(i18n::message(
            "native.summarize.agentFailed", {{"name", name}, {"detail", harness::head_within(not_run->detail, kDetailBytes)}})));
    }
    const std::string & answer = std::get<harness::Ran>(run).answer;
    const auto reply = parse_json(answer);
    if (!reply) return Outcome::of(no_summary_in("native.summarize.modelNoJson", answer));
    if (reply->summary.empty()) return Outcome::of(failed(i18n::text("native.summarize.modelEmpty")));
    return Outcome::of(SummaryOut{reply->summary, open_actions(reply->actions), name});
}

}  // namespace summarize
