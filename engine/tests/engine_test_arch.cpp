/*
 * Turns frames of samples into pieces with one matrix product and a bias, so that tests can steer
 * a whole run from the audio they feed in. A load reads the file's keys, finds the two tensors,
 * picks the back ends and only then loads the weight data. A run scores its frames in a graph,
 * collapses the best pieces and fills the session's tokens, words and one segment. Batches go
 * through the same run, one utterance at a time. The engine gets in through the operation table,
 * which has to be registered first, and the counters are shared by the whole process.
 */
#include "engine_test_arch.h"

#include <cstring>
#include <memory>

#include "backend/transcribe_backend.h"
#include "core/log.h"
#include "core/registry.h"
#include "core/stage_clock.h"
#include "ggml-alloc.h"
#include "loader/loader.h"
#include "loader/weights.h"
#include "runtime/batch.h"
#include "runtime/repetition.h"

namespace engine_test {

namespace {

using namespace transcribe;
using stage_clock::now_us;

constexpr const char * k_name = "engine_test";

struct Model : transcribe_model {
    BackendPlan plan;
    load_common::WeightStorage storage;
    ggml_context * weights = nullptr;
    ggml_tensor * w = nullptr;
    ggml_tensor * b = nullptr;
    uint32_t frame = 0;
    uint32_t max_tokens = 0;
    std::vector<std::string> pieces;

