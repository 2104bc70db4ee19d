/*
 * Adds a model family to the transcription library whose loads, sessions and runs are answered
 * from one script shared by the whole process. A test calls reset, fills in the script and then
 * loads a file made by write_model. The library reaches load, init_context and run through kOps,
 * and each reads the script when it is called, so a change counts from the next call.
 */
#include "scripted_family.h"

#include <memory>

#include "core/registry.h"
#include "loader/loader.h"
#include "modelwriter.h"

namespace scripted {

namespace {

// The counters are atomic so that loads and runs on several threads are counted right; g_script
// has no lock, so change or reset it only while no load or run is using it.
std::atomic<int> g_loads{0}, g_runs{0};
Script g_script;

transcribe_status load(transcribe::Loader &, const transcribe_model_load_params *, transcribe_model ** out);
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);
transcribe_status run(transcribe_session * s, const float * samples, int32_t n, const transcribe_run_params * p);

transcribe::ArchOps make_ops() {
    transcribe::ArchOps ops{};
    ops.name = "scripted";
    ops.load = load;
    ops.init_context = init_context;
    ops.run = run;
    return ops;
}

// Every loaded model points at this table, so it must outlive them all.
const transcribe::ArchOps kOps = make_ops();

transcribe_status load(transcribe::Loader & loader, const transcribe_model_load_params *, transcribe_model ** out) {
    // The hook comes before the model is made and counted, so loads() does not yet include a load
    // that a test is holding here.
    if (g_script.load) g_script.load();
    auto m = std::make_unique<transcribe_model>();
    m->ops = &kOps;
    m->variant = loader.variant;
    m->caps.sample_rate = 16000;
    m->caps.max_timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    m->set_languages({"en", "de"});
    ++g_loads;
    *out = m.release();
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out) {
    if (g_script.refuse_session) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    auto s = std::make_unique<transcribe_session>();
    s->model = model;
    s->apply_session_params(params);
    *out = s.release();
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status run(transcribe_session * s, const float * samples, int32_t n, const transcribe_run_params * p) {
    ++g_runs;
    std::optional<std::string> lang;
    if (p->language) lang = p->language;
    const Reply r = g_script.run ? g_script.run(std::span<const float>(samples, static_cast<std::size_t>(n)), lang)
                                 : Reply{};
    // A run that stops early (repeating, past its budget) keeps what it made so far.
    const bool partial = r.status == TRANSCRIBE_STATUS_OUTPUT_REPETITION || r.status == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
    // A plain failure leaves the session untouched; a partial run goes on, stores its result and
    // still returns its own status.
    if (r.status != TRANSCRIBE_STATUS_OK && !partial) return r.status;
    s->full_text = r.text;
    for (const auto & w : r.words) s->words.push_back({.text = w.text, .t0_ms = w.t0, .t1_ms = w.t1});
    for (const auto & g : r.segments) s->segments.push_back({.text = g.text, .t0_ms = g.t0, .t1_ms = g.t1});
    s->timestamp_kind = r.timestamp_kind;
    s->has_result = true;
    return r.status;
}

}  // namespace

void reset() {
    static std::once_flag once;
    // Tests may call reset many times, but the family is registered once per process.
    std::call_once(once, [] { transcribe::testing::register_arch(&kOps); });
    g_script = Script{};
    g_loads = 0;
    g_runs = 0;
}

Script & script() { return g_script; }
int loads() { return g_loads; }
int runs() { return g_runs; }

void write_model(const std::filesystem::path & file) {
    modelwriter::GgufBuilder b;
    b.str("general.architecture", "scripted");
    b.write(file.string());
}

}  // namespace scripted
