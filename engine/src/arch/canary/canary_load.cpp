// Loading a canary model: keys (special tokens, language table, tokenizer
// table, translation pairs) and their checks, capabilities, front end, the
// tensor catalogue, back ends and weights, batch-norm folding and point-wise
// weights widened on the CPU.
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "arch/canary/canary.h"
#include "arch/kit/header_keys.h"
#include "arch/kit/mel_geometry.h"
#include "arch/kit/mel_keys.h"
#include "arch/kit/keys.h"
#include "arch/kit/tensor_lookup.h"
#include "arch/kit/try.h"
#include "arch/kit/size_checks.h"
#include "core/log.h"
#include "frontend/real_fft.h"
#include "loader/file_limits.h"
#include "loader/model_load.h"
#include "loader/tagged_keys.h"

namespace transcribe::canary {

namespace {

// Passed as a template argument to required_u32 as well as printed in messages, so it has to stay
// a compile-time constant at namespace scope.
constexpr const char * k_tag = "canary";
constexpr transcribe_status kBad = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

using transcribe::tagged_keys::fail;

// The tag is already bound here, so calls pass just the context, the key and the output. It is
// also handed to kit::read_layer_count as a callable.
constexpr auto u32 = kit::required_u32<k_tag>;

// Absent and wrongly typed keys both fail the load, with different messages. The wrong-type case
// breaks out of the switch to the last return, which leaves no path without a status.
transcribe_status required_id(const gguf_context * ctx, const std::string & key, int32_t & out) {
    switch (read_token_id_kv(ctx, key.c_str(), out)) {
        case KV_READ: return TRANSCRIBE_STATUS_OK;
        case KV_ABSENT: return fail("%s: required special-token KV missing: %s", k_tag, key.c_str());
        case KV_WRONG_TYPE: break;
    }
    return fail("%s: special-token KV %s has wrong type", k_tag, key.c_str());
}

// An absent key is a normal outcome and leaves -1, the value the prompt builders test for with "<
// 0". A key that is present with the wrong type still fails the load, so a malformed file is not
// mistaken for one that lacks the token.
transcribe_status optional_id(const gguf_context * ctx, const std::string & key, int32_t & out) {
    out = -1;
    if (read_token_id_kv(ctx, key.c_str(), out) != KV_WRONG_TYPE) return TRANSCRIBE_STATUS_OK;
    out = -1;
    return fail("%s: optional special-token KV %s has wrong type", k_tag, key.c_str());
}

// Called at the end of read_canary_hparams, once the keys are in place, and stops at the first
// setting the network or front end cannot run. A refusal here costs little, because no tensor has
// been looked up and no weight data read yet.
transcribe_status check(const CanaryHParams & hp) {
    TRANSCRIBE_TRY(encdec::check_encoder_sizes(geometry(hp), k_tag));
    TRANSCRIBE_TRY(kit::check_stack_sizes(
        k_tag, "decoder", {hp.dec_n_layers, hp.dec_d_model, hp.dec_n_heads, hp.dec_d_ff, hp.dec_max_position, hp.vocab_size},
        "decoder d_model", hp.dec_d_model, hp.dec_n_heads));
    TRANSCRIBE_TRY(encdec::check_decoder_activation(hp.dec_activation, k_tag));
    if (hp.frontend_type != "mel") {
        return fail("canary: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
    }
    if (hp.window != "hann") return fail("canary: unsupported frontend window \"%s\" (only \"hann\")", hp.window.c_str());
    if (hp.normalize != "per_feature") return fail("canary: unsupported frontend normalize \"%s\"", hp.normalize.c_str());
    // An n_fft of 512 passes; 400 is refused even though it may be a valid window length.
    if (!is_power_of_two(hp.n_fft)) return fail("canary: frontend n_fft (%d) must be a power of 2", hp.n_fft);
    TRANSCRIBE_TRY(kit::check_hop_within_window("canary", hp.hop_length, hp.win_length));
    if (hp.pad_mode != "reflect" && hp.pad_mode != "constant") {
        return fail("canary: unsupported frontend pad_mode \"%s\"", hp.pad_mode.c_str());
    }
    if (hp.prompt_format != "canary" && hp.prompt_format != "canary2") {
        return fail("canary: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")",
                    hp.prompt_format.c_str());
    }
    // The decoder's cross-attention keys and values read the encoder output
    // with [D, D] matrices: without the map between the widths the two must
    // be equal, or the first run would fail inside the tensor library.
    if (!hp.encoder_decoder_proj && hp.enc_d_model != hp.dec_d_model) {
        return fail("canary: encoder d_model (%d) differs from decoder d_model (%d) and "
                    "stt.canary.decoder.encoder_decoder_proj is false",
                    hp.enc_d_model, hp.dec_d_model);
    }
    return TRANSCRIBE_STATUS_OK;
}

// The per-language tokenizer table, kept only when all three arrays agree.
void read_tokenizer_table(const gguf_context * ctx, CanaryHParams & hp) {
    // Emptied first, so the early returns below leave an empty table and not one from an earlier
    // read into the same struct.
    hp.lang_codes.clear();
    hp.lang_offsets.clear();
    hp.lang_sizes.clear();
    // A single tokenizer has no slices per language; encode_canary2_prefix then encodes without
    // looking at this table.
    if (hp.single_sp) return;
    // A missing or wrongly typed list is not an error. The table just stays empty, and for a
    // canary2 model without single_sp load_into then withholds the transcript-prefix feature.
    if (read_string_array_kv(ctx, "stt.canary.tokenizer.lang_codes", hp.lang_codes) != KV_READ) {
        hp.lang_codes.clear();
        return;
    }
    const bool ok = read_int32_array_kv(ctx, "stt.canary.tokenizer.lang_offsets", hp.lang_offsets) == KV_READ &&
                    read_int32_array_kv(ctx, "stt.canary.tokenizer.lang_sizes", hp.lang_sizes) == KV_READ &&
                    hp.lang_offsets.size() == hp.lang_codes.size() && hp.lang_sizes.size() == hp.lang_codes.size();
    // The three arrays are dropped together because encode_canary2_prefix finds a position in
    // lang_codes and uses it to index the other two. With four codes and three sizes, the fourth
    // language would read past the end.
    if (!ok) {
        hp.lang_codes.clear();
        hp.lang_offsets.clear();
        hp.lang_sizes.clear();
    }
}

// Builds two parallel arrays: find_language_id finds a position in language_codes and returns the
// id at the same position. Codes keep the order in which they are first seen, and a code without a
// token key is left out, so a run asking for it is refused. With {en, de} in the first list and
// {de, fr} in the second, the keys for en, de and fr are looked up; if fr has none, the table
// holds en and de.
transcribe_status read_language_table(const gguf_context * ctx, CanaryHParams & hp) {
    hp.language_codes.clear();
    hp.language_ids.clear();
    std::vector<std::string> candidates, list;
    // The code list is read from the file again and not taken from hp.lang_codes, because
    // read_tokenizer_table leaves that empty for single_sp models and when the arrays disagree. A
    // list that cannot be read adds no candidates.
    for (const char * key : {"stt.canary.tokenizer.lang_codes", "general.languages"}) {
        list.clear();
        if (read_string_array_kv(ctx, key, list) == KV_READ) candidates.insert(candidates.end(), list.begin(), list.end());
    }
    std::vector<std::string> seen;
    for (const std::string & code : candidates) {
        // The check is against seen and not language_codes, so a repeated code whose key is absent
        // is not looked up twice. Dropping duplicates also keeps the language count in the refusal
        // messages right.
        if (std::find(seen.begin(), seen.end(), code) != seen.end()) continue;
        seen.push_back(code);
        const std::string key = "stt.canary.special.lang." + code + "_id";
        int32_t id = -1;
        switch (read_token_id_kv(ctx, key.c_str(), id)) {
            case KV_READ:
                hp.language_codes.push_back(code);
                hp.language_ids.push_back(id);
                break;
            case KV_ABSENT: break;
            case KV_WRONG_TYPE: return fail("%s: %s wrong type", k_tag, key.c_str());
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

const encdec::Texts k_texts = {
    "canary",
    0,
    "enc.native",
    "enc.final",
    "encoder.block%d.out",
    "encoder.block%d.out",
    "encoder.native_out",
    "encoder.final",
    encdec::DecoderTaps::KeyLayers,
    false,
    "canary kv_cache: unsupported kv_type=%d",
    "canary run: model has no MelFrontend",
    "canary run: compute context allocation failed — out of memory.",
    "canary run: encoder compute failed (%d)",
    "canary run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) — out of memory. Lower "
    "transcribe_session_params.n_ctx or shorten the audio.",
    "canary run: a %d-token decoder prompt does not fit the %d-token decoder context; shorten the transcript prefix "
    "or raise transcribe_session_params.n_ctx",
    "canary run: cross-KV compute context allocation failed — out of memory.",
    "canary run: cross-KV graph allocation failed — out of memory.",
    "canary run: decoder-prompt compute context allocation failed — out of memory.",
    "canary run: decoder-prompt graph allocation failed — out of memory.",
    "canary run: step compute context allocation failed — out of memory.",
    "canary run: decoder step compute failed (%d)",
    "canary run: KV cache full at n_past=%d",
    "canary run: hit max_n_kv=%d at n_past=%d",
    "canary run: output truncated at %d tokens — decode reached the generation budget / decoder context (%d) before "
    "end-of-stream; the transcript may be incomplete.",
    "canary encode_one_to_host: compute context allocation failed — out of memory.",
    "canary run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers x %d batch) — "
    "out of memory.",
    "canary run_batch: cross-KV compute context allocation failed — out of memory.",
    "canary run_batch: cross-KV graph allocation failed — out of memory.",
};

// A decoder layer's tensors in the order they are looked up.
using L = encdec::DecoderLayer;
using T = encdec::DecoderTensor;
// Members are named by pointer-to-member, so one table serves each decoder layer. The text is the
// part of the tensor name after the layer prefix, and the last entry is the expected shape in
// terms of the widths D and Fd that build_canary_weights passes along. The feed-forward pair has
// mirrored shapes, MatDF going up and MatFD coming down, so swapping them fails unless both widths
// are equal.
const std::vector<T> k_decoder_tensors = {
    {&L::norm_self_w, "norm1.weight", T::VecD},         {&L::norm_self_b, "norm1.bias", T::VecD},
    {&L::norm_cross_w, "norm2.weight", T::VecD},        {&L::norm_cross_b, "norm2.bias", T::VecD},
    {&L::norm_ff_w, "norm3.weight", T::VecD},           {&L::norm_ff_b, "norm3.bias", T::VecD},
    {&L::self_q_w, "self_attn.q.weight", T::MatDD},     {&L::self_k_w, "self_attn.k.weight", T::MatDD},
    {&L::self_v_w, "self_attn.v.weight", T::MatDD},     {&L::self_o_w, "self_attn.o.weight", T::MatDD},
    {&L::self_q_b, "self_attn.q.bias", T::VecD},        {&L::self_k_b, "self_attn.k.bias", T::VecD},
    {&L::self_v_b, "self_attn.v.bias", T::VecD},        {&L::self_o_b, "self_attn.o.bias", T::VecD},
    {&L::cross_q_w, "cross_attn.q.weight", T::MatDD},   {&L::cross_k_w, "cross_attn.k.weight", T::MatDD},
    {&L::cross_v_w, "cross_attn.v.weight", T::MatDD},   {&L::cross_o_w, "cross_attn.o.weight", T::MatDD},
    {&L::cross_q_b, "cross_attn.q.bias", T::VecD},      {&L::cross_k_b, "cross_attn.k.bias", T::VecD},
    {&L::cross_v_b, "cross_attn.v.bias", T::VecD},      {&L::cross_o_b, "cross_attn.o.bias", T::VecD},
    {&L::ff_up_w, "ffn.up.weight", T::MatDF},           {&L::ff_up_b, "ffn.up.bias", T::VecF},
    {&L::ff_down_w, "ffn.down.weight", T::MatFD},       {&L::ff_down_b, "ffn.down.bias", T::VecD},
};

// The steps depend on each other. The header comes first because the vocabulary checks use its
// tokenizer; the hyper-parameters come next because the geometry, capabilities and front end
// derive from them; the network comes last, so that a file with inconsistent keys is refused
// before its weights are loaded. A failing step returns at once and leaves the model partly
// filled.
transcribe_status load_into(CanaryModel & m, Loader & loader, const transcribe_model_load_params * params) {
    // The table has static storage, so the pointer stays valid for the life of the model.
    m.texts = &k_texts;
    // 2, 3. Capabilities, languages and the vocabulary.
    apply_family_invariants(m);
    TRANSCRIBE_TRY(kit::read_model_header(loader, m));

    // 4 - 7. Hyper-parameters and what they publish.
    TRANSCRIBE_TRY(read_canary_hparams(loader.gguf, m.hp));
    CanaryHParams & hp = m.hp;
    m.geo = geometry(hp);
    // The feature is offered just where encode_canary2_prefix has a tokenizer to work with. A
    // canary2 model with neither single_sp nor a language table would refuse each non-empty prefix
    // as an unsupported language, and the older layout has no place for one.
    if (hp.prompt_format == "canary2" && (hp.single_sp || !hp.lang_codes.empty())) {
        m.caps.features |= TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX;
    } else {
        // The bit is cleared explicitly, so a value set by an earlier step cannot survive. The
        // cast comes before the complement to keep the upper 32 bits of the mask at one; a
        // complement taken in 32 unsigned bits would wipe the high feature flags.
        m.caps.features &= ~static_cast<uint64_t>(TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX);
    }
    m.caps.max_audio_ms = canary_max_audio_ms(hp);
    if (hp.dec_max_position >= 1) encdec::publish_decoder_context(m, 0);

    // 8, 9. Vocabulary size and the end of decoding.
    const int32_t pieces = static_cast<int32_t>(m.tok.tokens.size());
    // An empty token list skips the comparison. Otherwise the counts must match exactly, because
    // the output head has vocab_size entries: 100 pieces against a vocab_size of 101 would leave
    // one id the decoder can choose without text for it.
    if (pieces >= 1 && pieces != hp.vocab_size) {
        return fail("canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)", pieces, hp.vocab_size);
    }
    hp.decoder_start_id = m.tok.bos_id;
    // The tokenizer's own end token wins, and the special-token key is the fallback. The check
    // that follows covers both sources, since decoding without an end token could stop only at the
    // length limit.
    hp.eos_id = m.tok.eos_id >= 0 ? m.tok.eos_id : hp.endoftext_id;
    if (hp.eos_id < 0) {
        return fail("canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — regenerate "
                    "GGUF");
    }
    // The model's copy has to stay equal to hp.eos_id; both are set here after the fallback has
    // been settled.
    m.eos_id = hp.eos_id;

    // 10 - 14. Front end, tensors, back ends, weight data and the fix-ups.
    const MelConfig mel = kit::mel_config(hp);
    // Checked before the network is loaded, so an unsupported front end is reported without any
    // weight work.
    TRANSCRIBE_TRY(encdec::check_frontend(mel, loader, k_tag));
    // The tensor catalogue goes in as a callback because the tensor context it searches is
    // supplied by load_network. It captures hp and m by reference and must not be kept beyond this
    // call.
    return encdec::load_network(
        m, loader, params, mel, [&](ggml_context * meta) { return build_canary_weights(meta, hp, m.w); }, nullptr);
}

}  // namespace

// k_texts has internal linkage in this unnamed namespace, so other sources reach the table through
// this function.
const encdec::Texts & texts() { return k_texts; }

// Reads keys one after another and returns at the first failure, leaving the rest of hp as it was;
// a caller must not use hp unless the status is OK. Checks that compare several values wait until
// the end, when they have all been read.
transcribe_status read_canary_hparams(const gguf_context * ctx, CanaryHParams & hp) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const std::string E = "stt.canary.encoder.", D = "stt.canary.decoder.", S = "stt.canary.special.";
    TRANSCRIBE_TRY(encdec::read_encoder_keys(ctx, k_tag, E, hp));
    TRANSCRIBE_TRY(kit::read_layer_count(ctx, k_tag, D + "n_layers", hp.dec_n_layers, u32));
    TRANSCRIBE_TRY(u32(ctx, D + "d_model", hp.dec_d_model));
    TRANSCRIBE_TRY(u32(ctx, D + "n_heads", hp.dec_n_heads));
    TRANSCRIBE_TRY(u32(ctx, D + "d_ff", hp.dec_d_ff));
    TRANSCRIBE_TRY(u32(ctx, D + "max_position", hp.dec_max_position));
    TRANSCRIBE_TRY(u32(ctx, D + "vocab_size", hp.vocab_size));
    TRANSCRIBE_TRY(read_required_string_kv(ctx, (D + "activation").c_str(), k_tag, hp.dec_activation));
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, (D + "pre_ln").c_str(), k_tag, true, hp.pre_ln));
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, (D + "learn_positional_encodings").c_str(), k_tag, false,
                                         hp.learn_positional_encodings));
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, (D + "encoder_decoder_proj").c_str(), k_tag, false,
                                         hp.encoder_decoder_proj));
    TRANSCRIBE_TRY(read_required_string_kv(ctx, "stt.canary.tokenizer.prompt_format", k_tag, hp.prompt_format));
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, "stt.canary.tokenizer.single_sp", k_tag, false, hp.single_sp));
    // Has to follow the single_sp key, which decides whether the table is read at all.
    read_tokenizer_table(ctx, hp);
    TRANSCRIBE_TRY(required_id(ctx, S + "startoftranscript_id", hp.startoftranscript_id));
    TRANSCRIBE_TRY(required_id(ctx, S + "endoftext_id", hp.endoftext_id));
    TRANSCRIBE_TRY(required_id(ctx, S + "pad_id", hp.pad_id));
    const struct {
        const char * name;
        int32_t * id;
    } optional[] = {
        {"startofcontext_id", &hp.startofcontext_id}, {"nospeech_id", &hp.nospeech_id},
        {"pnc_id", &hp.pnc_id},                       {"nopnc_id", &hp.nopnc_id},
        {"itn_id", &hp.itn_id},                       {"noitn_id", &hp.noitn_id},
        {"timestamp_id", &hp.timestamp_id},           {"notimestamp_id", &hp.notimestamp_id},
        {"diarize_id", &hp.diarize_id},               {"nodiarize_id", &hp.nodiarize_id},
        {"spkchange_id", &hp.spkchange_id},           {"audioseparator_id", &hp.audioseparator_id},
        {"transcribe_id", &hp.transcribe_id},         {"translate_id", &hp.translate_id},
    };
    // A missing token does not fail the load, but it can fail later runs. Without nodiarize_id,
    // for example, the value stays -1 and build_prompt_canary2 returns an empty prompt, which run
    // reports as an error.
    for (const auto & o : optional) TRANSCRIBE_TRY(optional_id(ctx, S + o.name, *o.id));
    TRANSCRIBE_TRY(read_language_table(ctx, hp));
    hp.translation_pairs.clear();
    // An absent list stays empty, and translation_pair_allowed takes empty to mean that every pair
    // is allowed. A wrongly typed list must therefore fail here, or the model's restriction would
    // silently disappear.
    if (read_string_array_kv(ctx, "stt.translation.pairs", hp.translation_pairs) == KV_WRONG_TYPE) {
        return fail("%s: stt.translation.pairs wrong type", k_tag);
    }
    TRANSCRIBE_TRY(kit::read_mel_keys(ctx, k_tag, hp.frontend_type, hp));
    return check(hp);
}

