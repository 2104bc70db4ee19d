/*
 * Builds canary model files from a Spec, either tiny with a readable vocabulary or at real size
 * with filler pieces. Both specs start from the same control tokens, whose positions are the
 * TinyId constants, so build() can write the same ids for either. build() writes the keys, then
 * the shared encoder and the decoder, taking the vocabulary size from the piece list. The profiles
 * at the end pair these functions with a matrix type.
 */
#include "profiles/canary_profile.h"

#include "profiles/tiny_or_real.h"

namespace modelwriter::canary {

using aed::Kind;
using aed::kMark;

namespace {

// The order is the contract: each piece must sit at its TinyId, for example "<|en|>" at 6 and the
// word mark at 19. The list replaces what the plan held, so this has to run before other pieces
// are appended.
void special_pieces(aed::Plan & p) {
    p.pieces = {"<unk>",       "<|endoftext|>", "<|startoftranscript|>", "<pad>",       "<|startofcontext|>",
                "<|emo:undefined|>", "<|en|>",  "<|de|>",                "<|fr|>",      "<|transcribe|>",
                "<|translate|>",     "<|pnc|>", "<|nopnc|>",             "<|itn|>",     "<|noitn|>",
                "<|timestamp|>",     "<|notimestamp|>", "<|diarize|>",   "<|nodiarize|>", kMark};
    p.types.assign(p.pieces.size(), 3);
    p.types[kUnk] = 2;
    p.types[kWordMark] = 1;
    p.bos_id = kStartOfTranscript;
    p.eos_id = kEnd;
}

}  // namespace

Spec tiny_spec() {
    Spec s;
    special_pieces(s.plan);
    // These take ids 20 to 29. "▁a" and "a" occur twice on purpose, at 20 and 21 for English and
    // at 26 and 27 for German, so the text alone does not settle the id; the language range does.
    for (const std::string & w : {kMark + "a", std::string("a"), kMark + "b", std::string("b"), kMark + "hello",
                                  kMark + "world", kMark + "a", std::string("a"), kMark + "hallo", kMark + "welt"}) {
        s.plan.pieces.push_back(w);
        s.plan.types.push_back(1);
    }
    return s;
}

Spec real_size_spec(ggml_type matrix_type) {
    Spec s;
    aed::Plan & p = s.plan;
    aed::real_size_geometry(p, 32, 1024, 4096, matrix_type);
    special_pieces(p);
    // Must follow special_pieces(), which would otherwise wipe the padding; filler starts at id
    // 20.
    aed::pad_real_vocabulary(p, "dec.head.bias", kEnd);
    s.single_sp = true;
    s.tokenizer_table = false;
    return s;
}

void build(GgufBuilder & b, const Spec & s) {
    const aed::Plan & p = s.plan;
    aed::Writer w(b, p);
    const std::string E = "stt.canary.encoder.", D = "stt.canary.decoder.", T = "stt.canary.tokenizer.",
                      S = "stt.canary.special.";
    const int64_t V = static_cast<int64_t>(p.pieces.size());
    b.str("general.architecture", "canary");
    aed::write_encoder_keys(b, E, p);
    b.u32(D + "n_layers", static_cast<uint32_t>(p.dec_layers))
        .u32(D + "d_model", static_cast<uint32_t>(p.dec_width))
        .u32(D + "n_heads", static_cast<uint32_t>(p.dec_heads))
        .u32(D + "d_ff", static_cast<uint32_t>(p.dec_ff))
        .u32(D + "max_position", static_cast<uint32_t>(p.dec_positions))
        .u32(D + "vocab_size", static_cast<uint32_t>(V))
        .str(D + "activation", p.activation)
        .boolean(D + "pre_ln", true)
        .boolean(D + "learn_positional_encodings", false)
        .boolean(D + "encoder_decoder_proj", s.projection)
        .str(T + "prompt_format", s.prompt_format)
        .boolean(T + "single_sp", s.single_sp);
    // The ranges are fixed to the tiny layout: English is 20 to 25 and German 26 to 29. A Spec
    // with other pieces needs the table off or `single_sp` on. French has a language id but no
    // range.
    if (s.tokenizer_table && !s.single_sp) {
        b.strings(T + "lang_codes", {"en", "de"}).i32s(T + "lang_offsets", {kEnFirst, kDeFirst}).i32s(T + "lang_sizes",
                                                                                                      {6, 4});
    }
    const struct {
        const char * key;
        int32_t id;
    } ids[] = {
        {"startoftranscript_id", kStartOfTranscript}, {"startofcontext_id", kStartOfContext},
        {"endoftext_id", kEnd},                       {"pad_id", kPad},
        {"transcribe_id", kTranscribe},               {"translate_id", kTranslate},
        {"pnc_id", kPnc},                             {"nopnc_id", kNoPnc},
        {"itn_id", kItn},                             {"noitn_id", kNoItn},
        {"timestamp_id", kTimestamp},                 {"notimestamp_id", kNoTimestamp},
        {"diarize_id", kDiarize},                     {"nodiarize_id", kNoDiarize},
    };
    for (const auto & id : ids) b.i32(S + id.key, id.id);
    const struct {
        const char * code;
        int32_t id;
    } langs[] = {{"en", kEn}, {"de", kDe}, {"fr", kFr}};
    for (const auto & l : langs) b.i32(S + "lang." + l.code + "_id", l.id);
    b.strings("general.languages", s.languages);
    // An empty list leaves the key out instead of writing an empty array.
    if (!s.pairs.empty()) b.strings("stt.translation.pairs", s.pairs);
    aed::write_frontend_keys(b, p);
    aed::write_vocabulary(b, p);

    aed::write_encoder(w, p);
    const int64_t d = p.d_model, H = p.dec_width, F = p.dec_ff;
    // Without the projection, encoder output meets cross-attention matrices of {H, H}, so d_model
    // has to equal dec_width, as in both specs here (16 and 1024).
    if (s.projection) w.linear("enc.proj", d, H);
    aed::write_decoder_embedding(w, p, V);
    w.norm("dec.norm", H);
    w.weight("dec.head.weight", Kind::Any, {H, V}, H);
    // Zeros are only the default: the real-size plan holds its own "dec.head.bias", with -30 at
    // the end token.
    w.put("dec.head.bias", Kind::Vec, {V}, std::vector<float>(static_cast<size_t>(V), 0.0f), 0.0f);
    // The entries are matched by position, giving names such as "dec.layer.0.self_attn.q.weight".
    const aed::DecoderLayerNames names = {{"norm1", "norm2", "norm3"}, {"q", "k", "v", "o"}, "ffn.up", "ffn.down"};
    for (int32_t n = 0; n < p.dec_layers; ++n) {
        aed::write_decoder_layer(w, "dec.layer." + std::to_string(n) + ".", names, H, F);
    }
}

namespace {

// Registration runs during static initialization. The two profiles share the builder and both
// specs and differ in the matrix type for real size.
MODELWRITER_PROFILE("canary", "attention encoder-decoder with language prompts (real size: the published geometry, "
                              "F16 matrices)",
                    plan_or_real_of_type(build, tiny_spec, real_size_spec, GGML_TYPE_F16));
MODELWRITER_PROFILE("canary_q8_0", "attention encoder-decoder with language prompts (real size: Q8_0 matrices)",
                    plan_or_real_of_type(build, tiny_spec, real_size_spec, GGML_TYPE_Q8_0));

}  // namespace

}  // namespace modelwriter::canary
