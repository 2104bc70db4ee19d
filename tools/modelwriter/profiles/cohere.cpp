/*
 * Fills an aed::Plan, tiny or real-size, and writes it as a model file. Both plans take their
 * first pieces from special_pieces, so the prompt ids are the same in either size. The build
 * function writes the keys first, then the encoder, the projection, the decoder and the head bias
 * through one aed::Writer.
 */
#include "profiles/cohere_profile.h"

#include "profiles/tiny_or_real.h"

namespace modelwriter::cohere {

using aed::Kind;
using aed::kMark;

namespace {

// A piece's position is its id, so the order must follow TinyId, and the types run parallel to the
// pieces. The assignment replaces the whole vocabulary: call this before adding words.
void special_pieces(aed::Plan & p) {
    p.pieces = {"<unk>",          "<|endoftext|>", "<|startoftranscript|>", kMark, "<|startofcontext|>",
                "<|emo:undefined|>", "<|en|>",     "<|de|>",                "<|pnc|>", "<|noitn|>",
                "<|notimestamp|>", "<|nodiarize|>"};
    p.types = {2, 3, 3, 1, 3, 3, 3, 3, 3, 3, 3, 3};
    p.bos_id = kStartOfTranscript;
    p.eos_id = kEnd;
}

}  // namespace

aed::Plan tiny_plan() {
    aed::Plan p;
    special_pieces(p);
    // These eight words take ids 12 to 19, which gives the 20 pieces of kTinyVocab.
    for (const std::string & w : {kMark + "hello", kMark + "world", kMark + "the", kMark + "cat", std::string("s"),
                                  kMark + "sat", kMark + "on", std::string(".")}) {
        p.pieces.push_back(w);
        p.types.push_back(1);
    }
    return p;
}

aed::Plan real_size_plan(ggml_type matrix_type) {
    aed::Plan p;
    aed::real_size_geometry(p, 48, 1280, 5120, matrix_type);
    special_pieces(p);
    // Padding has to follow special_pieces, which would otherwise overwrite the padded list.
    aed::pad_real_vocabulary(p, "head.bias", kEnd);
    return p;
}

void build(GgufBuilder & b, const aed::Plan & p) {
    aed::Writer w(b, p);
    const std::string E = "stt.cohere.encoder.", D = "stt.cohere.decoder.";
    b.str("general.architecture", "cohere_asr");
    aed::write_encoder_keys(b, E, p);
    // A negative bos_id is recorded as 0; cast directly, -1 would become 4294967295.
    b.u32(D + "n_layers", static_cast<uint32_t>(p.dec_layers))
        .u32(D + "hidden_size", static_cast<uint32_t>(p.dec_width))
        .u32(D + "n_heads", static_cast<uint32_t>(p.dec_heads))
        .u32(D + "inner_size", static_cast<uint32_t>(p.dec_ff))
        .u32(D + "max_seq_len", static_cast<uint32_t>(p.dec_positions))
        .str(D + "activation", p.activation)
        .u32("stt.cohere.decoder_start_token_id", static_cast<uint32_t>(std::max(p.bos_id, 0)))
        .boolean("stt.cohere.head.log_softmax", true)
        .boolean("stt.cohere.head.tied_weights", true);
    aed::write_frontend_keys(b, p);
    aed::write_vocabulary(b, p);

    aed::write_encoder(w, p);
    // V is counted from the pieces, so a plan with a changed vocabulary gets an embedding and a
    // bias of matching length.
    const int64_t Dm = p.d_model, H = p.dec_width, I = p.dec_ff, V = static_cast<int64_t>(p.pieces.size());
    w.linear("enc_dec_proj", Dm, H);
    aed::write_decoder_embedding(w, p, V);
    const aed::DecoderLayerNames names = {
        {"norm_self", "norm_cross", "norm_ff"}, {"q", "k", "v", "out"}, "ff.dense_in", "ff.dense_out"};
    for (int32_t n = 0; n < p.dec_layers; ++n) {
        aed::write_decoder_layer(w, "dec.blocks." + std::to_string(n) + ".", names, H, I);
    }
    w.norm("dec.final_norm", H);
    // The tied head has no weight tensor of its own, only this bias.
    w.put("head.bias", Kind::Vec, {V}, std::vector<float>(static_cast<size_t>(V), 0.0f), 0.0f);
}

namespace {

MODELWRITER_PROFILE("cohere", "attention encoder-decoder, tied head (real size: the published geometry, F16 matrices)",
                    plan_or_real_of_type(build, tiny_plan, real_size_plan, GGML_TYPE_F16));
MODELWRITER_PROFILE("cohere_q8_0", "attention encoder-decoder, tied head (real size: Q8_0 matrices)",
                    plan_or_real_of_type(build, tiny_plan, real_size_plan, GGML_TYPE_Q8_0));

}  // namespace

}  // namespace modelwriter::cohere