// Also called by check() before the sizes have been verified, so it only copies values and must
// not divide by them or index with them. An activation other than "relu" just gives false here;
// rejecting unknown names is left to check().
encdec::Geometry geometry(const CanaryHParams & hp) {
    encdec::Geometry g = encdec::encoder_geometry(hp);
    g.dec_layers = hp.dec_n_layers;
    g.dec_width = hp.dec_d_model;
    g.dec_heads = hp.dec_n_heads;
    g.dec_ff = hp.dec_d_ff;
    g.dec_max_positions = hp.dec_max_position;
    g.relu = hp.dec_activation == "relu";
    g.log_softmax = true;
    return g;
}

// Resolves names to tensors and stores the pointers in w; the tensors belong to ctx. Shapes are in
// ggml order, row length first, so a head for D = 4 and V = 10 is expected as {4, 10}. Failures of
// the lookups through get collect in get.ok, which is why they are not tested one by one.
transcribe_status build_canary_weights(ggml_context * ctx, const CanaryHParams & hp, CanaryWeights & w) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    TRANSCRIBE_TRY(encdec::find_encoder_tensors(ctx, geometry(hp), k_tag, w));
    const auto & M = encdec::matrix_types();
    const auto & F = encdec::f32_types();
    const int64_t d = hp.enc_d_model, D = hp.dec_d_model, Fd = hp.dec_d_ff, P = hp.dec_max_position,
                  V = hp.vocab_size;
    kit::TensorLookup get{ctx, k_tag};
    // The projection maps encoder width d to decoder width D. Without it the two widths are equal,
    // which check() has already enforced, and the projection pointers are left untouched.
    if (hp.encoder_decoder_proj) {
        get(w.proj_w, "enc.proj.weight", M, {d, D});
        get(w.proj_b, "enc.proj.bias", F, {D});
        // Stops here so that a bad projection is not followed by more messages from the token
        // table below.
        if (!get.ok) return kBad;
    }
    w.tok_emb = ggml_get_tensor(ctx, "dec.embed.token.weight");
    // ggml_get_tensor returns null for an unknown name, so this test must come before the shape is
    // read.
    if (!w.tok_emb) return fail("canary: missing tensor \"dec.embed.token.weight\"");
    if (w.tok_emb->ne[0] != D || w.tok_emb->ne[1] != V) {
        return fail("canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
                    static_cast<long long>(w.tok_emb->ne[0]), static_cast<long long>(w.tok_emb->ne[1]),
                    static_cast<long long>(D), static_cast<long long>(V));
    }
    get(w.pos_emb, "dec.embed.pos_enc", F, {D, P});
    get(w.emb_norm_w, "dec.embed.norm.weight", F, {D});
    get(w.emb_norm_b, "dec.embed.norm.bias", F, {D});
    get(w.final_norm_w, "dec.norm.weight", F, {D});
    get(w.final_norm_b, "dec.norm.bias", F, {D});
    get(w.head_w, "dec.head.weight", M, {D, V});
    get(w.head_b, "dec.head.bias", F, {V});

    encdec::find_decoder_layers(get, "dec.layer.", hp.dec_n_layers, D, Fd, k_decoder_tensors, w.dec);
    return get.ok ? TRANSCRIBE_STATUS_OK : kBad;
}

// Sets what holds for the whole family whatever the file says. Features are added with |=, which
// keeps bits that are already set. The transcript prefix is missing on purpose: it depends on the
// prompt format and tokenizer table, so load_into decides it after reading them.
void apply_family_invariants(CanaryModel & m) {
    m.caps.struct_size = sizeof(transcribe_capabilities);
    m.caps.sample_rate = 16000;
    m.caps.translate = true;
    m.caps.max_timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    m.caps.features |= 0x08 | TRANSCRIBE_FEATURE_PNC;
}

int64_t canary_max_audio_ms(const CanaryHParams & hp) {
    return encdec::max_audio_ms(hp.pos_emb_max_len, hp.subsampling_factor, hp.hop_length, hp.sample_rate);
}

int32_t canary_predict_t_enc(int32_t n_mel_frames, int32_t factor) { return encdec::predict_t_enc(n_mel_frames, factor); }

// load_model gets load_into as the family's own step and the address of arch, the same table that
// run, run_batch and run_validate pass when they look up their model or session.
transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out_model) {
    return model_load::load_model<CanaryModel>(loader, params, out_model, &arch, k_default_variant, load_into);
}

}  // namespace transcribe::canary
