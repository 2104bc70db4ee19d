// Loading a moonshine_streaming model: keys with their checks, the tensor
// catalogue, the audio-length limit and weight placement.
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "arch/kit/header_keys.h"
#include "arch/kit/stack_keys.h"
#include "arch/kit/prenorm_blocks.h"
#include "arch/kit/tensor_lookup.h"
#include "arch/kit/tensor_types.h"
#include "arch/kit/try.h"
#include "arch/kit/size_checks.h"
#include "audio_lm/model.h"
#include "core/log.h"
#include "loader/file_limits.h"
#include "loader/loader.h"
#include "loader/model_load.h"
#include "loader/tagged_keys.h"
#include "loader/pack_weights.h"

namespace transcribe::moonshine_streaming {

namespace {

constexpr const char * k_tag = "moonshine_streaming";

using tagged_keys::fail;

// The checks on the values read; the first failing one decides.
transcribe_status check_hparams(const MoonshineStreamingHParams & hp) {
    // Sizes are checked for being positive before their products are compared, so the comparisons
    // below work on meaningful values.
    TRANSCRIBE_TRY(kit::check_positive_sizes(
        k_tag, "encoder", {hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_head_dim, hp.enc_ffn_dim}));
    // The encoder may be wider than its joined heads, because its output matrix maps h * H back to
    // E. The product is taken in 64 bits so that large header values cannot wrap around and pass.
    if (int64_t(hp.enc_d_model) < int64_t(hp.enc_n_heads) * hp.enc_head_dim) {
        return fail("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)", hp.enc_d_model,
                    hp.enc_n_heads, hp.enc_head_dim);
    }
    TRANSCRIBE_TRY(kit::check_positive_sizes(k_tag, "decoder",
                                             {hp.dec_n_layers, hp.dec_d_model, hp.dec_n_heads, hp.dec_head_dim,
                                              hp.dec_ffn_dim, hp.max_position_embeddings, hp.vocab_size}));
    // The decoder is stricter: its width must equal the joined heads exactly.
    if (int64_t(hp.dec_d_model) != int64_t(hp.dec_n_heads) * hp.dec_head_dim) {
        return fail("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)", hp.dec_d_model,
                    hp.dec_n_heads, hp.dec_head_dim);
    }
    // The activations are fixed in the graph code, as the encoder's feed-forward shows, so another
    // name in the file would otherwise load and compute something different from what it asks for.
    if (hp.enc_activation != "gelu") {
        return fail("moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                    hp.enc_activation.c_str());
    }
    if (hp.dec_activation != "silu") {
        return fail("moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                    hp.dec_activation.c_str());
    }
    // The weight lookup below requires a separate head matrix in every model, so a tied head has
    // no path here.
    if (hp.tie_word_embeddings) {
        return fail("moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a "
                    "separate proj_out.weight)");
    }
    // The attention projections in the encoder graph are applied without bias terms, so a model
    // that has them cannot be represented.
    if (hp.attention_bias) return fail("moonshine_streaming: attention_bias=true is not supported");
    // The condition is written as a negated range test so that NaN, for which both comparisons are
    // false, is rejected too.
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f)) {
        return fail("moonshine_streaming: invalid partial_rotary_factor=%g (expected (0, 1])",
                    static_cast<double>(hp.partial_rotary_factor));
    }
    if (hp.frontend_type != "raw") {
        return fail("moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
    }
    // The advertised sample rate and the conversion to milliseconds in max_audio_ms both assume 16
    // samples per millisecond.
    if (hp.sample_rate != 16000) {
        return fail("moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
    }
    // The frame length is a divisor in the encoder's length calculation and the first dimension of
    // the embedding matrix, so it must be at least 1.
    if (hp.enc_frame_len < 1) return fail("moonshine_streaming: invalid encoder frame_len=%d", hp.enc_frame_len);
    // The list holds a left and a right width per layer. A shorter list would leave layers without
    // a window, and a longer one would add reach to the context sums for layers that do not exist.
    if (hp.sliding_windows.size() != 2 * static_cast<size_t>(hp.enc_n_layers)) {
        return fail("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                    hp.sliding_windows.size(), hp.enc_n_layers);
    }
    if (hp.encoder_hidden_size != hp.enc_d_model) {
        return fail("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                    hp.encoder_hidden_size, hp.enc_d_model);
    }
    // The ids must be non-negative; only the end and start tokens are also held to the vocabulary
    // size below.
    if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0) {
        return fail("moonshine_streaming: special token IDs must be set");
    }
    // The start token is looked up in the embedding table and the end token
    // compared with rows of the head: an id past the vocabulary would read
    // outside the table.
    if (hp.eos_token_id >= hp.vocab_size || hp.decoder_start_token_id >= hp.vocab_size) {
        return fail("moonshine_streaming: special token IDs (eos %d, decoder start %d) must be below vocab_size (%d)",
                    hp.eos_token_id, hp.decoder_start_token_id, hp.vocab_size);
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Reading stops at the first key that fails, so hp may be partly filled on error and must then not
// be used. The checks run only once every key has been read, because several of them compare
// values from different groups.
transcribe_status read_moonshine_streaming_hparams(const gguf_context * ctx, MoonshineStreamingHParams & hp) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const std::string p = "stt.moonshine_streaming.";
    auto k = [&](const char * leaf) { return p + leaf; };
    // The encoder stack is read first because its width later serves as the default for
    // encoder_hidden_size.
    TRANSCRIBE_TRY(kit::read_stack_keys(ctx, k_tag, k("encoder."),
                                        {.n_layers = &hp.enc_n_layers,
                                         .d_model = &hp.enc_d_model,
                                         .n_heads = &hp.enc_n_heads,
                                         .n_kv_heads = &hp.enc_n_kv_heads,
                                         .head_dim = &hp.enc_head_dim,
                                         .ffn_dim = &hp.enc_ffn_dim,
                                         .activation = &hp.enc_activation}));
    TRANSCRIBE_TRY(read_required_f32_kv(ctx, k("encoder.frame_ms").c_str(), k_tag, hp.enc_frame_ms));
    TRANSCRIBE_TRY(tagged_keys::required_i32(ctx, k_tag, k("encoder.frame_len").c_str(), hp.enc_frame_len));
    // The length of this array is not checked here but in check_hparams, where the layer count is
    // known to be positive.
    TRANSCRIBE_TRY(tagged_keys::required_i32_array(ctx, k_tag, k("encoder.sliding_windows").c_str(),
                                                   hp.sliding_windows));
    TRANSCRIBE_TRY(kit::read_stack_keys(ctx, k_tag, k("decoder."),
                                        {.n_layers = &hp.dec_n_layers,
                                         .d_model = &hp.dec_d_model,
                                         .n_heads = &hp.dec_n_heads,
                                         .n_kv_heads = &hp.dec_n_kv_heads,
                                         .head_dim = &hp.dec_head_dim,
                                         .ffn_dim = &hp.dec_ffn_dim,
                                         .activation = &hp.dec_activation}));
    TRANSCRIBE_TRY(kit::read_decoder_token_keys(ctx, k_tag, p, hp));
    TRANSCRIBE_TRY(tagged_keys::optional_f32(ctx, k_tag, k("cmvn_eps").c_str(), 1e-6f, hp.cmvn_eps));
    // When the key is absent it takes the encoder width, so the comparison in check_hparams
    // passes; only an explicit, different value is refused.
    TRANSCRIBE_TRY(tagged_keys::optional_u32(ctx, k_tag, k("encoder_hidden_size").c_str(), hp.enc_d_model,
                                             hp.encoder_hidden_size));
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, k("adapter_has_proj").c_str(), k_tag, false, hp.adapter_has_proj));
    TRANSCRIBE_TRY(read_required_string_kv(ctx, "stt.frontend.type", k_tag, hp.frontend_type));
    TRANSCRIBE_TRY(tagged_keys::required_i32(ctx, k_tag, "stt.frontend.sample_rate", hp.sample_rate));
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, "stt.capability.lang_detect", k_tag, false, hp.cap_lang_detect));
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, "stt.capability.translate", k_tag, false, hp.cap_translate));
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, "stt.capability.timestamps", k_tag, false, hp.cap_timestamps));
    // Streaming is the one capability key that defaults to true; the other three default to false
    // when absent.
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, "stt.capability.streaming", k_tag, true, hp.cap_streaming));
    return check_hparams(hp);
}

