// A tiny decoder on the CPU back end for the scaffold's tests: random weights
// held twice, on the back end (bound as the families bind theirs, gate and up
// packed) and on the host for a plain scalar reference of the whole decoder.
#pragma once

#include <functional>
#include <random>
#include <vector>

#include "audio_lm/decoder.h"
#include "audio_lm/family.h"
#include "blocks_fixture.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace audio_lm_test {

using blocks_test::Vec;
namespace alm = transcribe::audio_lm;
namespace lm = transcribe::causal_lm;

struct HostLayer {
    Vec attn_norm, ffn_norm, wq, wk, wv, wo, q_norm, k_norm, gate, up, down;
};

class TinyLm {
public:
    // H 32, I 48, 4 query heads and 2 key/value heads of 8, vocabulary 48.
    static constexpr int H = 32, I = 48, NH = 4, NKV = 2, HD = 8, V = 48;

    // `scaled`: the decoder scales its input rows, attention scores, residual
    // branches and logits by factors other than the plain ones.
    explicit TinyLm(int layers = 2, bool tied = true, uint32_t seed = 7, bool scaled = false);
    ~TinyLm();
    TinyLm(const TinyLm &) = delete;
    TinyLm & operator=(const TinyLm &) = delete;

    ggml_backend_t backend() const { return be_; }
    const alm::DecoderView & view() const { return view_; }
    const alm::DecoderShape & shape() const { return shape_; }

    // Host copies for the reference.
    std::vector<HostLayer> layers;
    Vec embd, out_norm, output;  // output empty when tied

    // Row of the embedding of a token.
    std::vector<double> embedding(int32_t id) const;

private:
    ggml_backend_t be_ = nullptr;
    ggml_context * ctx_ = nullptr;
    ggml_backend_buffer_t buf_ = nullptr;
    lm::PackedGateUpHandles packed_;
    alm::DecoderShape shape_;
    alm::DecoderView view_;
};

// The decoder in double precision: one row at a time against its own cache.
class Reference {
public:
    explicit Reference(const TinyLm & m) : m_(m), k_(m.layers.size()), v_(m.layers.size()) {}
    // Feeds one input row (an embedding or an audio row) at the next
    // position; returns the logits of that row.
    std::vector<double> feed(const std::vector<double> & x);
    int32_t position() const { return pos_; }

private:
    const TinyLm & m_;
    std::vector<std::vector<std::vector<double>>> k_, v_;  // [layer][position][kv*hd]
    int32_t pos_ = 0;
};

// One graph computed on the CPU back end with ggml-alloc; inputs are filled
// after allocation by the registered functions.
class GraphRun {
public:
    explicit GraphRun(ggml_backend_t be, size_t mib = 64);
    ~GraphRun();
    GraphRun(const GraphRun &) = delete;
    GraphRun & operator=(const GraphRun &) = delete;
    ggml_context * ctx() const { return ctx_; }
    void fill(std::function<void()> f) { fills_.push_back(std::move(f)); }
    // Allocates, fills and computes; false when any step fails.
    bool compute(ggml_cgraph * graph);
    // Computes the allocated graph again (inputs set by the caller).
    bool again(ggml_cgraph * graph) { return ggml_backend_graph_compute(be_, graph) == GGML_STATUS_SUCCESS; }

private:
    ggml_backend_t be_;
    ggml_context * ctx_ = nullptr;
    ggml_gallocr_t galloc_ = nullptr;
    std::vector<std::function<void()>> fills_;
};

// Messages of a made-up family "tlm" for the shared graphs.
const alm::Family & test_family();

std::vector<float> read_floats(ggml_tensor * t);
void set_ints(ggml_tensor * t, const std::vector<int32_t> & v);
void set_longs(ggml_tensor * t, const std::vector<int64_t> & v);
void set_causal(ggml_tensor * t, int32_t n_kv, int32_t rows, int32_t first);

}  // namespace audio_lm_test
