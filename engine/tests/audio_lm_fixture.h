// The pieces the audio-language families' tests share: a tiny model file
// written by the model writer with optional key and tensor edits, the table
// of refused files, loading through the flat interface, sessions, test
// audio, and the written weights as their scalar references read them.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "arch_fixture.h"
#include "batch_results.h"
#include "engine_test_support.h"
#include "model_files.h"
#include "modelwriter.h"
#include "refusals.h"
#include "scalar_reference.h"
#include "transcribe.h"

namespace audio_lm_test {

using engine_test::ErrorLines;
using engine_test::LogCapture;
using engine_test::ModelPtr;
using engine_test::SessionPtr;
using engine_test::StopAt;
using engine_test::TempDir;
using engine_test::expect_each_stop_ends_the_run;
using modelwriter::GgufBuilder;
using modelwriter::TensorSpec;

struct FileEdits {
    std::function<void(GgufBuilder &)> keys;    // applied after the profile's keys
    std::function<bool(TensorSpec &)> tensors;  // see GgufBuilder::edit_tensors
};

inline FileEdits keys(std::function<void(GgufBuilder &)> f) { return {std::move(f), nullptr}; }
inline FileEdits tensors(std::function<bool(TensorSpec &)> f) { return {nullptr, std::move(f)}; }

// Writes `name` in `dir` with `build` (a family's tiny-model writer) and the
// edits; the file's path, empty (with a failure reported) when it cannot be
// written.
inline std::string write_tiny(const TempDir & dir, const std::string & name,
                              const std::function<void(GgufBuilder &)> & build, const FileEdits & edits) {
    return engine_test::write_gguf(
        dir, name, 3,
        [&](GgufBuilder & b) {
            if (edits.tensors) b.edit_tensors(edits.tensors);
            build(b);
        },
        edits.keys);
}

// One row of a family's refusal table: the edits that damage its tiny file
// and the error line the load must give.
struct RefusedFile {
    const char * name;
    FileEdits edits;
    std::string message;
};

// Writes every row's file with the family's `write` (its tiny model `spec`
// with the row's edits) and checks that it is refused with its message,
// matched as `match` says.
template <class Spec>
void expect_every_refusal(const std::vector<RefusedFile> & rows,
                          std::string (*write)(const TempDir &, const std::string &, const Spec &, const FileEdits &),
                          const Spec & spec, engine_test::ErrorLines match) {
    TempDir dir;
    int k = 0;
    for (const RefusedFile & r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = write(dir, std::to_string(k++) + ".gguf", spec, r.edits);
        engine_test::expect_refused(path, {.errors = {r.message}, .match = match});
    }
}

// The weights a builder wrote, for a scalar reference of the model: a
// tensor's values, a linear layer and a layer norm read by name.
struct FileWeights {
    const GgufBuilder & b;

    std::vector<float> w(const std::string & name) const { return b.values_of(name); }

    // y = W x + bias for a ggml [in, out] matrix; no bias for an empty name.
    std::vector<double> linear(const std::string & wn, const std::string & bn, const std::vector<double> & x) const {
        const std::vector<float> W = w(wn), B = bn.empty() ? std::vector<float>{} : w(bn);
        return engine_test::affine(W, B, x, W.size() / x.size());
    }

    // The layer norm of "<p>.weight" and "<p>.bias".
    std::vector<double> norm(const std::string & p, const std::vector<double> & x, double eps = 1e-5) const {
        return engine_test::layer_norm(x, w(p + ".weight"), w(p + ".bias"), eps);
    }
};

inline ModelPtr load_model(const std::string & path, transcribe_status * status = nullptr) {
    return engine_test::load(path, status);
}

inline SessionPtr make_session(transcribe_model * m, int32_t n_ctx = 0, int32_t kv_type = 0, int32_t threads = 1) {
    return engine_test::session(m, threads, kv_type, n_ctx);
}

// A family's tiny model file written with its builder kept (the scalar
// references read the written weights back from it), and the model loaded
// from it.
struct BuiltFile {
    GgufBuilder b{3};  // seeded as write_tiny seeds its builder
    std::string path;
    ModelPtr loaded;

    // Fills the builder with `build` (a family's tiny-model writer) and
    // writes it as `name` in `dir`; a failure when it cannot be written. Call
    // it under ASSERT_NO_FATAL_FAILURE, as `load`.
    void write(const TempDir & dir, const std::function<void(GgufBuilder &)> & build,
               const std::string & name = "m.gguf") {
        build(b);
        path = dir.file(name);
        ASSERT_TRUE(b.write(path)) << path;
    }