// This fills w with handles to tensors in ctx, checking each name against its accepted types and
// its shape, innermost dimension first. It copies no data, so the handles are valid only as long
// as ctx lives.
transcribe_status build_moonshine_streaming_weights(ggml_context * ctx, const MoonshineStreamingHParams & hp,
                                                    MoonshineStreamingWeights & w) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const std::vector<ggml_type> & matrix = kit::matrix_types();
    // Convolution kernels accept only the two float types, while the matrices used in products
    // accept the wider set from matrix_types.
    const std::vector<ggml_type> conv = {GGML_TYPE_F32, GGML_TYPE_F16};
    const std::vector<ggml_type> f32 = {GGML_TYPE_F32};
    const int64_t E = hp.enc_d_model;
    // A is the joined width of the encoder's heads and may be smaller than E, so it is passed to
    // the encoder blocks separately.
    const int64_t A = int64_t(hp.enc_n_heads) * hp.enc_head_dim;
    const int64_t Fe = hp.enc_ffn_dim;
    const int64_t D = hp.dec_d_model;
    const int64_t Fd = hp.dec_ffn_dim;
    const int64_t V = hp.vocab_size;
    const int64_t P = hp.max_position_embeddings;
    const int64_t L = hp.enc_frame_len;

    // Lookups share the ok flag of this object, which lets them be written in a row and judged
    // once at the end.
    kit::TensorLookup get{ctx, k_tag};

    get(w.comp_log_k, "enc.embedder.comp.log_k", f32, {1});
    get(w.linear, "enc.embedder.linear.weight", matrix, {L, E});
    get(w.conv1, "enc.embedder.conv1.weight", conv, {5, E, 2 * E});
    get(w.conv1_b, "enc.embedder.conv1.bias", f32, {2 * E});
    get(w.conv2, "enc.embedder.conv2.weight", conv, {5, 2 * E, E});
    get(w.conv2_b, "enc.embedder.conv2.bias", f32, {E});
    get(w.enc_final_norm, "enc.final_norm.weight", f32, {E});
    // Assigning fresh blocks drops handles from an earlier call and fixes the size, so the loop
    // can fill the elements by index.
    w.enc.assign(static_cast<size_t>(hp.enc_n_layers), MoonshineStreamingEncBlock{});
    // Testing the flag ends the loop at the first missing or mismatched block instead of searching
    // through the remaining layers.
    for (int i = 0; i < hp.enc_n_layers && get.ok; ++i) {
        kit::find_encoder_block(get, i, E, A, Fe, w.enc[static_cast<size_t>(i)]);
    }
    get(w.pos_emb, "adapter.pos_emb.weight", matrix, {E, P});
    // The handle stays null without a projection, and the adapter graph tests the same flag before
    // using it.
    if (hp.adapter_has_proj) get(w.adapter_proj, "adapter.proj.weight", matrix, {E, D});
    get(w.token_embd, "dec.token_embd.weight", matrix, {D, V});
    get(w.dec_final_norm, "dec.final_norm.weight", f32, {D});
    get(w.lm_head, "dec.lm_head.weight", matrix, {D, V});
    w.dec.assign(static_cast<size_t>(hp.dec_n_layers), MoonshineStreamingDecBlock{});
    for (int i = 0; i < hp.dec_n_layers && get.ok; ++i) {
        kit::find_decoder_block(get, i, D, Fd, w.dec[static_cast<size_t>(i)]);
    }
    // A failed lookup of whatever kind becomes a single load error.
    return get.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// These values hold for the whole family and do not come from the file's keys. The audio limit is
