// Loading a voxtral model: capabilities, tokenizer and control tokens, the
// hyper-parameters with their checks, the front end, the tensor catalogue,
// weight placement and gate/up packing; and session creation.
#include <cstdio>
#include <memory>

#include "arch/voxtral/voxtral.h"
#include "arch/kit/header_keys.h"
#include "arch/kit/lm_decoder_binds.h"
#include "arch/kit/lm_load_start.h"
#include "arch/kit/lm_load_steps.h"
#include "arch/kit/mel_geometry.h"
#include "arch/kit/mel_keys.h"
#include "arch/kit/tensor_lookup.h"
#include "arch/kit/try.h"
#include "audio_lm/encoder_block.h"
#include "audio_lm/load_keys.h"
#include "core/log.h"
#include "loader/file_limits.h"
#include "loader/model_load.h"
#include "loader/weights.h"
#include "runtime/session_compute.h"

namespace transcribe::voxtral {

using audio_lm::load_fail;
using audio_lm::req_u32;
using audio_lm::req_str;

namespace {

// Refuses files whose sizes the graph code would divide by or reshape with unchecked. The positive
// checks come first because the later ones divide by these values.
transcribe_status check_hparams(const VoxtralHParams & hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
        hp.enc_num_mel_bins < 1 || hp.enc_max_source_positions < 1) {
        return load_fail("voxtral: encoder hparams must be positive");
    }
    TRANSCRIBE_TRY(audio_lm::check_encoder_heads(hp, k_tag));
    // The attention code works out its own head width from d_model and n_heads, so a different
    // stored value would describe another model than the one computed.
    if (hp.enc_head_dim != hp.enc_d_model / hp.enc_n_heads) {
        return load_fail("voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", hp.enc_head_dim,
                         hp.enc_d_model / hp.enc_n_heads);
    }
    if (hp.proj_downsample_factor < 1 || hp.proj_input_dim < 1) {
        return load_fail("voxtral: projector hparams must be positive");
    }
    // The projector reshape joins this many values into one row, for example 1280 * 4 = 5120. The
    // product is taken in 64 bits so that large values in the file cannot wrap and match by
    // accident.
    if (static_cast<int64_t>(hp.proj_input_dim) != static_cast<int64_t>(hp.enc_d_model) * hp.proj_downsample_factor) {
        return load_fail("voxtral: projector input_dim (%d) != enc_d_model*downsample (%lld)", hp.proj_input_dim,
                         static_cast<long long>(hp.enc_d_model) * hp.proj_downsample_factor);
    }
    // A remainder would leave positions that fill no whole token, and the reshape in trunk would
    // fail on its element count. 1500 with a factor of 4 leaves none; with a factor of 7 it leaves
    // 2.
    if (hp.enc_max_source_positions % hp.proj_downsample_factor != 0) {
        return load_fail("voxtral: max_source_positions (%d) not divisible by downsample (%d)",
                         hp.enc_max_source_positions, hp.proj_downsample_factor);
    }
    TRANSCRIBE_TRY(audio_lm::check_decoder_sizes(hp, k_tag, "n_heads"));
    TRANSCRIBE_TRY(audio_lm::check_silu_decoder(hp, k_tag));
    TRANSCRIBE_TRY(audio_lm::check_gelu_encoder(hp, k_tag));
    // The activation is fixed in the graph, so the key can be checked but not chosen.
    if (hp.proj_hidden_act != "gelu") {
        return load_fail("voxtral: unsupported projector hidden_act \"%s\" (only gelu)", hp.proj_hidden_act.c_str());
    }
    if (hp.frontend_type != "mel") {
        return load_fail("voxtral: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    }
    TRANSCRIBE_TRY(kit::check_hop_within_window("voxtral", hp.hop_length, hp.win_length));
    // The audio placeholder id is looked up in the embedding by the batched
    // prefill: an id outside the vocabulary would read past the table.
    if (hp.audio_token_id < 0 || hp.audio_token_id >= hp.dec_vocab_size) {
        return load_fail("voxtral: audio_token_id (%d) must be below vocab_size (%d)", hp.audio_token_id,
                         hp.dec_vocab_size);
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Reads the keys section by section, then hands the filled structure to check_hparams, so a
// successful return means read and checked. hp may be partly filled on failure.
transcribe_status read_voxtral_hparams(const gguf_context * ctx, VoxtralHParams & hp) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const std::string e = "stt.voxtral.encoder.", p = "stt.voxtral.projector.", d = "stt.voxtral.decoder.";
    TRANSCRIBE_TRY(audio_lm::read_encoder_keys(ctx, k_tag, e, hp, {{"head_dim", &hp.enc_head_dim}}));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, p + "downsample_factor", hp.proj_downsample_factor));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, p + "input_dim", hp.proj_input_dim));
    TRANSCRIBE_TRY(req_str(ctx, k_tag, p + "hidden_act", hp.proj_hidden_act));
    TRANSCRIBE_TRY(audio_lm::read_decoder_keys(ctx, k_tag, d, "hidden_act", false, hp));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, "stt.voxtral.audio_token_id", hp.audio_token_id));
    // The optional window keys: absent leaves 0.
    TRANSCRIBE_TRY(kit::read_windowed_mel_keys(ctx, k_tag, hp.frontend_type, hp));
    return check_hparams(hp);
}

