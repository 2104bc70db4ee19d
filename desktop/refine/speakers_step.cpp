// The speakers step: preparation, rows, separator runs and the final store.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <set>

#include "i18n/i18n.h"
#include "refine/helper.h"
#include "refine/plugin_use.h"
#include "refine/speakers.h"
#include "refine/temp_folder.h"
#include "refine/worker_json.h"

namespace refine {

namespace fs = std::filesystem;
using commands::Json;

namespace {

constexpr const char * kCancelled = "Cancelled.";
// Tried in this order, from the highest down, until one result is accepted. The number of entries
// has to match the 4.0 tries that run_speakers_step counts per row, or the progress goes wrong.
constexpr double kSweep[] = {0.5, 0.4, 0.3, 0.2};

// Takes nothing but a non-negative JSON integer that fits 32 bits: 4294967295 passes, while
// 4294967296, -1, 2.0 and "2" give none, so the cast below cannot cut off digits.
std::optional<uint32_t> read_u32(const Json & v) {
    if (v.is_number_unsigned() && v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max())
        return static_cast<uint32_t>(v.get<uint64_t>());
    return std::nullopt;
}

// One separator run on the row's file; its turns or its failure text.
struct RunContext {
    // The references point at the caller's arguments and locals, so a context must not outlive the
    // run_speakers_step call that built it.
    const std::string & job_id;
    const CancelFlag & cancel;
    const fs::path & worker;
    const InstalledPlugin & plugin;
    uint64_t ram_gb;
    double total_runs;
    // Counts on across rows and thresholds, which lets each run claim its own share of the step's
    // progress.
    uint64_t runs_begun = 0;
};

// Runs the helper once and reads its answer. A string in the result ends the whole step, so a run
// that merely finds no turns returns an empty vector instead.
std::variant<std::vector<WorkerTurn>, std::string> run_once(RunContext & ctx, const fs::path & wav,
                                                             std::optional<uint32_t> limit,
                                                             std::optional<double> threshold) {
    // Run k covers the share from k/total to (k+1)/total. In a sweep over one row, the third run
    // has base 2 of 4, so the helper's 0.5 shows as (2 + 0.5) / 4 = 0.625.
    const double base = static_cast<double>(ctx.runs_begun++);
    const double total = ctx.total_runs;
    // Copied, like base and total, so that the progress callback holds no reference into ctx.
    const std::string job_id = ctx.job_id;
    const auto progress = [job_id, base, total](double p) {
        update_job(job_id, [&](RefineJobStatus & s) {
            // Capped at 0.99 because 1.0 is stored together with the turns, at the end of the
            // step.
            if (s.speakers) s.speakers->progress = std::min((base + p) / total, 0.99);
        });
    };
    const auto run = run_helper_until(ctx.worker, separator_args(ctx.plugin.dir, wav, ctx.ram_gb, limit, threshold),
                                      ctx.cancel, std::nullopt, ctx.job_id, progress);
    // A cancel gets its own text; the other helper failures share the general one.
    if (const auto * failure = std::get_if<WorkerFailure>(&run))
        return speakers_failed(*failure != WorkerFailure::Cancelled);
    auto turns = parse_diarize_output(std::get<std::string>(run));
    if (const auto * detail = std::get_if<std::string>(&turns)) {
        // The exact fault goes to the log, while the job shows the general failure text.
        std::fprintf(stderr, "[refine] parlsift wrote no result: %s\n", detail->c_str());
        return speakers_failed(true);
    }
    return std::get<std::vector<WorkerTurn>>(std::move(turns));
}

}  // namespace

// Checks the plugin before the helper, so with both missing the text names the plugin. Neither
// lookup starts a process.
platform::Result<Separator> find_separator() {
    auto plugin = installed_plugin(kSeparatorId);
    if (!plugin) return platform::fail(i18n::text("native.refine.noSeparator"));
    auto worker = find_helper("parlsift");
    if (!worker) {
        std::fprintf(stderr, "[refine] helper parlsift is not beside the app\n");
        return platform::fail(i18n::text("native.refine.helperMissing"));
    }
    return Separator{std::move(*plugin), std::move(*worker)};
}

void set_running(const std::string & job_id, const InstalledPlugin & plugin) {
    update_job(job_id, [&](RefineJobStatus & s) {
        if (!s.speakers) return;
        s.speakers->status = "running";
        // A small starting value, shown until the first report of a run replaces it.
        s.speakers->progress = 0.05;
        s.speakers->pluginId = kSeparatorId;
        s.speakers->pluginVersion = plugin.version;
    });
}

std::string speakers_failed(bool failed) {
    return failed ? i18n::text("native.refine.separatorFailed") : std::string(kCancelled);
}

std::vector<std::string> separator_args(const fs::path & models, const fs::path & wav, uint64_t ram_gb,
                                        std::optional<uint32_t> voice_limit, std::optional<double> threshold) {
    // The batch size follows the memory: 16 GB gives 8, 17 GB gives 32.
    std::vector<std::string> args{"--models", models.string(), "--audio", wav.string(), "--batch-size",
                                  ram_gb < 17 ? "8" : "32"};
    // A limit of 0 or 1 is not passed on; the separator then runs without --max-speakers.
    if (voice_limit && *voice_limit > 1) {
        args.push_back("--max-speakers");
        args.push_back(std::to_string(*voice_limit));
    }
    if (threshold) {
        char buf[32];
        // Three decimals, so 0.3 is passed as "0.300".
        std::snprintf(buf, sizeof buf, "%.3f", *threshold);
        args.push_back("--threshold");
        args.push_back(buf);
    }
    return args;
}

std::variant<std::vector<WorkerTurn>, std::string> parse_diarize_output(std::string_view out) {
    auto read = read_worker_json(out, {"turns", "voices", "start", "end", "voice"});
    if (const auto * fault = std::get_if<JsonFault>(&read)) return fault->detail();
    const Json & v = std::get<Json>(read);
    // Built once up front, since each shape fault below returns this same detail.
    const std::string bad = data_fault(out).detail();
    const Json * turns = nullptr;
    const Json * voices = nullptr;
    if (v.is_object()) {
        if (auto it = v.find("turns"); it != v.end()) turns = &*it;
        if (auto it = v.find("voices"); it != v.end()) voices = &*it;
    } else if (v.is_array() && v.size() == 2) {
        turns = &v[0];
        voices = &v[1];
    }
    // The voice count must be present and valid, but it is not returned; callers work from the
    // voice numbers of the turns.
    if (!turns || !voices || !turns->is_array() || !read_u32(*voices)) return bad;
    std::vector<WorkerTurn> result;
    for (const Json & t : *turns) {
        // One malformed turn rejects the whole answer, so a partial list is never returned. An
        // empty list is valid.
        if (!t.is_object()) return bad;
        const auto s = t.find("start"), e = t.find("end"), voice = t.find("voice");
        if (s == t.end() || e == t.end() || voice == t.end() || !s->is_number() || !e->is_number()) return bad;
        const auto number = read_u32(*voice);
        if (!number) return bad;
        result.push_back(WorkerTurn{s->get<double>(), e->get<double>(), *number});
    }
    return result;
}

// Prepares the rows, runs the separator on each and stores the turns once at the end. A failure or
// cancel on the way returns its text before that store, leaving the job's earlier turns as they
// were.
std::optional<std::string> run_speakers_step(const std::string & job_id, const std::vector<fs::path> & folders,
                                             const RefineStartRequest & req, const CancelFlag & cancel, bool split) {
    // A system that is too old is no failure: the step is marked skipped and returns nothing, so
    // the job can still end as done.
    if (macos_major() < 15) {
        update_job(job_id, [](RefineJobStatus & s) {
            if (!s.speakers) return;
            s.speakers->status = "skipped";
            s.speakers->detail = i18n::text("native.plugins.unsupportedMacos");
        });
        return std::nullopt;
    }
    // Taken before the lookup and kept until the function returns, so the plugin stays held
    // through each run that uses its folder.
    PluginHold hold(kSeparatorId);
    const auto separator = find_separator();
    if (!separator) return separator.error();
    set_running(job_id, separator->plugin);

    std::vector<Row> rows;
    if (split) {
        auto joined = join_split_spans(folders, req.sessionId, req.spans.value_or(std::vector<SplitSpan>{}), req.channel,
                                       req.audioGenerations);
        if (!joined) return joined.error();
        // A split allows up to three voices. Spans without audio leave rows empty, and the step
        // then ends as done with no turns.
        if (!joined->samples.empty()) rows.push_back(Row{req.channel, std::move(*joined), 3u});
    } else {
        std::vector<ReadSection> read;
        for (const auto & section : req.sections) {
            auto pcm = read_recording(folders, req.sessionId, section.sectionId, req.audioGenerations);
            if (!pcm) return pcm.error();
            // Keeps a pointer into req.sections, which must stay unchanged while the rows are
            // built.
            read.push_back(ReadSection{&section, std::move(*pcm)});
        }
        // Stored before the separator starts, so the layouts stay in the job even if a run fails.
        update_job(job_id, [&](RefineJobStatus & s) {
            for (const auto & r : read) s.sectionLayout[r.input->sectionId] = r.pcm.layout();
        });
        rows = plain_rows(read, req);
    }

    // A threshold in the request replaces the sweep with a single run.
    const bool sweep = split && !req.threshold;
    const double tries = sweep ? 4.0 : 1.0;
    // The total assumes the full sweep for each row: one row gives 4 runs, and an early acceptance
    // leaves the rest unused. The lower bound keeps the divisor above zero.
    RunContext ctx{job_id, cancel, separator->worker, separator->plugin, system_ram_gb(), std::max(1.0, rows.size() * tries)};
    std::vector<SpeakerTurn> turns;
    uint64_t offset = 0;
    for (const Row & row : rows) {
        // Covers a cancel that arrives between two rows; during a run the helper call watches the
        // flag itself.
        if (cancel && cancel->load()) return std::string(kCancelled);
        // One folder per row, removed at the end of the pass or on an early return, so the joined
        // files do not pile up.
        auto folder = TempFolder::make();
        if (!folder) {
            std::fprintf(stderr, "[refine] no temporary folder: %s\n", folder.error().c_str());
            return i18n::text("native.refine.separatorFailed");
        }
        const fs::path wav = *folder / "joined.wav";
        if (auto written = write_wav_16k_mono(wav, row.joined.samples); !written) return written.error();
        std::vector<WorkerTurn> counted;
        if (sweep) {
            // If no threshold is accepted, counted stays empty: the row adds no turns and the step
            // still ends as done.
            for (double threshold : kSweep) {
                auto run = run_once(ctx, wav, row.voice_limit, threshold);
                if (auto * text = std::get_if<std::string>(&run)) return *text;
                if (auto accepted = split_accepted(std::get<std::vector<WorkerTurn>>(run), row.joined.pieces)) {
                    std::fprintf(stderr, "[refine] split accepted at threshold %s\n", Json(threshold).dump().c_str());
                    counted = std::move(*accepted);
                    break;
                }
            }
        } else {
            auto run = run_once(ctx, wav, row.voice_limit, req.threshold);
            if (auto * text = std::get_if<std::string>(&run)) return *text;
            counted = std::get<std::vector<WorkerTurn>>(std::move(run));
        }
        auto mapped = map_turns(counted, row.joined.pieces, row.channel, offset);
        turns.insert(turns.end(), mapped.begin(), mapped.end());
        uint32_t largest = 0;
        // Later rows number their voices after this row's. If the largest here is 3, voice 1 of
        // the next row becomes "m:v4". It is taken from the unmapped turns, so a voice whose parts
        // were all dropped still keeps its number.
        for (const auto & t : counted) largest = std::max(largest, t.voice);
        offset += largest;
    }
    // Merges the rows into one time order, by start and then by end. Turns equal in both keep the
    // order of the rows.
    std::stable_sort(turns.begin(), turns.end(), [](const SpeakerTurn & a, const SpeakerTurn & b) {
        if (total_less(a.start, b.start)) return true;
        if (total_less(b.start, a.start)) return false;
        return total_less(a.end, b.end);
    });
    // Counts the labels that survived the mapping, which can be fewer than the separator's voices.
    // It must come before the turns are moved out below.
    std::set<std::string> labels;
    for (const auto & t : turns) labels.insert(t.voice);
    update_job(job_id, [&](RefineJobStatus & s) {
        // Replaces the turns of an earlier run instead of adding to them.
        s.turns = std::move(turns);
        s.voices = static_cast<uint32_t>(labels.size());
        if (s.speakers) {
            s.speakers->status = "done";
            s.speakers->progress = 1.0;
        }
    });
    return std::nullopt;
}

}  // namespace refine
