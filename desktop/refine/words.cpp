/*
 * Runs the words step of a refine job: it picks a language and an installed model, then sends each
 * wanted channel of each section through an external worker. The worker hears a section's ranges
 * as one continuous recording, so its times are mapped back to meeting times before the words are
 * sorted and stored. Results, errors and progress all go into the shared job status through
 * update_job, while the return value tells only how the step as a whole ended. A failing section
 * does not stop the others; a cancel ends the step at once.
 */
#include "refine/words.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/activity.h"
#include "engine/decode.h"
#include "i18n/i18n.h"
#include "platform/text.h"
#include "refine/plugin_use.h"
#include "refine/recording.h"
#include "refine/temp_folder.h"
#include "refine/worker_json.h"

namespace refine {

namespace fs = std::filesystem;
using commands::Json;

namespace {

// Returned as it stands, while the step's own other messages go through the translations.
constexpr const char * kCancelled = "Cancelled.";
// Entries must be lower case and two letters long, because words_language compares only codes of
// that form.
constexpr const char * kLanguages[] = {"ar", "de", "el", "en", "es", "fr", "it",
                                       "ja", "ko", "nl", "pl", "pt", "vi", "zh"};
constexpr const char * kFull = "words.transcribe-2";
constexpr const char * kNano = "words.transcribe-2-nano";

// A null flag means the step cannot be cancelled.
bool cancelled(const CancelFlag & cancel) { return cancel && cancel->load(); }

// How one channel run ended: words placed, the section failed with a text,
// or the step is cancelled.
struct ChannelEnd {
    enum Kind { Placed, SectionFailed, Cancel } kind = Placed;
    std::string text;
};

struct Chosen {
    std::string id;
    std::string helper;
};

// Returns the first candidate that is a words plugin, is installed and has a helper. A plugin
// named in the request is the only candidate. Otherwise memory sets the order: 16 GB tries the
// full model first, 15 GB the small one, and each falls back to the other.
std::optional<Chosen> choose_plugin(const RefineStartRequest & req) {
    std::vector<std::string> candidates;
    if (req.wordsPluginId) {
        candidates = {*req.wordsPluginId};
    } else if (system_ram_gb() > 15) {
        candidates = {kFull, kNano};
    } else {
        candidates = {kNano, kFull};
    }
    for (const auto & id : candidates) {
        if (!is_words_plugin(id) || !installed_plugin(id)) continue;
        if (auto helper = helper_of(id)) return Chosen{id, *helper};
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> words_language(const std::optional<std::string> & lang) {
    // No language at all is treated like "auto", and so is text that is blank after trimming.
    std::string text(platform::trim_white_space(platform::lossy_utf8(lang.value_or("auto"))));
    for (char & c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (text.empty() || text == "auto") return std::string("auto");
    // Without a separator the search gives npos and substr keeps the whole text, so "english"
    // stays long and fails the length check below.
    const std::string code = text.substr(0, text.find_first_of("-_"));
    if (code.size() == 2)
        for (const char * known : kLanguages)
            if (code == known) return code;
    return std::nullopt;
}

// Gives every section its start and share on a scale from 0 to 1, in the order of the input, so
// that callers can use the same index for both.
std::vector<SectionShare> section_shares(const std::vector<RefineSectionInput> & sections) {
    std::vector<double> weights;
    bool lengths = true;
    for (const auto & s : sections) {
        double length = 0.0;
        for (const auto & r : s.ranges) length += r.to - r.from;
        // A single section without ranges, or with a length that is not finite and positive, is
        // enough to drop the lengths for all, since a mix of real and made-up weights would skew
        // the bar.
        lengths = lengths && !s.ranges.empty() && std::isfinite(length) && length > 0.0;
        weights.push_back(length);
    }
    // Equal weights also keep the sum above zero for the divisions below.
    if (!lengths) std::fill(weights.begin(), weights.end(), 1.0);
    double sum = 0.0;
    for (double w : weights) sum += w;
    std::vector<SectionShare> shares;
    double start = 0.0;
    for (double w : weights) {
        shares.push_back(SectionShare{start, w / sum});
        start += w / sum;
    }
    return shares;
}

// Within a section that starts at b and has share s, each of the n channels gets an equal part,
// and k of them are finished. With b 0.75, s 0.25, p 0.5, k 0 and n 2 the result is 0.8125. The
// cap of 0.99 leaves 1.0 to the end of the step.
double words_progress(double b, double s, double p, std::size_t k, std::size_t n) {
    return std::min(0.99, b + s * (std::clamp(p, 0.0, 1.0) + static_cast<double>(k)) / static_cast<double>(std::max<std::size_t>(n, 1)));
}

// Walks the ranges while adding up how much of the recording they cover. With 10–20 and 50–60,
// time 12 is past the first 10 seconds and becomes 50 + 2 = 52. Without ranges the time is
// returned unchanged.
double place_time(double t, const std::vector<TimeRange> & ranges) {
    if (ranges.empty()) return t;
    double position = 0.0;
    for (const auto & r : ranges) {
        // A range that ends before it starts takes up no recording time, so the position never
        // moves back.
        const double d = std::max(r.to - r.from, 0.0);
        // The comparison is strict, so a time exactly on a border belongs to the start of the next
        // range: 10 becomes 50, not 20.
        if (t < position + d) return r.from + (t - position);
        position += d;
    }
    // Times past the last range, and NaN, end up at its end.
    return ranges.back().to;
}

// Takes either an object with a "words" list or an array whose first element is that list. It is
// all or nothing: one entry with a missing field or a wrong type rejects the whole output, and the
// string returned is then the description of the fault.
std::variant<std::vector<RawWord>, std::string> parse_words_output(std::string_view out) {
    auto read = read_worker_json(out, {"words", "word", "start", "end"});
    if (const auto * fault = std::get_if<JsonFault>(&read)) return fault->detail();
    const Json & v = std::get<Json>(read);
    const std::string bad = data_fault(out).detail();
    const Json * words = nullptr;
    if (v.is_object()) {
        if (auto it = v.find("words"); it != v.end()) words = &*it;
    } else if (v.is_array() && !v.empty()) {
        words = &v[0];
    }
    if (!words || !words->is_array()) return bad;
    std::vector<RawWord> result;
    for (const Json & w : *words) {
        if (!w.is_object()) return bad;
        const auto word = w.find("word"), s = w.find("start"), e = w.find("end");
        if (word == w.end() || s == w.end() || e == w.end() || !word->is_string() || !s->is_number() || !e->is_number())
            return bad;
        result.push_back(RawWord{word->get<std::string>(), s->get<double>(), e->get<double>()});
    }
    return result;
}

// Joins the two ways a run can go wrong into one result. A failure of the process is passed on as
// it is; output that cannot be read becomes Failed, with the detail printed to stderr because the
// caller gets only the kind.
std::variant<std::vector<RawWord>, WorkerFailure> run_lexstamp(const fs::path & worker, const std::vector<std::string> & args,
                                                               const std::string & job_id, const CancelFlag & cancel,
                                                               const ProgressHandler & progress) {
    auto run = run_helper_until(worker, args, cancel, std::nullopt, job_id, progress);
    if (const auto * failure = std::get_if<WorkerFailure>(&run)) return *failure;
    auto words = parse_words_output(std::get<std::string>(run));
    if (const auto * detail = std::get_if<std::string>(&words)) {
        std::fprintf(stderr, "[refine] lexstamp wrote no result: %s\n", detail->c_str());
        return WorkerFailure::Failed;
    }
    return std::get<std::vector<RawWord>>(std::move(words));
}

// Returns nothing when the step is done or skipped, and otherwise the text of the failure. On
// failure or cancel it leaves the status as last written, without marking it as failed.
std::optional<std::string> run_words_step(const std::string & job_id, const std::vector<fs::path> & folders,
                                          const RefineStartRequest & req, const CancelFlag & cancel) {
    const auto language = words_language(req.lang);
    if (!language) {
        update_job(job_id, [](RefineJobStatus & s) {
            // A job's status may have no words part, so each update checks for it first.
            if (!s.words) return;
            s.words->status = "skipped";
            s.words->detail = i18n::text("native.refine.wordsLanguage");
        });
        return std::nullopt;
    }
    const auto chosen = choose_plugin(req);
    if (!chosen) return i18n::text("native.refine.noWordsModel");
    PluginHold hold(chosen->id);
    // Looked up again under the hold, because the plugin may have gone between the choice and the
    // hold.
    const auto plugin = installed_plugin(chosen->id);
    if (!plugin) return i18n::text("native.refine.noWordsModel");
    const auto worker = find_helper(chosen->helper);
    if (!worker) {
        std::fprintf(stderr, "[refine] helper %s is not beside the app\n", chosen->helper.c_str());
        return i18n::text("native.refine.helperMissing");
    }
    // Resets the counters before the first section, so a reader of the status sees the plugin and
    // the total while the work runs.
    update_job(job_id, [&](RefineJobStatus & s) {
        if (!s.words) return;
        s.words->status = "running";
        s.words->progress = 0.0;
        s.words->pluginId = chosen->id;
        s.words->pluginVersion = plugin->version;
        s.words->sectionsDone = 0;
        s.words->sectionsTotal = static_cast<uint32_t>(req.sections.size());
    });
    // A live request, or a capture reported by the engine, keeps the engine loaded; otherwise it
    // is unloaded before the first worker starts.
    if (!req.live && !engine::capturing(std::chrono::seconds(30))) engine::unload();

    const auto shares = section_shares(req.sections);
    std::optional<std::string> first_error;
    bool stored_any = false;
    for (std::size_t i = 0; i < req.sections.size(); ++i) {
        if (cancelled(cancel)) return std::string(kCancelled);
        const RefineSectionInput & section = req.sections[i];
        const double b = shares[i].start, s = shares[i].share;
        std::vector<TimedWord> words;
        std::optional<std::string> failed;
        auto pcm = read_recording(folders, req.sessionId, section.sectionId, req.audioGenerations);
        // An unreadable recording fails this section only, and the loop goes on with the next.
        if (!pcm) {
            failed = pcm.error();
        } else {
            update_job(job_id, [&](RefineJobStatus & st) { st.sectionLayout[section.sectionId] = pcm->layout(); });
            const ChannelPlan plan = channels_of(req.channel, pcm->layout());
            // Ends at the first failed channel. Words already gathered from an earlier channel are
            // then dropped, so a section is never stored half done.
            for (std::size_t k = 0; k < plan.size() && !failed; ++k) {
                const auto & [name, gate] = plan[k];
                if (cancelled(cancel)) return std::string(kCancelled);
                const std::vector<int16_t> samples = pcm->pick(name, gate);
                // A channel with nothing to hear starts no worker and adds no words, which is not
                // a failure.
                if (samples.empty()) continue;
                // Made anew for each channel and alive until the end of this pass, so the WAV file
                // is there for as long as the worker reads it.
                auto folder = TempFolder::make();
                if (!folder) {
                    std::fprintf(stderr, "[refine] no temporary folder: %s\n", folder.error().c_str());
                    failed = i18n::text("native.refine.wordsFailed");
                    break;
                }
                const fs::path wav = *folder / "words.wav";
                if (auto written = write_wav_16k_mono(wav, samples); !written) {
                    failed = written.error();
                    break;
                }
                // Only a live request takes the engine's decode turn. It is held until the end of
                // this pass, so other decoding waits while the worker runs, and is given back
                // between channels.
                std::optional<engine::DecodeTurn> turn;
                if (req.live) turn.emplace(engine::decode_turn());
                const std::vector<std::string> args{"--model", plugin->main_file.string(), "--audio", wav.string(),
                                                    "--lang", *language, "--mode", "clean"};
                // Checked again because waiting for the turn can take a while.
                if (cancelled(cancel)) return std::string(kCancelled);
                // Copies the numbers of this section and channel, so each report is scaled to the
                // right part of the whole.
                const auto progress = [job_id, b, s, k, n = plan.size()](double p) {
                    const double value = words_progress(b, s, p, k, n);
                    update_job(job_id, [&](RefineJobStatus & st) {
                        if (st.words) st.words->progress = value;
                    });
                };
                auto run = run_lexstamp(*worker, args, job_id, cancel, progress);
                if (const auto * failure = std::get_if<WorkerFailure>(&run)) {
                    // The flag is checked too, as a cancel may surface as another kind of failure
                    // and must not be stored as a section error.
                    if (*failure == WorkerFailure::Cancelled || cancelled(cancel)) return std::string(kCancelled);
                    failed = i18n::text("native.refine.wordsFailed");
                    break;
                }
                for (const RawWord & w : std::get<std::vector<RawWord>>(run)) {
                    if (platform::trim_white_space(w.word).empty()) continue;
                    const double start = place_time(w.start, section.ranges);
                    double end = place_time(w.end, section.ranges);
                    // A worker may report an end before the start; the word then gets zero length
                    // instead of a negative one.
                    if (end < start) end = start;
                    words.push_back(TimedWord{w.word, round_ms(start), round_ms(end), section.sectionId, name});
                }
            }
        }
        if (failed) {
            if (!first_error) first_error = failed;
            update_job(job_id, [&](RefineJobStatus & st) { st.sectionErrors[section.sectionId] = *failed; });
        } else {
            // Stable, so words with equal starts stay in the order the channels were run.
            std::stable_sort(words.begin(), words.end(),
                             [](const TimedWord & x, const TimedWord & y) { return total_less(x.start, y.start); });
            // Set even when the list is empty: a section without words still counts as a success.
            stored_any = true;
            update_job(job_id, [&](RefineJobStatus & st) { st.sectionWords[section.sectionId] = std::move(words); });
        }
        update_job(job_id, [&](RefineJobStatus & st) {
            if (!st.words) return;
            st.words->sectionsDone = static_cast<uint32_t>(i + 1);
            // Never lets the bar move back, and keeps the last section, where b + s reaches 1.0,
            // at 0.99 until the step is marked done.
            st.words->progress = std::max(st.words->progress, std::min(b + s, 0.99));
        });
    }
    // The step fails only when no section was stored. With at least one stored, the other errors
    // stay in sectionErrors and the step ends as done.
    if (!stored_any && first_error) return first_error;
    update_job(job_id, [](RefineJobStatus & st) {
        if (!st.words) return;
        st.words->status = "done";
        st.words->progress = 1.0;
    });
    return std::nullopt;
}

}  // namespace refine
