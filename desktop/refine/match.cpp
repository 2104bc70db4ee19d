/*
 * Scores short phrases against groups of spans, one group per voice, by means of a worker program.
 * The spans of both are merged into stretches, cut from the recordings and joined into one audio
 * row, and each span is then looked up in that row. The row and the places go to the worker as a
 * WAV file and a JSON file, and its answer is checked and spread back over the phrases of the
 * request. Positions carry the meaning throughout: a phrase or group without audio keeps its
 * index, so that rows and columns still match the request.
 */
#include "refine/match.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>

#include "i18n/i18n.h"
#include "platform/atomic_file.h"
#include "platform/os_error.h"
#include "refine/helper.h"
#include "refine/plugin_use.h"
#include "refine/temp_folder.h"
#include "refine/worker_json.h"

namespace refine {

namespace fs = std::filesystem;
using commands::Json;

namespace {

// Guards limit_override, which a test may set on one thread while a job's thread reads it.
std::mutex limit_lock;
std::optional<std::chrono::milliseconds> limit_override;

std::chrono::milliseconds match_limit() {
    std::lock_guard<std::mutex> hold(limit_lock);
    return limit_override.value_or(std::chrono::seconds(120));
}

// How far the meeting's time line is ahead of the recording's: audioStart 5 and meetingStart 65
// give 60. Spans with the same offset stay aligned when they are cut as one stretch.
double offset_of(const SplitSpan & s) { return s.meetingStart - s.audioStart; }

Json place_json(const Place & p) {
    Json j = Json::object();
    j["end"] = p.end;
    j["start"] = p.start;
    return j;
}

// Reports the first error only: a failed close counts just when the write went well, since some
// write errors show up no earlier than the close. errno is read right after the call that set it,
// before another call can change it.
platform::Status write_text(const fs::path & path, const std::string & text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = fd < 0 ? errno : platform::write_all(fd, text);
    if (fd >= 0 && ::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return platform::fail(platform::os_error_text(err));
    return {};
}

}  // namespace

// Phrases and group spans go in together, so audio used by both is cut once. Example: audio 1–3
// and 2–5, both with offset 10, become one run 1–5, while a span from 5.5 starts a new run.
std::vector<SplitSpan> match_cover(const MatchInput & match) {
    std::map<std::string, std::vector<SplitSpan>> by_section;
    for (const auto & s : match.phrases) by_section[s.sectionId].push_back(s);
    for (const auto & g : match.groups)
        for (const auto & s : g) by_section[s.sectionId].push_back(s);
    std::vector<SplitSpan> cover;
    for (auto & [id, spans] : by_section) {
        // With the spans in order of their start, one pass and one open run are enough. A span
        // with another offset closes the run, even if a later span would have fitted it.
        std::stable_sort(spans.begin(), spans.end(),
                         [](const SplitSpan & a, const SplitSpan & b) { return total_less(a.audioStart, b.audioStart); });
        std::optional<SplitSpan> run;
        for (const auto & s : spans) {
            // The small tolerance lets ends that differ by rounding still touch. Only the run's
            // end ever grows, so its offset stays that of its first span and 1 ms differences
            // can't add up along a long run.
            if (run && s.audioStart <= run->audioEnd + 0.000001 && std::fabs(offset_of(s) - offset_of(*run)) < 0.001) {
                // A span inside the run must not shorten it: 0–10 followed by 2–4 still ends at
                // 10.
                run->audioEnd = std::max(run->audioEnd, s.audioEnd);
                continue;
            }
            if (run) cover.push_back(*run);
            run = s;
        }
        if (run) cover.push_back(*run);
    }
    return cover;
}

// Goes from the meeting's time line to the joined row. Example: a piece at 4–10 in the row with
// line_start 60 covers 60–66 of the meeting; a span of 3 s from 62 overlaps it at 62–65, so its
// place is 6–9.
std::optional<Place> plan_match(const SplitSpan & span, const std::vector<JoinedPiece> & pieces) {
    const double span_start = span.meetingStart, span_end = span.meetingStart + (span.audioEnd - span.audioStart);
    for (const JoinedPiece & p : pieces) {
        const double piece_end = p.line_start + (p.end - p.start);
        const double lo = std::max(span_start, p.line_start), hi = std::min(span_end, piece_end);
        // The first piece with enough overlap wins, not the one with the largest. What the span
        // has outside that piece is cut off, so a place never crosses into the next piece.
        if (hi - lo >= 0.3) return Place{round_ms(p.start + (lo - p.line_start)), round_ms(p.start + (hi - p.line_start))};
    }
    return std::nullopt;
}

// A phrase without a place keeps an empty slot and a group without places stays as an empty list,
// so indexes still match the request. Only single spans inside a group are dropped.
MatchPlan plan_all(const MatchInput & match, Joined joined) {
    MatchPlan plan;
    for (const auto & s : match.phrases) plan.phrases.push_back(plan_match(s, joined.pieces));
    for (const auto & g : match.groups) {
        std::vector<Place> places;
        for (const auto & s : g)
            if (auto p = plan_match(s, joined.pieces)) places.push_back(*p);
        plan.groups.push_back(std::move(places));
    }
    // The audio may be large, so it is moved out of the parameter, which is this function's own,
    // instead of copied.
    plan.samples = std::move(joined.samples);
    return plan;
}

// Phrases without a place are left out, so the worker answers with fewer rows than the request has
// phrases; parse_match_output puts the gaps back. Groups are written even when empty, as each one
// stands for a column of the scores.
std::string match_file(const MatchPlan & plan) {
    Json groups = Json::array();
    for (const auto & g : plan.groups) {
        Json entry = Json::array();
        for (const auto & p : g) entry.push_back(place_json(p));
        groups.push_back(std::move(entry));
    }
    Json phrases = Json::array();
    for (const auto & p : plan.phrases)
        if (p) phrases.push_back(place_json(*p));
    Json file = Json::object();
    file["groups"] = std::move(groups);
    file["phrases"] = std::move(phrases);
    return file.dump();
}

// An empty phrase list gives an empty result that is present, not none, so the caller skips the
// worker for it too.
std::optional<std::vector<ScoreRow>> scores_with_no_phrase(const std::vector<std::optional<Place>> & phrases) {
    for (const auto & p : phrases)
        if (p) return std::nullopt;
    return std::vector<ScoreRow>(phrases.size());
}

std::vector<std::string> match_args(const fs::path & models, const fs::path & wav, const fs::path & request) {
    return {"--models", models.string(), "--audio", wav.string(), "--match", request.string()};
}

// Checks the answer in three stages: readable JSON, rows of numbers, and the size the plan calls
// for. Example: with phrases placed, not placed, placed and two groups, the rows [0.8, 0.1] and
// [0.2, 0.7] become first row, null, second row.
std::optional<std::vector<ScoreRow>> parse_match_output(std::string_view out, const MatchPlan & plan,
                                                        std::size_t groups) {
    auto read = read_worker_json(out, {"scores"});
    std::optional<JsonFault> fault;
    if (auto * f = std::get_if<JsonFault>(&read)) fault = *f;
    std::vector<std::vector<double>> rows;
    if (!fault) {
        const Json & v = std::get<Json>(read);
        const Json * scores = nullptr;
        // Two forms are taken: an object with "scores", or an array whose single element is the
        // list of rows. A bare list with one row fails below, because its element is then read as
        // the list and holds numbers instead of rows.
        if (v.is_object()) {
            if (auto it = v.find("scores"); it != v.end()) scores = &*it;
        } else if (v.is_array() && v.size() == 1) {
            scores = &v[0];
        }
        bool shaped = scores && scores->is_array();
        if (shaped) {
            for (const Json & row : *scores) {
                if (!row.is_array()) {
                    shaped = false;
                    break;
                }
                std::vector<double> numbers;
                for (const Json & x : row) {
                    if (!x.is_number()) {
                        shaped = false;
                        break;
                    }
                    numbers.push_back(x.get<double>());
                }
                if (!shaped) break;
                rows.push_back(std::move(numbers));
            }
        }
        // A wrong shape becomes the same kind of fault as unreadable JSON, so both are logged in
        // one place.
        if (!shaped) fault = data_fault(out);
    }
    if (fault) {
        std::fprintf(stderr, "[refine] parlsift wrote no scores: %s\n", fault->detail().c_str());
        return std::nullopt;
    }
    // Only placed phrases were sent, so only they can have rows.
    const std::size_t placed = static_cast<std::size_t>(
        std::count_if(plan.phrases.begin(), plan.phrases.end(), [](const auto & p) { return p.has_value(); }));
    // One wrong row length or one number outside -1 to 1 rejects the whole answer; a NaN fails the
    // comparison as well. The row count must hold for the indexing of rows below.
    bool fits = rows.size() == placed;
    for (const auto & row : rows) {
        fits = fits && row.size() == groups;
        for (double x : row) fits = fits && std::fabs(x) <= 1.0;
    }
    if (!fits) {
        std::fprintf(stderr, "[refine] parlsift wrote scores of another shape than the request\n");
        return std::nullopt;
    }
    std::vector<ScoreRow> spread;
    std::size_t next = 0;
    // next moves on only at a placed phrase, and the count checked above keeps it inside rows.
    for (const auto & p : plan.phrases) spread.push_back(p ? ScoreRow(std::move(rows[next++])) : ScoreRow());
    return spread;
}

namespace {

// Hands the job its scores and marks the speakers step done.
void finish_scores(const std::string & job_id, std::vector<ScoreRow> scores) {
    // Scores and end state are set in one change under the registry lock, so nobody who polls the
    // status sees "done" without the scores. A job without a speakers step still gets its scores.
    update_job(job_id, [&](RefineJobStatus & s) {
        s.scores = std::move(scores);
        if (s.speakers) {
            s.speakers->status = "done";
            s.speakers->progress = 1.0;
        }
    });
}

}  // namespace

// Cheap refusals come first, then the cutting of audio, then the files and the worker. The hold
// and the temporary folder are locals, so every return releases them, and the worker has ended by
// then.
std::optional<std::string> run_match_step(const std::string & job_id, const std::vector<fs::path> & folders,
                                          const RefineStartRequest & req, const CancelFlag & cancel) {
    // The clock starts before the audio is cut, but only the worker's run looks at it: if the
    // joining took 100 of the 120 s, the worker has 20 left.
    const auto deadline = MonoClock::now() + match_limit();
    if (macos_major() < 15) return i18n::text("native.plugins.unsupportedMacos");
    // Taken before the plugin is looked up, so that what find_separator answers stays in place
    // until the worker has ended.
    PluginHold hold(kSeparatorId);
    const auto separator = find_separator();
    if (!separator) return separator.error();
    if (!req.match) return i18n::text("native.refine.invalidRequest");
    set_running(job_id, separator->plugin);
    auto joined = join_split_spans(folders, req.sessionId, match_cover(*req.match), req.channel, req.audioGenerations);
    if (!joined) return joined.error();
    const MatchPlan plan = plan_all(*req.match, std::move(*joined));
    // The first group needs at least one place, and so does the second if there is one. Later
    // groups may be empty and keep their column.
    if (plan.groups.empty() || plan.groups[0].empty() || (plan.groups.size() > 1 && plan.groups[1].empty()))
        return i18n::text("native.refine.recordingMissing");
    // The last look at the flag before files are written; from the worker's start on,
    // run_helper_until polls it.
    if (cancel && cancel->load()) return std::string("Cancelled.");
    // With nothing to compare the step is done with a null per phrase and no worker runs. This
    // comes after the check of the groups, so missing group audio is a failure even then.
    if (auto nulls = scores_with_no_phrase(plan.phrases)) {
        finish_scores(job_id, std::move(*nulls));
        return std::nullopt;
    }
    auto folder = TempFolder::make();
    if (!folder) {
        std::fprintf(stderr, "[refine] no temporary folder: %s\n", folder.error().c_str());
        return i18n::text("native.refine.tempFailed");
    }
    const fs::path wav = *folder / "joined.wav";
    const fs::path request = *folder / "match.json";
    if (auto written = write_wav_16k_mono(wav, plan.samples); !written) return written.error();
    if (auto written = write_text(request, match_file(plan)); !written) {
        std::fprintf(stderr, "[refine] the spans of a comparison were not written: %s\n", written.error().c_str());
        return i18n::text("native.refine.tempFailed");
    }
    // Runs on the thread that reads the worker's standard error, hence the copy of the id and the
    // change through update_job. The range keeps a reported 1.0 at 0.99, since only finish_scores
    // may show the step as complete.
    const auto progress = [job_id](double p) {
        update_job(job_id, [&](RefineJobStatus & s) {
            if (s.speakers) s.speakers->progress = std::clamp(p, 0.05, 0.99);
        });
    };
    const auto run = run_helper_until(separator->worker, match_args(separator->plugin.dir, wav, request), cancel, deadline, job_id, progress);
    // Running out of time is treated like a failed worker; only a cancel passes false.
    if (const auto * failure = std::get_if<WorkerFailure>(&run)) return speakers_failed(*failure != WorkerFailure::Cancelled);
    // The request's group count equals the number of lists sent, because plan_all keeps empty
    // groups.
    auto scores = parse_match_output(std::get<std::string>(run), plan, req.match->groups.size());
    if (!scores) return speakers_failed(true);
    finish_scores(job_id, std::move(*scores));
    return std::nullopt;
}

namespace testing {

// A step that is already running has computed its deadline and doesn't notice the change.
void set_match_limit(std::optional<std::chrono::milliseconds> limit) {
    std::lock_guard<std::mutex> hold(limit_lock);
    limit_override = limit;
}

}  // namespace testing

}  // namespace refine