// Finds each tensor by name and ties it to an accepted type and an exact shape. Shapes are in ggml
// order, innermost first, so {In, H} is a matrix taking In values to H.
transcribe_status build_voxtral_weights(ggml_context * ctx, const VoxtralHParams & hp, VoxtralWeights & w) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Biases, norms and the position table must be F32, while the convolution kernels may also be
    // F16.
    const std::vector<ggml_type> f32 = {GGML_TYPE_F32}, kernel = {GGML_TYPE_F32, GGML_TYPE_F16};
    const auto & m = audio_lm::matrix_types();
    const int64_t M = hp.enc_num_mel_bins, d = hp.enc_d_model, f = hp.enc_ffn_dim, P = hp.enc_max_source_positions;
    const int64_t H = hp.dec_hidden, V = hp.dec_vocab_size, In = hp.proj_input_dim;
    // The lookups share one ok flag, tested after the whole group instead of after each line.
    kit::TensorLookup get{ctx, k_tag};
    get(w.conv0_w, "enc.conv.0.weight", kernel, {3, M, d});
    get(w.conv0_b, "enc.conv.0.bias", f32, {d});
    get(w.conv1_w, "enc.conv.1.weight", kernel, {3, d, d});
    get(w.conv1_b, "enc.conv.1.bias", f32, {d});
    get(w.pos_emb, "enc.pos_emb.weight", f32, {d, P});
    get(w.ln_post_w, "enc.ln_post.weight", f32, {d});
    get(w.ln_post_b, "enc.ln_post.bias", f32, {d});
    // The layers are sized before binding, so each bind fills an existing element. The loop stops
    // at the first layer that fails.
    w.enc.assign(static_cast<size_t>(hp.enc_n_layers), VoxtralEncBlock{});
    for (int32_t i = 0; i < hp.enc_n_layers && get.ok; ++i) {
        get.ok = audio_lm::bind_encoder_block(ctx, i, d, f, false, k_tag, w.enc[static_cast<size_t>(i)]);
    }
    get(w.proj1_w, "proj.linear_1.weight", m, {In, H});
    get(w.proj2_w, "proj.linear_2.weight", m, {H, H});
    get(w.token_embd, "dec.token_embd.weight", m, {H, V});
    get(w.output, "dec.output.weight", m, {H, V});
    // Failures so far end here, before the decoder blocks are bound through the same lookup.
    if (!get.ok) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    return kit::bind_blocks_and_norm(get, hp.decoder_shape(), false,
                                     "voxtral: ffn gate/up dtype mismatch at layer %d (%d vs %d)", w.dec, w.output_norm);
}