    // The same, then the file loaded through the flat interface.
    void load(const TempDir & dir, const std::function<void(GgufBuilder &)> & build,
              const std::string & name = "m.gguf") {
        ASSERT_NO_FATAL_FAILURE(write(dir, build, name));
        loaded = load_model(path);
        ASSERT_NE(loaded, nullptr) << path;
    }
};

// A loaded model of a family and a new session of it, both as the family's
// own types.
template <class Model, class Session>
struct Opened {
    explicit Opened(transcribe_model * m)
        : model(static_cast<const Model &>(*m)), handle(make_session(m)), s(static_cast<Session &>(*handle)) {}
    const Model & model;
    SessionPtr handle;
    Session & s;
};

// A chirp with a little deterministic noise, `seconds` long at 16 kHz.
inline std::vector<float> test_audio(double seconds, uint32_t seed = 1) {
    std::vector<float> v(static_cast<size_t>(seconds * 16000));
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < v.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 16000.0;
        v[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (200 + 300 * t) * t) + 0.02 * ((x >> 8) / 16777216.0 - 0.5));
    }
    return v;
}

// A decoder chain from `first` through the printable bytes 33 to 122 and
// back to 33: it never ends, so a decode stops at its generation budget.
inline std::vector<int32_t> endless_path(int32_t first) {
    std::vector<int32_t> path = {first};
    for (int c = 33; c < 123; ++c) path.push_back(c);
    path.push_back(33);
    return path;
}

// The text such a chain writes in 256 tokens.
inline std::string endless_text() {
    std::string text;
    for (int i = 0; i < 256; ++i) text += static_cast<char>(33 + i % 90);
    return text;
}

// Runs one utterance without timestamps, in `language` when given; the
// status, with the session holding the result.
inline transcribe_status run(transcribe_session * s, const std::vector<float> & pcm, const char * language = nullptr) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    rp.language = language;
    return transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
}

// What a run asks besides the audio.
struct Ask {
    const char * language = nullptr;
    std::vector<const char *> terms;
    int32_t itn = TRANSCRIBE_TOGGLE_DEFAULT;
    int32_t diarize = TRANSCRIBE_TOGGLE_DEFAULT;
    int32_t timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
};

inline transcribe_run_params params_of(const Ask & a) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.timestamps = a.timestamps;
    rp.language = a.language;
    rp.itn = a.itn;
    rp.diarize = a.diarize;
    rp.vocabulary = a.terms.empty() ? nullptr : a.terms.data();
    rp.n_vocabulary = static_cast<int32_t>(a.terms.size());
    return rp;
}

// Runs one utterance as `ask` says; the status, with the session holding the
// result.
inline transcribe_status run(transcribe_session * s, const std::vector<float> & pcm, const Ask & ask) {
    const transcribe_run_params rp = params_of(ask);
    return transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
}

// One utterance run as `ask` says: its status and text.
inline engine_test::Result run_one(transcribe_session * s, const std::vector<float> & pcm, const Ask & ask = {}) {
    return engine_test::result_of(s, run(s, pcm, ask));
}

// The utterances `pcm` (`counts` samples each) as one batch asked as `ask`
// says: one status and text each; the call's status goes to `call`.
inline std::vector<engine_test::Result> run_batch(transcribe_session * s, const std::vector<const float *> & pcm,
                                                  const std::vector<int32_t> & counts, const Ask & ask = {},
                                                  transcribe_status * call = nullptr) {
    return engine_test::run_batch(s, pcm, counts, params_of(ask), call);
}

inline int32_t size_of(const std::vector<float> & v) { return static_cast<int32_t>(v.size()); }

// A stop asked before the run, at the first or at the third decode step ends
// a second's run on `m` with 13 and no text; `again(session, pcm, row)` then
// runs the same session without the stop and checks its text. (A template,
// so that the session's fields come from the family's own headers.)
template <class Session = transcribe_session>
void expect_a_stop_ends_the_decode(
    transcribe_model * m,
    const std::type_identity_t<std::function<void(Session *, const std::vector<float> &, const StopAt &)>> & again) {
    const std::vector<float> pcm = test_audio(1.0);
    SessionPtr s = make_session(m);
    Session * session = s.get();
    expect_each_stop_ends_the_run(
        session, {{"asked before the run", 1}, {"asked at the first step", 2}, {"asked at the third step", 4}},
        [&](const StopAt & r) {
            EXPECT_EQ(run(session, pcm), TRANSCRIBE_STATUS_ABORTED) << r.name;
            EXPECT_STREQ(transcribe_full_text(session), "") << r.name;
        },
        [&](const StopAt & r) { again(session, pcm, r); });
}

// One row of a table of how a decode ends: a decoder chain, and the status
// and text a run of it gives.
struct DecodeEnd {
    const char * name;
    std::vector<int32_t> path;
    transcribe_status status;
    std::string text;
};

