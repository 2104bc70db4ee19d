// Speaker-activity model files: a FastConformer encoder, a post-norm
// transformer and per-speaker sigmoid heads. Tests build tiny files with
// chosen weights from a Plan; the registered profile writes random ones.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "modelwriter.h"
#include "profiles/conformer_tensors.h"

namespace modelwriter::sortformer {

struct Plan {
    int32_t max_speakers = 4, frame_hop = 1280;
    int32_t enc_layers = 1, enc_d_model = 16, enc_heads = 2, enc_d_ff = 32, conv_kernel = 3, sub_channels = 4;
    int32_t num_mels = 16;
    int32_t tf_layers = 1, tf_d_model = 8, tf_heads = 2, tf_d_ff = 16;
    int32_t chunk_len = 188, spkcache_len = 188, fifo_len = 188, update_period = 144;
    std::string normalize = "per_feature";
    int32_t pre_ln = -1;  // -1: key left out; 0 or 1: written
    std::string variant;  // empty: key left out

    std::map<std::string, std::vector<float>> values;    // chosen tensor values (names without prefix)
    std::map<std::string, std::vector<int64_t>> shapes;  // per-tensor shape
    std::set<std::string> skip;                          // tensors left out
};

// The "stt.sortformer.*" and front-end keys and every tensor under `prefix`
// (empty for a stand-alone file), without "general.architecture".
void build_diarizer(GgufBuilder & b, const Plan & plan, const std::string & prefix);

// The diarizer's own "stt.sortformer.*" keys of its sizes (speakers, frame
// hop, encoder, transformer) and, written after them, its streaming keys; a
// stand-alone file has the front end's keys in between.
void write_model_keys(GgufBuilder & b, const Plan & plan);

// The diarizer's FastConformer encoder.
inline ConformerShape encoder_shape(const Plan & p) {
    return {.layers = p.enc_layers,
            .d = p.enc_d_model,
            .heads = p.enc_heads,
            .ff = p.enc_d_ff,
            .kernel = p.conv_kernel,
            .channels = p.sub_channels,
            .mels = p.num_mels};
}
void write_stream_keys(GgufBuilder & b, const Plan & plan);

// Every tensor of the diarizer, each name after `pre`, through a writer with
// the calls write_conformer_tensors makes.
template <class W>
void write_diarizer_tensors(W & w, const std::string & pre, const Plan & p) {
    write_conformer_tensors(w, pre, encoder_shape(p));
    const int64_t E = p.enc_d_model, I = p.tf_d_model, F = p.tf_d_ff, S = p.max_speakers;
    w.matrix(pre + "diar.encoder_proj.weight", {E, I}, E);
    w.vec(pre + "diar.encoder_proj.bias", I, -0.1f, 0.1f);
    for (int32_t n = 0; n < p.tf_layers; ++n) {
        const std::string t = pre + "tf.blocks." + std::to_string(n) + ".";
        for (const char * norm : {"norm_1", "norm_2"}) {
            w.vec(t + norm + ".weight", I, 0.9f, 1.1f);
            w.vec(t + norm + ".bias", I, -0.1f, 0.1f);
        }
        for (const char * a : {"q", "k", "v", "out"}) {
            w.matrix(t + "attn." + a + ".weight", {I, I}, I);
            w.vec(t + "attn." + a + ".bias", I, -0.1f, 0.1f);
        }
        w.matrix(t + "ff.in.weight", {I, F}, I);
        w.vec(t + "ff.in.bias", F, -0.1f, 0.1f);
        w.matrix(t + "ff.out.weight", {F, I}, F);
        w.vec(t + "ff.out.bias", I, -0.1f, 0.1f);
    }
    w.matrix(pre + "diar.fc1.weight", {I, I}, I);
    w.vec(pre + "diar.fc1.bias", I, -0.1f, 0.1f);
    w.matrix(pre + "diar.single_spk_head.weight", {I, S}, I);
    w.vec(pre + "diar.single_spk_head.bias", S, -0.1f, 0.1f);
    w.matrix(pre + "diar.spk_head.weight", {2 * I, S}, 2 * I);
    w.vec(pre + "diar.spk_head.bias", S, -0.1f, 0.1f);
}

// A stand-alone file: "general.architecture" "sortformer" and the above.
void build(GgufBuilder & b, const Plan & plan);

// Chosen weights (tensor names without prefix) that make a diarizer of the
// plan's sizes hear two speakers: speaker 1 where the first subsampled mel
// band (mel band 0) is above its mean, speaker 2 where the second one (mel
// band 8) is. Every attention, feed-forward and convolution branch adds
// nothing, so each frame is judged alone; the other speakers never speak.
std::map<std::string, std::vector<float>> two_speaker_values(const Plan & plan);

}  // namespace modelwriter::sortformer