// left out because it depends on hyper-parameters that are read later.
void apply_family_invariants(MoonshineStreamingModel & model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    model.caps.streaming = true;
    model.caps.max_timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    model.caps.features = 0x08;
}

// One position covers one encoder frame of 4L samples, which at 16 samples per millisecond is L /
// 4 ms. With P = 4096 and L = 80 this gives 81920 ms, below the ceiling of 1024000 ms; the ceiling
// decides only when L exceeds 1000.
int64_t max_audio_ms(const MoonshineStreamingHParams & hp) {
    if (hp.max_position_embeddings < 1 || hp.enc_frame_len < 1) return 0;
    const uint64_t P = static_cast<uint64_t>(hp.max_position_embeddings);
    // Multiplying before dividing keeps the fraction of L / 4, and the product of two 32-bit
    // values fits in 64 bits.
    const uint64_t by_frames = P * static_cast<uint64_t>(hp.enc_frame_len) / 4;
    const uint64_t ceiling = P * 250;
    return static_cast<int64_t>(by_frames < ceiling ? by_frames : ceiling);
}

// Each convolution halves the length and rounds up. For n = 400 and L = 80, f is 5, (5 + 1) / 2
// gives 3 and (3 + 1) / 2 gives 2. Samples past the last full frame are not counted, so n = 479
// also gives 2.
int32_t encoder_t_enc(const MoonshineStreamingHParams & hp, int64_t n) {
    const int64_t L = hp.enc_frame_len;
    if (n <= 0 || L <= 0 || n < L) return 0;
    const int64_t f = n / L;
    const int64_t t = ((f + 1) / 2 + 1) / 2;
    // The count is computed in 64 bits and saturates, so a huge n cannot turn into a negative
    // length.
    return t > INT32_MAX ? INT32_MAX : static_cast<int32_t>(t);
}