// Longest audio, in milliseconds, whose tokens still fit the decoder context beside the prompt and
// output reserves. The result is 0 when a needed key is absent or out of range, or the context is
// too short to work it out.
uint64_t voxtral_max_audio_ms(const VoxtralHParams & hp) {
    if (hp.enc_max_source_positions < 1 || hp.proj_downsample_factor < 1 ||
        hp.proj_downsample_factor > hp.enc_max_source_positions || hp.nb_max_frames < 1 || hp.hop_length < 1 ||
        hp.sample_rate < 1 || hp.dec_max_position_embeddings < 465) {
        return 0;
    }
    // The guard above keeps the downsample factor no larger than the position count, so q is at
    // least 1 and can be divided by.
    const uint64_t q = static_cast<uint64_t>(hp.enc_max_source_positions / hp.proj_downsample_factor);
    // Length of a window in milliseconds: 3000 frames * 160 samples * 1000 / 16000 = 30000.
    const uint64_t W = static_cast<uint64_t>(hp.nb_max_frames) * static_cast<uint64_t>(hp.hop_length) * 1000u /
                       static_cast<uint64_t>(hp.sample_rate);
    // Multiplying before dividing keeps the precision: with 1000 positions left for audio, 30000 *
    // 1000 / 375 = 80000 ms, or 80 ms per token.
    return W * static_cast<uint64_t>(hp.dec_max_position_embeddings - (k_prompt_reserve + k_output_reserve)) / q;
}

transcribe_status resolve_specials(const Tokenizer & tok, const VoxtralHParams & hp, PromptSpecials & out) {
    // The two arrays run in parallel: the token named at index i goes into the slot at index i, so
    // they must be changed together.
    const char * const names[4] = {"[INST]", "[BEGIN_AUDIO]", "[/INST]", "[TRANSCRIBE]"};
    int32_t * slots[4] = {&out.inst, &out.begin_audio, &out.inst_end, &out.transcribe};
    for (int i = 0; i < 4; ++i) {
        *slots[i] = tok.find(names[i]);
        if (*slots[i] < 0) return load_fail("voxtral: control token \"%s\" not in tokenizer", names[i]);
    }
    out.bos = tok.bos_id;
    out.eos = tok.eos_id;
    // A negative id means the tokenizer has none. Both are needed by each run, so the load fails
    // here rather than at the first prompt.
    if (out.bos < 0 || out.eos < 0) return load_fail("voxtral: tokenizer missing bos/eos id");
    // Every prompt begins with the begin token, looked up in the embedding:
    // an id outside the vocabulary would read past the table.
    if (out.bos >= hp.dec_vocab_size) {
        return load_fail("voxtral: bos_token_id (%d) must be below vocab_size (%d)", out.bos, hp.dec_vocab_size);
    }
    return TRANSCRIBE_STATUS_OK;
}

void apply_family_invariants(transcribe_model & m) {
    kit::set_lm_caps(m, TRANSCRIBE_TIMESTAMPS_NONE, true, TRANSCRIBE_FEATURE_INSTRUCT);
}

