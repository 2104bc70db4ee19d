// The flat functions of the library that expose the model's stages one by
// one, and the small accessors.
#include <cstdlib>
#include <cstring>

#include "cohere_v2.h"
#include "decoder/greedy.h"
#include "encoder/encoder.h"

namespace {

// A malloc copy with room for at least one value.
template <typename T>
T * malloc_copy(const std::vector<T> & v) {
    // Asking for at least one value means a null result stands for a failed allocation and not for
    // an empty vector. The memory comes from malloc, so the receiver releases it with free.
    T * p = static_cast<T *>(std::malloc(std::max<size_t>(v.size(), 1) * sizeof(T)));
    if (p && !v.empty()) std::memcpy(p, v.data(), v.size() * sizeof(T));
    return p;
}

}  // namespace

extern "C" {

int cohere_v2_n_enc_layers(cohere_v2_context * ctx) { return static_cast<int>(ctx->model.hp.enc_n_layers); }
int cohere_v2_n_mels(cohere_v2_context * ctx) { return static_cast<int>(ctx->model.hp.n_mels); }
int cohere_v2_d_enc(cohere_v2_context * ctx) { return static_cast<int>(ctx->model.hp.enc_d_model); }
int cohere_v2_d_dec(cohere_v2_context * ctx) { return static_cast<int>(ctx->model.hp.dec_d_model); }
int cohere_v2_vocab_size(cohere_v2_context * ctx) { return static_cast<int>(ctx->model.hp.vocab_size); }

// The pointer belongs to the context's vocabulary: it must not be freed and lasts no longer than
// that table. An id out of range gives an empty string, not null.
const char * cohere_v2_token_text(cohere_v2_context * ctx, int id) {
    const auto & t = ctx->model.text.tokens;
    if (id < 0 || static_cast<size_t>(id) >= t.size()) return "";
    return t[id].c_str();
}

// When no frame comes out the returned buffer is still non-null, so the frame count is what tells
// the caller whether there is data.
float * cohere_v2_compute_mel(cohere_v2_context * ctx, const float * samples, int n_samples, int * n_frames) {
    int frames = 0;
    const auto mel = cohere_v2_mel_frames(ctx->model, samples, n_samples, frames);
    if (n_frames) *n_frames = frames;
    return malloc_copy(mel);
}

float * cohere_v2_run_encoder(cohere_v2_context * ctx, const float * mel, int n_frames, int * n_enc, int * d_enc, float ** debug,
                              int n_debug) {
    if (!mel || n_frames < 1) return nullptr;
    cohere_v2_encoder_output out;
    // The two false flags are the ones transcription sets when it wants word times; here just the
    // encoder output is wanted.
    if (!cohere_v2_encode(ctx, mel, n_frames, out, false, false, debug, n_debug)) return nullptr;
    if (n_enc) *n_enc = out.frames;
    if (d_enc) *d_enc = static_cast<int>(ctx->model.hp.enc_d_model);
    return malloc_copy(out.enc);
}

// Runs the encoder-to-decoder projection alone, with a null bias; an empty result is passed on as
// null.
float * cohere_v2_bridge(cohere_v2_context * ctx, const float * enc, int n_enc) {
    if (!enc || n_enc < 1) return nullptr;
    const auto out = cohere_v2_run_head(ctx, enc, n_enc, ctx->model.bridge, nullptr, "bridge");
    return out.empty() ? nullptr : malloc_copy(out);
}

float * cohere_v2_ctc_logits(cohere_v2_context * ctx, const float * enc, int n_enc, int * n_classes) {
    if (!enc || n_enc < 1) return nullptr;
    const auto out = cohere_v2_run_head(ctx, enc, n_enc, ctx->model.ctc_w, ctx->model.ctc_b, "ctc");
    if (out.empty()) return nullptr;
    // The class count is the weight's output size, the same dimension the shape check holds the
    // bias to.
    if (n_classes) *n_classes = static_cast<int>(ctx->model.ctc_w->ne[1]);
    return malloc_copy(out);
}

// Decodes from a ready encoder output and prompt. Tokens and logits are separate allocations, each
// for the caller to free; the count outputs are written after decoding and the token copy have
// succeeded.
int32_t * cohere_v2_decode_greedy(cohere_v2_context * ctx, const float * enc, int n_enc, const int32_t * prompt, int n_prompt,
                                  int max_new_tokens, int * n_tokens, float ** logits, int * n_logit_rows) {
    if (!enc || n_enc < 1 || !prompt || n_prompt < 1) return nullptr;
    std::vector<int32_t> ids(prompt, prompt + n_prompt), tokens;
    std::vector<float> rows;
    // The logit rows are collected only on request, because they take a whole vocabulary of floats
    // per row.
    if (!greedy(ctx, enc, n_enc, ids, max_new_tokens, tokens, nullptr, logits ? &rows : nullptr)) return nullptr;
    int32_t * out = malloc_copy(tokens);
    if (!out) return nullptr;
    if (n_tokens) *n_tokens = static_cast<int>(tokens.size());
    if (logits) {
        *logits = malloc_copy(rows);
        const size_t V = ctx->model.hp.vocab_size;
        // The rows lie end to end, so 49152 floats with a vocabulary of 16384 are 3 rows.
        if (n_logit_rows) *n_logit_rows = V ? static_cast<int>(rows.size() / V) : 0;
    }
    return out;
}

}  // extern "C"