namespace {

// The steps depend on each other: the hyper-parameters give the shapes for the weight lookup, the
// lookup gives the handles, and packing works on those handles after the weights have been placed.
// The first failure ends the load with its status.
transcribe_status load_into(MoonshineStreamingModel & m, Loader & loader,
                            const transcribe_model_load_params * params) {
    apply_family_invariants(m);
    TRANSCRIBE_TRY(kit::read_model_header(loader, m));
    TRANSCRIBE_TRY(read_moonshine_streaming_hparams(loader.gguf, m.hp));
    // The limit needs hyper-parameters that have passed their checks, so it is set only now.
    m.caps.max_audio_ms = max_audio_ms(m.hp);

    // The tensor descriptions move from the loader to the model, because the handles in m.w point
    // into this context.
    m.weights_ctx = loader.take_meta();
    if (!m.weights_ctx) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // Names, types and shapes are verified before placement, so a file with a wrong tensor fails
    // before its weights are placed.
    TRANSCRIBE_TRY(build_moonshine_streaming_weights(m.weights_ctx, m.hp, m.w));
    TRANSCRIBE_TRY(audio_lm::place_weights(loader, params, k_tag, m.weights_ctx, m.plan, m.storage, m));
    // The encoder's and adapter's matrices (every use through blocks::linear
    // / blocks::matmul); the decoder's stay as stored.
    std::vector<products::WeightToPack> mats = {m.w.linear, m.w.adapter_proj};
    // Norm weights, biases and convolution kernels are left out because they are not used as
    // matrices in those products. The adapter entry is null in a model without a projection.
    for (const MoonshineStreamingEncBlock & b : m.w.enc) mats.insert(mats.end(), {b.q, b.k, b.v, b.out, b.fc1, b.fc2});
    return products::pack_weights(m.plan, mats, k_tag, m.packed);
}

}  // namespace

// The shared loader template creates the model and calls load_into to fill it, so the steps
// specific to this family stay in that one function.
transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out_model) {
    return model_load::load_model<MoonshineStreamingModel>(loader, params, out_model, &arch, k_default_variant,
                                                           load_into);
}

}  // namespace transcribe::moonshine_streaming