// Runs `pcm` (a second of audio) once on a model of every row's chain, which
// `model(file name, path)` writes and loads, and checks the status, the full
// and raw texts, the session's own marks (`marks` checks them for the row),
// one segment ending at 1000 ms (and starting at `t0_ms` when given), and at
// a budget stop the warning line `truncated`.
inline void expect_decode_ends(const std::vector<DecodeEnd> & rows, const std::vector<float> & pcm,
                               const std::function<ModelPtr(const std::string &, const std::vector<int32_t> &)> & model,
                               const std::function<void(transcribe_session *, const DecodeEnd &)> & marks,
                               const std::string & truncated, std::optional<int64_t> t0_ms = std::nullopt) {
    int k = 0;
    for (const DecodeEnd & r : rows) {
        ModelPtr m = model(std::to_string(k++) + ".gguf", r.path);
        ASSERT_NE(m, nullptr) << r.name;
        SessionPtr s = make_session(m.get());
        LogCapture log;
        EXPECT_EQ(run_one(s.get(), pcm), (engine_test::Result{r.status, r.text})) << r.name << "\n" << log.all();
        EXPECT_STREQ(transcribe_raw_text(s.get()), r.text.c_str());
        marks(s.get(), r);
        transcribe_segment seg;
        transcribe_segment_init(&seg);
        ASSERT_EQ(transcribe_get_segment(s.get(), 0, &seg), TRANSCRIBE_STATUS_OK);
        if (t0_ms) {
            EXPECT_EQ(seg.t0_ms, *t0_ms);
        }
        EXPECT_EQ(seg.t1_ms, 1000);
        if (r.status == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) {
            EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_WARN, truncated));
        }
    }
}

// The session's own marks of the run of a row (its `name` and `status`):
// truncated on every stop short of the end token, repetition on a
// repetition stop. (A template, so that the session's fields come from the
// family's own headers.)
template <class Session, class Row>
void expect_stop_marks(Session * s, const Row & r) {
    EXPECT_EQ(s->output_truncated, r.status != TRANSCRIBE_STATUS_OK) << r.name;
    EXPECT_EQ(s->output_repetition, r.status == TRANSCRIBE_STATUS_OUTPUT_REPETITION) << r.name;
}

// A model of a decoder chain: `model(file name, path)` writes and loads it.
using ChainModel = std::function<ModelPtr(const std::string &, const std::vector<int32_t> &)>;

// On the model of each chain of `paths` (chains that stop at the budget or
// on a repetition), a batch of a short and a longer utterance gives the
// short one's single result for both, since the short one decodes with the
// longer one's budget; the session is marked truncated. (`Session` as for
// expect_stop_marks.)
template <class Session>
void expect_batch_stops_as_single_runs(const std::vector<std::vector<int32_t>> & paths, const ChainModel & model) {
    int k = 0;
    for (const std::vector<int32_t> & path : paths) {
        ModelPtr m = model(std::to_string(k++) + ".gguf", path);
        ASSERT_NE(m, nullptr);
        SessionPtr s = make_session(m.get());
        const std::vector<float> a = test_audio(0.3, 1), b = test_audio(1.2, 2);
        const engine_test::Result single = run_one(s.get(), a);
        const std::vector<engine_test::Result> got = run_batch(s.get(), {a.data(), b.data()}, {size_of(a), size_of(b)});
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], single);
        EXPECT_EQ(got[1], single);
        EXPECT_TRUE(static_cast<Session *>(s.get())->output_truncated);
    }
}

// A family's tiny model (frames of 400 samples) written by `write` from
// `spec` with each hop of a table: a hop longer than the window is refused
// with `family`'s error line; on every loaded hop, a second of audio with
// the 300 samples from `changed_from` changed is heard, that is what
// `heard(session)` reads after `run_audio` differs from the unchanged
// audio's.
template <class Spec, class Heard>
void expect_every_loaded_hop_hears_all_of_the_audio(
    std::string (*write)(const TempDir &, const std::string &, const Spec &, const FileEdits &), const Spec & spec,
    const std::string & family, size_t changed_from,
    const std::function<transcribe_status(transcribe_session *, const std::vector<float> &)> & run_audio,
    const Heard & heard) {
    struct Row {
        uint32_t hop;
        bool loads;
    } rows[] = {{160, true}, {400, true}, {800, false}, {10000000, false}};
    TempDir dir;
    for (const Row & r : rows) {
        SCOPED_TRACE("hop " + std::to_string(r.hop));
        LogCapture log;
        transcribe_status st = TRANSCRIBE_STATUS_OK;
        const std::string path =
            write(dir, "h.gguf", spec, keys([&](GgufBuilder & b) { b.u32("stt.frontend.hop_length", r.hop); }));
        ModelPtr m = load_model(path, &st);
        if (!r.loads) {
            EXPECT_EQ(st, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
            EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, family + ": hop_length (" + std::to_string(r.hop) +
                                                               ") is more than win_length (400)"))
                << log.all();
        }
        if (st != TRANSCRIBE_STATUS_OK || r.hop > 1000) continue;
        const std::vector<float> pcm = test_audio(1.0, 4);
        std::vector<float> other = pcm;
        for (size_t i = changed_from; i < changed_from + 300; ++i) other[i] = -other[i] + 0.25f;
        SessionPtr a = make_session(m.get()), b = make_session(m.get());
        ASSERT_EQ(run_audio(a.get(), pcm), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(run_audio(b.get(), other), TRANSCRIBE_STATUS_OK);
        EXPECT_NE(heard(a), heard(b)) << "the changed samples were not heard";
    }
}

}  // namespace audio_lm_test