    // The order matters: the weight storage goes before the context that describes its tensors,
    // and the plan with its back ends goes last, since the weights were placed through it.
    ~Model() override {
        storage.reset();
        if (weights) ggml_free(weights);
        plan.reset();
    }
};

struct Session : transcribe_session {
    void on_scratch_released() override { ++counters().scratch_released; }
};

// The model stays in a unique_ptr until the end, so each early return destroys what was built so
// far, and `out` is written only on success.
transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out) {
    const int64_t t0 = now_us();
    auto m = std::make_unique<Model>();
    m->ops = &arch;
    m->variant = loader.variant.empty() ? "tiny" : loader.variant;
    transcribe_status st = read_required_u32_kv(loader.gguf, "engine_test.frame", k_name, m->frame);
    if (st) return st;
    // The key is optional: unless it is read, the limit stays 64.
    m->max_tokens = 64;
    uint32_t mt = 0;
    if (read_uint32_kv(loader.gguf, "engine_test.max_tokens", mt) == KV_READ) m->max_tokens = mt;
    if (read_string_array_kv(loader.gguf, "tokenizer.ggml.tokens", m->pieces) != KV_READ || m->pieces.empty()) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", k_name, "tokenizer.ggml.tokens");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // run() divides by the frame length and casts it to int32_t, so zero must not get past this
    // point.
    if (m->frame < 1 || m->frame > 65536) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: frame %u out of range", k_name, m->frame);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    m->caps.sample_rate = 16000;
    m->caps.max_timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    m->caps.features = 0x08 | TRANSCRIBE_FEATURE_CONTEXT_PROMPT;
    st = read_capability_kv(loader.gguf, m->caps);
    if (st) return st;
    st = read_languages_kv(loader.gguf, *m);
    if (st) return st;

    // The model owns the tensor context from here on and frees it in its destructor.
    m->weights = loader.take_meta();
    const int64_t n_vocab = static_cast<int64_t>(m->pieces.size());
    // One row of `frame` weights per piece, so the product with a frame gives one score per piece;
    // the bias adds one value to each.
    m->w = weights::find_tensor(m->weights, "frame.weight", {GGML_TYPE_F32, GGML_TYPE_F16}, {m->frame, n_vocab}, k_name);
    m->b = weights::find_tensor(m->weights, "frame.bias", {GGML_TYPE_F32}, {n_vocab}, k_name);
    if (!m->w || !m->b) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

    st = load_common::init_backends(params ? params->backend : 0, params ? params->device : nullptr, k_name, m->plan);
    if (st) return st;
    m->backend = m->plan.primary;
    m->backend_name = ggml_backend_name(m->plan.primary);
    st = load_common::load_weights(loader.path.c_str(), loader.gguf, m->weights, m->plan, params, k_name, m->storage);
    if (st) return st;
    m->load_us = now_us() - t0;
    *out = m.release();
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out) {
    // run() casts the model to Model without a check, so a model of another architecture must be
    // refused here.
    if (!model || model->ops != &arch) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto s = std::make_unique<Session>();
    s->model = model;
    s->apply_session_params(params);
    *out = s.release();
    return TRANSCRIBE_STATUS_OK;
}

// Scores every frame and returns the best piece per frame.
transcribe_status classify(Session & s, Model & m, const float * samples, int32_t n_frames, std::vector<int32_t> & best) {
    // Room for descriptors only, as the context is made with no_alloc; the graph adds four tensors
    // (input, product, sum, argmax), well within the 16.
    const size_t meta = ggml_tensor_overhead() * 16 + ggml_graph_overhead();
    ggml_init_params ip = {meta, nullptr, true};
    s.compute_ctx = ggml_init(ip);
    if (!s.compute_ctx) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    ggml_tensor * x = ggml_new_tensor_2d(s.compute_ctx, GGML_TYPE_F32, m.frame, n_frames);
    ggml_set_input(x);
    // The product is n_vocab by n_frames; the bias of n_vocab values is broadcast over the frames,
    // and argmax then picks one int32 index per frame.
    ggml_tensor * logits = ggml_add(s.compute_ctx, ggml_mul_mat(s.compute_ctx, m.w, x), m.b);
    ggml_tensor * ids = ggml_argmax(s.compute_ctx, logits);
    ggml_set_output(ids);
    ggml_cgraph * gf = ggml_new_graph(s.compute_ctx);
    ggml_build_forward_expand(gf, ids);

    s.sched = ggml_backend_sched_new(m.plan.backends.data(), nullptr, static_cast<int>(m.plan.backends.size()),
                                     GGML_DEFAULT_GRAPH_SIZE, false, true);
    if (!s.sched) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    if (!alloc_sched_graph(s.sched, gf, k_name, __LINE__, n_frames)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    // The input has memory only once the graph is allocated. The byte count covers whole frames,
    // so leftover samples are not copied.
    ggml_backend_tensor_set(x, samples, 0, ggml_nbytes(x));
    if (ggml_backend_sched_graph_compute(s.sched, gf) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    best.resize(static_cast<size_t>(n_frames));
    ggml_backend_tensor_get(ids, best.data(), 0, best.size() * sizeof(int32_t));
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status run(transcribe_session * session, const float * samples, int32_t n, const transcribe_run_params *) {
    auto & s = static_cast<Session &>(*session);
    auto & m = static_cast<Model &>(*s.model);
    ++counters().runs;
    // Integer division drops an incomplete last frame: 400 samples at 160 per frame give 2 frames,
    // and the last 80 are ignored.
    const int32_t n_frames = n / static_cast<int32_t>(m.frame);
    if (n_frames < 1) return TRANSCRIBE_STATUS_INPUT_TOO_SHORT;
    // The abort request is looked at once, before any computing.
    if (s.abort_requested()) {
        s.aborted = true;
        return TRANSCRIBE_STATUS_ABORTED;
    }

    const int64_t t0 = now_us();
    std::vector<int32_t> best;
    transcribe_status st = classify(s, m, samples, n_frames, best);
    if (st) return st;
    s.encode_us = now_us() - t0;

    const int64_t t1 = now_us();
    std::vector<int32_t> ids;
    std::vector<int32_t> at;  // frame of each emitted piece
    // No index is -1, so the first frame never counts as a repeat.
    int32_t prev = -1;
    for (int32_t t = 0; t < n_frames; ++t) {
        const int32_t id = best[static_cast<size_t>(t)];
        if (id != 0 && id != prev) {
            ids.push_back(id);
            at.push_back(t);
        }
        // Updated on piece 0 too, so a 0 between two equal pieces keeps both: best pieces 3 3 0 3
        // 5 give ids 3 3 5 at frames 0, 3 and 4.
        prev = id;
    }
    st = TRANSCRIBE_STATUS_OK;
    // Exactly max_tokens pieces is not a truncation. The result is still filled in below, and the
    // status is returned with it.
    if (ids.size() > m.max_tokens) {
        ids.resize(m.max_tokens);
        s.output_truncated = true;
        st = TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
    } else if (stop_on_repetition(ids, k_name, TRANSCRIBE_LOG_WARN)) {
        s.output_repetition = true;
        st = TRANSCRIBE_STATUS_OUTPUT_REPETITION;
    }

    // 16 samples make a millisecond at 16 kHz: with 160 per frame, a piece at frame 3 spans 30 to
    // 40 ms. A repeated piece gets the time of its first frame only.
    const double ms_per_frame = m.frame / 16.0;
    for (size_t i = 0; i < ids.size(); ++i) {
        transcribe_session::TokenEntry tok;
        tok.id = ids[i];
        tok.text = m.pieces[static_cast<size_t>(ids[i])];
        tok.p = 1.0f;
        tok.t0_ms = static_cast<int64_t>(at[i] * ms_per_frame);
        tok.t1_ms = static_cast<int64_t>((at[i] + 1) * ms_per_frame);
        tok.segment = 0;
        // A leading space opens a word, and so does the first piece whatever its text, since
        // back() below needs an entry. The space stays in raw_text but not in the word: " he",
        // "llo", " you" give the words "hello" and "you".
        const bool starts_word = s.words.empty() || (!tok.text.empty() && tok.text[0] == ' ');
        if (starts_word) {
            transcribe_session::WordEntry w;
            w.first_token = static_cast<int32_t>(i);
            w.t0_ms = tok.t0_ms;
            s.words.push_back(w);
        }
        auto & w = s.words.back();
        w.text += starts_word && !tok.text.empty() && tok.text[0] == ' ' ? tok.text.substr(1) : tok.text;
        w.t1_ms = tok.t1_ms;
        ++w.n_tokens;
        tok.word = static_cast<int32_t>(s.words.size() - 1);
        s.raw_text += tok.text;
        s.tokens.push_back(std::move(tok));
    }
    s.full_text = s.raw_text.size() && s.raw_text[0] == ' ' ? s.raw_text.substr(1) : s.raw_text;
    transcribe_session::SegmentEntry seg;
    seg.text = s.full_text;
    seg.n_words = static_cast<int32_t>(s.words.size());
    seg.n_tokens = static_cast<int32_t>(s.tokens.size());
    // When every frame is piece 0 there are no tokens, yet the run succeeds with one empty segment
    // from 0 to 0.
    seg.t0_ms = s.tokens.empty() ? 0 : s.tokens.front().t0_ms;
    seg.t1_ms = s.tokens.empty() ? 0 : s.tokens.back().t1_ms;
    s.segments.push_back(seg);
    s.language = "en";
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
    s.has_result = true;
    s.decode_us = now_us() - t1;
    return st;
}

transcribe_status run_batch(transcribe_session * session, const float * const * pcm, const int32_t * counts,
                            int32_t n, const transcribe_run_params * params) {
    return run_batch_serial(*session, pcm, counts, n,
                            [&](const float * x, int32_t c) { return run(session, x, c, params); });
}

bool accepts_ext_kind(const transcribe_model *, transcribe_ext_slot slot, uint32_t kind) {
    return slot == TRANSCRIBE_EXT_SLOT_RUN && kind == TRANSCRIBE_EXT_KIND_WHRN;
}

}  // namespace

// The entries are positional and must follow the field order of ArchOps; a null marks an operation
// this architecture does not provide.
const transcribe::ArchOps arch = {k_name,  load,    init_context, run,     run_batch, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, accepts_ext_kind, nullptr, nullptr, nullptr, nullptr};

void register_arch() {
    // The static's initializer runs once, so tests may call this repeatedly without registering
    // the table twice.
    static const bool once = [] {
        transcribe::testing::register_arch(&arch);
        return true;
    }();
    (void)once;
}

// Each piece must be below `frame`, or its 1.0 falls outside its own frame. Pieces {2, 0} with
// frame 4 give 0 0 1 0 0 0 0 0; a silent frame is scored by the bias alone.
std::vector<float> audio_for(const std::vector<int> & pieces, int frame) {
    std::vector<float> a(pieces.size() * static_cast<size_t>(frame), 0.0f);
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i] > 0) a[i * static_cast<size_t>(frame) + static_cast<size_t>(pieces[i])] = 1.0f;
    }
    return a;
}

Counters & counters() {
    static Counters c;
    return c;
}

}  // namespace engine_test
