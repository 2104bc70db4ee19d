// What the cohere and canary model files share: the FastConformer encoder's
// tensors, the log-mel front-end keys and a SentencePiece vocabulary. The
// family profiles (cohere.cpp, canary.cpp) add their own keys, decoder and
// prompt tokens.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "modelwriter.h"

namespace modelwriter::aed {

// "▁" (U+2581), the SentencePiece word mark.
inline const std::string kMark = "\xE2\x96\x81";

struct Plan {
    // Encoder.
    int32_t enc_layers = 2, d_model = 16, enc_heads = 2, enc_ff = 32, conv_kernel = 3;
    int32_t sub_channels = 4, num_mels = 128, subsampling = 8, pos_emb_max_len = 5000;
    // Decoder.
    int32_t dec_layers = 2, dec_width = 16, dec_heads = 2, dec_ff = 32, dec_positions = 128;
    std::string activation = "relu";
    // Vocabulary: pieces with their token types (1 normal, 2 unknown, 3 control).
    std::vector<std::string> pieces;
    std::vector<int32_t> types;
    int32_t bos_id = -1, eos_id = -1;

    ggml_type matrix_type = GGML_TYPE_F32;  // tensors of any type
    ggml_type conv_type = GGML_TYPE_F32;    // tensors of F32 or F16 only
    bool fan_in_scale = false;              // random weights at 1 / sqrt(fan-in) (real-size files)
    std::map<std::string, std::vector<float>> values;    // chosen tensor values
    std::map<std::string, ggml_type> types_of;           // per-tensor type
    std::map<std::string, std::vector<int64_t>> shapes;  // per-tensor shape
    std::set<std::string> skip;                          // tensors left out
};

enum class Kind { Any, Half, Vec };

// Writes tensors with the plan's choices: chosen values, types, shapes and
// left-out names win over the defaults given here.
class Writer {
public:
    Writer(GgufBuilder & b, const Plan & p) : b_(b), p_(p), rng_(0x5eed) {}

    // A weight drawn with the fan-in rule (or at 0.3) unless chosen.
    void weight(const std::string & name, Kind kind, std::vector<int64_t> ne, int64_t fan_in);
    // A vector drawn from [lo, hi] unless chosen.
    void vec(const std::string & name, int64_t n, float lo, float hi);
    void put(const std::string & name, Kind kind, std::vector<int64_t> ne, std::vector<float> values, float scale);
    // A norm: "<prefix>.weight" about 1, "<prefix>.bias" about 0.
    void norm(const std::string & prefix, int64_t n);
    // A projection [in, out] of any type, "<prefix>.weight", and its bias.
    void linear(const std::string & prefix, int64_t in, int64_t out);

private:
    GgufBuilder & b_;
    const Plan & p_;
    std::mt19937 rng_;
};

// The encoder's geometry keys under `prefix` (e.g. "stt.canary.encoder.").
void write_encoder_keys(GgufBuilder & b, const std::string & prefix, const Plan & p);

// The pre-encode tensors and the encoder blocks ("enc.pre_encode.*", "enc.blocks.%d.*").
void write_encoder(Writer & w, const Plan & p);

// What a family calls the parts of a decoder layer.
struct DecoderLayerNames {
    const char * norms[3];        // before self-attention, cross-attention and the feed-forward
    const char * projections[4];  // query, key, value, output
    const char * ff_in;
    const char * ff_out;
};

// The decoder's input: token embedding of `vocab` pieces, learned positions
// and their norm ("dec.embed.*").
void write_decoder_embedding(Writer & w, const Plan & p, int64_t vocab);

// One decoder layer under `prefix` (e.g. "dec.blocks.0."): its norms, then
// self- and cross-attention ("self_attn", "cross_attn"), then the
// feed-forward, every projection with a bias.
void write_decoder_layer(Writer & w, const std::string & prefix, const DecoderLayerNames & names, int64_t width,
                         int64_t ff);

// The "stt.frontend.*" keys of a 128-band log-mel front end and the vocabulary
// keys ("tokenizer.ggml.*", unigram model).
void write_frontend_keys(GgufBuilder & b, const Plan & p);
void write_vocabulary(GgufBuilder & b, const Plan & p);

// Word pieces "▁w<i>" / "w<i>" that fill a vocabulary up to `size` pieces.
void pad_vocabulary(Plan & p, int32_t size);

// The real-size geometry both families publish: `enc_layers` encoder blocks
// of width `d_model` and feed-forward `enc_ff` (8 heads, kernel 9, 256
// subsampling channels), an 8-layer decoder of width 1024, F16 convolutions
// and random weights scaled by fan-in.
void real_size_geometry(Plan & p, int32_t enc_layers, int32_t d_model, int32_t enc_ff, ggml_type matrix_type);

// Fills the vocabulary up to the real 16,384 pieces; the head's bias (the
// tensor `head_bias`) is -30 at the token `end` and 0 elsewhere, which keeps
// random weights from ending a transcript.
void pad_real_vocabulary(Plan & p, const std::string & head_bias, int32_t end);

}  // namespace modelwriter::aed