namespace {

// Goes from cheap to costly: header and keys, tokenizer, front end and window geometry, and the
// weights last, so an inconsistent file is refused before its weights are taken. The first failing
// step's status is returned.
transcribe_status load_into(VoxtralModel & m, Loader & loader, const transcribe_model_load_params * params) {
    VoxtralHParams & hp = m.hp;
    transcribe_status st = kit::read_header_and_keys(m, loader, apply_family_invariants, read_voxtral_hparams);
    if (st) return st;

    m.caps.max_audio_ms = static_cast<int64_t>(voxtral_max_audio_ms(hp));
    const audio_lm::DecoderShape shape = hp.decoder_shape();
    // nb_max_frames is an optional key, so these conditions can fail for a loadable file; the
    // decoder context is then not set here. They also keep sample_rate and q from being zero
    // divisors.
    if (hp.enc_max_source_positions >= 1 && hp.proj_downsample_factor >= 1 &&
        hp.proj_downsample_factor <= hp.enc_max_source_positions && hp.dec_max_position_embeddings >= 1 &&
        hp.nb_max_frames >= 1 && hp.hop_length >= 1 && hp.sample_rate >= 1) {
        const int32_t q = hp.enc_max_source_positions / hp.proj_downsample_factor;
        // Milliseconds of audio behind one token, in floating point so a fraction survives: 3000 *
        // 160 * 1000 / 16000 / 375 = 80.0.
        const double ms = static_cast<double>(hp.nb_max_frames) * hp.hop_length * 1000.0 / hp.sample_rate / q;
        audio_lm::set_decoder_context(m, shape, k_prompt_reserve, k_output_reserve, ms);
    }
    if ((st = audio_lm::check_tokenizer(m.tok, hp.dec_vocab_size, k_tag, hp.n_tokens, hp.bos_token_id,
                                        hp.eos_token_id))) {
        return st;
    }
    // The control tokens are looked up in the tokenizer, so this follows its own check. The prompt
    // builders later use these ids without testing them again.
    if ((st = resolve_specials(m.tok, hp, m.specials))) return st;

    // The tables read from the file must be in mc before the front end is built from it.
    MelConfig mc = kit::mel_config(hp);
    if ((st = audio_lm::read_mel_tables(loader, k_tag, mc))) return st;
    m.mel.emplace(mc);
    // Each window reaches the encoder as F mel frames, two per position, the
    // frames taken one window after another from the features of all of
    // them: a window of more samples than F frames step over would leave the
    // rest of its audio unheard (and shift every later window), and one too
    // short for F frames, or an F the positions do not take, fails every run.
    const WindowFigures wf = window_figures(hp);
    // Two frames make one position, so 1500 positions require exactly 3000 frames. The graph
    // builder applies the same rule on each run; here it stops the load.
    if (wf.F != 2 * static_cast<int64_t>(hp.enc_max_source_positions)) {
        return load_fail("voxtral: a window of %d mel frames; the encoder's %d positions take exactly %lld", wf.F,
                         hp.enc_max_source_positions, 2 * static_cast<long long>(hp.enc_max_source_positions));
    }
    // With 3000 frames and a hop of 160 the frames step over 480000 samples: a window of that
    // length passes and 480001 is refused. A shorter window passes here and is judged by its frame
    // count below.
    const int64_t covered = static_cast<int64_t>(wf.F) * hp.hop_length;
    if (wf.W > covered) {
        return load_fail("voxtral: stt.frontend.n_samples (%lld) is more than the window's %d mel frames cover (%lld "
                         "samples)",
                         static_cast<long long>(wf.W), wf.F, static_cast<long long>(covered));
    }
    // A front end that cannot run counts no frames at all: its own reason
    // names what is wrong.
    if ((st = model_load::check_mel_config(mc, k_tag))) return st;
    // The "per_utterance" and "global" recipes drop the last frame.
    const bool drops_last = mc.normalize == "per_utterance" || mc.normalize == "global";
    // The count is asked of the front end itself, since it depends on more than W / hop_length. A
    // window without samples counts 0 without asking.
    const int64_t counted = wf.W < 1 ? 0 : m.mel->frame_count(static_cast<size_t>(wf.W));
    // If 3001 frames are counted and the last is dropped, 3000 remain. The test for a positive
    // count keeps an empty result from becoming -1.
    const int64_t frames = drops_last && counted > 0 ? counted - 1 : counted;
    if (frames < wf.F) {
        return load_fail("voxtral: stt.frontend.n_samples (%lld) gives %lld mel frames, fewer than the window's %d",
                         static_cast<long long>(wf.W), static_cast<long long>(frames), wf.F);
    }

    if ((st = audio_lm::take_weights(loader, params, k_tag, m, m.meta, build_voxtral_weights))) return st;
    // Packing works on tensors that take_weights has already bound, so it has to come last. The
    // projector matrices are handed in beside the model because they belong to no encoder block.
    return kit::pack_encoder_and_finish(m, {m.w.proj1_w, m.w.proj2_w}, shape, m.w.output, k_tag);
}

}  // namespace

transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out_model) {
    return model_load::load_model<VoxtralModel>(loader, params, out_model, &arch, k_default_variant, load_into);
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out_session) {
    return audio_lm::init_model_session<VoxtralModel, VoxtralSession>(
        model, &arch, params, true, true, out_session, 4096);
}

// Selects the GELU variant by the primary backend of the model's plan. The answer is handed down
// to each gelu_erf call in the stem, the blocks and the projector, so one graph does not mix
// variants.
bool cpu_gelu(const VoxtralModel & m) { return m.plan.primary_kind == BACKEND_KIND_CPU; }

}  // namespace transcribe::voxtral
