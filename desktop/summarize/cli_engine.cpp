/*
 * Runs the configured command in a login shell with the prompt as its input, and turns what it
 * prints into a summary or a fault. The checks go in a fixed order: whether it started, time limit
 * and cancellation, exit status, whether the prompt was taken, and last the reply itself. The
 * first check that fails decides the message, so later ones may rely on a finished run with exit
 * code 0.
 */
#include "summarize/cli_engine.h"

#include <cstdlib>
#include <filesystem>

#include "agents/status.h"
#include "i18n/i18n.h"
#include "platform/text.h"
#include "settings/settings.h"
#include "summarize/cli_program.h"
#include "summarize/prompt.h"
#include "summarize/values.h"

namespace summarize {

namespace {

constexpr std::size_t kDetailChars = 400;

// The last n scalar values of well-formed UTF-8 text.
std::string last_chars(std::string_view text, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        platform::next_char(text, i);
        ++count;
    }
    // Whole characters are skipped, so the cut never splits a multi-byte one: with n = 400, a text
    // of 450 characters loses its first 50, and one of 10 is returned whole.
    std::size_t skip = count > n ? count - n : 0, i = 0;
    while (skip--) platform::next_char(text, i);
    return std::string(text.substr(i));
}

}  // namespace

Outcome via_cli(const std::string & command, const std::string & prompt, const Call & call) {
    // The same folder in which missing_program resolves a relative path; the two must stay equal,
    // or a program could be reported missing that would run here.
    const std::filesystem::path folder = settings::data_dir() / "cli-workspace";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);  // a failure shows when the command starts
    platform::Command cmd{agents::login_shell(), {"-lc", command}, {}, {{"PATH", cli_path()}}};
    // The user's own summary command may read the key its environment gave
    // the program; no other child inherits it.
    if (const char * key = std::getenv("LLM_API_KEY")) cmd.set_env.emplace_back("LLM_API_KEY", key);
    const auto run = harness::run_process(cmd, prompt, call.time_left(), call.control, *call.runs, folder.string());

    switch (run.kind) {
        case harness::StartKind::Refused: return Outcome::of(cancelled_fault());
        case harness::StartKind::Failed:
            return Outcome::of(failed(i18n::message("native.summarize.cliStart", {{"reason", run.error}})));
        case harness::StartKind::Started: break;
    }
    const harness::Finished & f = run.finished;
    if (f.outcome == harness::Outcome::TimedOut)
        return Outcome::of(failed(i18n::message("native.summarize.cliTimeout", {{"seconds", kLimitSeconds}})));
    if (f.outcome == harness::Outcome::Cancelled) return Outcome::of(cancelled_fault());
    if (!(f.status.valid && f.status.exited() && f.status.code() == 0)) {
        // The shell's "command not found", when it is the command's own program.
        if (f.status.valid && f.status.exited() && f.status.code() == 127) {
            // Code 127 can also come from a program started deeper inside the command, so the
            // first word is looked up before it is blamed; if it is found, the general exit
            // message below is used.
            if (const auto missing = missing_program(command))
                return Outcome::of(failed(i18n::message("native.summarize.cliNotFound", {{"name", *missing}})));
        }
        const std::string code = f.status.valid && f.status.exited() ? std::to_string(f.status.code()) : "-1";
        // last_chars needs well-formed UTF-8, so the repair comes first, and trimming before the
        // cut keeps trailing blank lines from using up the 400 characters.
        std::string detail = last_chars(platform::trim_white_space(platform::lossy_utf8(f.stderr_text)), kDetailChars);
        if (detail.empty()) detail = i18n::text("native.summarize.noStderr");
        return Outcome::of(failed(i18n::message("native.summarize.cliExit", {{"code", code}, {"detail", detail}})));
    }
    // Comes after the exit status, so a command that failed before reading reports its own code
    // and error text instead.
    if (!f.input_written)
        return Outcome::of(
            failed(i18n::message("native.summarize.cliWrite", {{"reason", "the command did not read its input"}})));
    const std::string out = platform::lossy_utf8(f.stdout_text);
    const auto reply = parse_json(out);
    if (!reply) return Outcome::of(no_summary_in("native.summarize.cliNoJson", out));
    if (reply->summary.empty()) return Outcome::of(failed(i18n::text("native.summarize.cliEmpty")));
    return Outcome::of(SummaryOut{reply->summary, open_actions(reply->actions), "cli: " + program_word(command)});
}

}  // namespace summarize
