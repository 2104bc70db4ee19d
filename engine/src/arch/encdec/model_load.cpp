// Load-time pieces both families share: the encoder's tensor catalogue, the
// batch-norm folding, the point-wise widening on the CPU, the front end and
// the length rules of the 8x subsampling.
#include <cmath>
#include <cstdio>

#include "arch/encdec/encdec.h"
#include "arch/kit/batch_norm_fold.h"
#include "arch/kit/model_release.h"
#include "arch/kit/pre_encode_lookup.h"
#include "arch/kit/tensor_lookup.h"
#include "arch/kit/try.h"
#include "arch/kit/size_checks.h"
#include "audio_lm/model.h"
#include "core/log.h"
#include "loader/model_load.h"
#include "loader/pack_weights.h"
#include "loader/tagged_keys.h"

namespace transcribe::encdec {

// Each table row names a part, a shape class and the member to fill, so a family describes its
// decoder as data. Prefix "p.", layer 3 and part "q.weight" look up "p.3.q.weight". Nothing is
// returned: the caller must read get.ok afterwards.
void find_decoder_layers(kit::TensorLookup & get, const char * prefix, int32_t n_layers, int64_t width, int64_t ff,
                         const std::vector<DecoderTensor> & table, std::vector<DecoderLayer> & layers) {
    const auto & M = matrix_types();
    const auto & F = f32_types();
    // If an earlier lookup has already failed, the list is left empty. A failure inside the loop
    // leaves it at full size with the later layers still at their defaults, so its size is no sign
    // of success.
    layers.assign(get.ok ? static_cast<size_t>(n_layers) : 0, DecoderLayer{});
    char name[128];
    for (int32_t i = 0; i < n_layers && get.ok; ++i) {
        DecoderLayer & l = layers[static_cast<size_t>(i)];
        for (const DecoderTensor & t : table) {
            std::snprintf(name, sizeof name, "%s%d.%s", prefix, i, t.part);
            switch (t.shape) {
                case DecoderTensor::VecD: get(l.*t.slot, name, F, {width}); break;
                case DecoderTensor::MatDD: get(l.*t.slot, name, M, {width, width}); break;
                case DecoderTensor::MatDF: get(l.*t.slot, name, M, {width, ff}); break;
                case DecoderTensor::VecF: get(l.*t.slot, name, F, {ff}); break;
                case DecoderTensor::MatFD: get(l.*t.slot, name, M, {ff, width}); break;
            }
        }
    }
}

transcribe_status find_encoder_tensors(ggml_context * ctx, const Geometry & g, const char * tag, Weights & w) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int64_t C = g.sub_channels, D = g.enc_width, Ff = g.enc_ff, h = g.enc_heads, k = g.conv_kernel;
    // Frequency bins left after subsampling, in whole numbers: 80 mel bands at a factor of 8 give
    // 10. A factor of 0 gives 0 bins instead of a division by zero.
    const int64_t freq = g.subsampling_factor > 0 ? g.num_mels / g.subsampling_factor : 0;
    kit::TensorLookup get{ctx, tag};
    kit::find_pre_encode(get, C, freq, D, w.pre);

    w.enc.assign(get.ok ? static_cast<size_t>(g.enc_layers) : 0, EncoderBlock{});
    // The loop stops once a lookup fails, and the status below is taken from the same flag, so one
    // missing tensor fails the load.
    for (int32_t i = 0; i < g.enc_layers && get.ok; ++i)
        kit::bind_conformer_block(get, i, {D, Ff, h, k}, {}, w.enc[static_cast<size_t>(i)]);
    return get.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

transcribe_status fuse_batch_norm(Model & m) {
    // A model with no encoder blocks has nothing to fold and succeeds even without a back end;
    // this test must stay ahead of the next one.
    if (m.w.enc.empty()) return TRANSCRIBE_STATUS_OK;
    if (m.plan.backends.empty()) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    return kit::fold_batch_norm({}, m.w.enc, m.geo.enc_width, m.plan, m.bn_ctx, m.bn_buffer, kit::fma_shift);
}

transcribe_status promote_conv_pw_to_f32_on_cpu(Model & m) {
    std::vector<load_common::ConvPwF32Slot> slots;
    // Kernels packed for the weight products need no float twin.
    for (EncoderBlock & b : m.w.enc) {
        // A slot holds the address of the block's pointer as well as the tensor, which lets the
        // helper point the block at a widened copy. Kernels that are absent or not half precision
        // are passed over.
        for (ggml_tensor ** pw : {&b.pw1_w, &b.pw2_w})
            if (*pw && (*pw)->type == GGML_TYPE_F16 && !products::is_packed(*pw)) slots.push_back({pw, *pw});
    }
    return load_common::promote_conv_pw_f16_to_f32_on_cpu(m.plan, slots, m.texts->tag, &m.pw_ctx, &m.pw_buffer);
}

transcribe_status pack_encoder_products(Model & m) {
    // The list starts with the two weights outside the blocks, the subsampling output and the
    // projection; the products inside the blocks are appended next.
    std::vector<products::WeightToPack> weights = {m.w.pre.sub_out_w, m.w.proj_w};
    kit::add_block_products(m.w.enc, weights);
    return products::pack_weights(m.plan, weights, m.texts->tag, m.packed);
}

// The config is taken by value, so the tables read here serve the check and the caller's copy
// stays unchanged.
transcribe_status check_frontend(MelConfig mc, const Loader & loader, const char * tag) {
    TRANSCRIBE_TRY(audio_lm::read_mel_tables(loader, tag, mc));
    return model_load::check_mel_config(mc, tag);
}

transcribe_status build_mel_frontend(Model & m, MelConfig c, const Loader & loader) {
    // These three settings overwrite whatever the caller's config holds, and they are set before
    // the tables are read into the same copy.
    c.window = "hann_symmetric";
    c.normalize = "per_feature";
    c.global_log_mel_max = 1.5f;
    TRANSCRIBE_TRY(audio_lm::read_mel_tables(loader, m.texts->tag, c));
    m.mel = std::make_unique<MelFrontend>(c);
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status check_encoder_sizes(const Geometry & g, const char * tag) {
    TRANSCRIBE_TRY(kit::check_stack_sizes(tag, "encoder",
                                          {g.enc_layers, g.enc_width, g.enc_heads, g.enc_ff, g.conv_kernel,
                                           g.subsampling_factor, g.sub_channels},
                                          "encoder d_model", g.enc_width, g.enc_heads));
    // The convolution module pads (kernel - 1) / 2 frames on each side: an
    // even kernel gives one frame fewer than its residual and the encoder
    // graph cannot be built.
    if (g.conv_kernel % 2 == 0) {
        return tagged_keys::fail("%s: encoder conv_kernel (%d) must be odd", tag, g.conv_kernel);
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status check_decoder_activation(const std::string & activation, const char * tag) {
    // "silu" and "swish" are two names for the same function, so both are accepted.
    if (activation != "relu" && activation != "silu" && activation != "swish") {
        return tagged_keys::fail("%s: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                                 tag, activation.c_str());
    }
    return TRANSCRIBE_STATUS_OK;
}

void publish_decoder_context(Model & m, int32_t prompt_reserve) {
    const Geometry & g = m.geo;
    DecoderContext & d = m.decoder_context;
    d.present = true;
    d.cross_attention = true;
    d.max_positions = g.dec_max_positions;
    d.prompt_reserve = prompt_reserve;
    d.output_reserve = 512;
    d.audio_ms_per_token = frame_ms(g.subsampling_factor, g.hop_length, g.sample_rate);
    // One key and one value vector per layer: a width of 1024 with 8 layers gives 16384 values per
    // token. Starting from a 64-bit 2 keeps the whole product in 64 bits.
    d.kv_values_per_token = int64_t(2) * g.dec_width * g.dec_layers;
}

// The order of the steps matters. Tensors are bound by name before their data is placed, batch
// norm is folded into placed weights, and packing comes before the widening because the widening
// skips kernels that are already packed. The first step that fails ends the load with its status.
transcribe_status load_network(Model & m, Loader & loader, const transcribe_model_load_params * params,
                               const MelConfig & mel,
                               const std::function<transcribe_status(ggml_context *)> & find_weights,
                               transcribe_status (*fold)(Model &)) {
    const char * tag = m.texts->tag;
    TRANSCRIBE_TRY(build_mel_frontend(m, mel, loader));
    m.weights_ctx = loader.take_meta();
    if (!m.weights_ctx) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    TRANSCRIBE_TRY(find_weights(m.weights_ctx));
    TRANSCRIBE_TRY(audio_lm::place_weights(loader, params, tag, m.weights_ctx, m.plan, m.storage, m));
    TRANSCRIBE_TRY(fuse_batch_norm(m));
    // The family's own folding step is optional; a null pointer skips it. It runs before packing,
    // so the packer sees the weights it has changed.
    if (fold) TRANSCRIBE_TRY(fold(m));
    TRANSCRIBE_TRY(pack_encoder_products(m));
    return promote_conv_pw_to_f32_on_cpu(m);
}

// Predicts the encoder's frame count without building a graph. A power-of-two factor is a chain of
// halvings that round up: 801 frames at 8 give k = 3 and (800 >> 3) + 1 = 101. Other factors round
// down, so 100 frames at 6 give 16. Input below 1 gives 0.
int32_t predict_t_enc(int32_t n, int32_t s) {
    if (n < 1 || s < 1) return 0;
    if (s == 1) return n;
    if ((s & (s - 1)) == 0) {
        int32_t k = 0;
        while ((1 << k) < s) ++k;
        return ((n - 1) >> k) + 1;
    }
    return n / s;
}

int64_t max_audio_ms(int32_t frames, int32_t factor, int32_t hop, int32_t rate) {
    if (frames < 1 || factor < 1 || hop < 1 || rate < 1) return 0;
    // Multiplying before dividing keeps the fraction until the end, and 64 bits hold products that
    // 32 would not: 5000 frames x 8 x 160 x 1000 / 16000 = 400000 ms.
    const uint64_t ms = static_cast<uint64_t>(frames) * static_cast<uint64_t>(factor) * static_cast<uint64_t>(hop) *
                        1000u / static_cast<uint64_t>(rate);
    return static_cast<int64_t>(ms);
}

double frame_ms(int32_t factor, int32_t hop, int32_t rate) {
    // Zero stands for an unknown duration; output_budget() then falls back to the frame count. For
    // valid input, a factor of 8 with a hop of 160 at 16000 Hz gives 80 ms.
    if (factor < 1 || hop < 1 || rate < 1) return 0.0;
    return static_cast<double>(factor) * static_cast<double>(hop) * 1000.0 / static_cast<double>(rate);
}

Model::~Model() {
    // The packed weights and the tensors made at load time are released before release_model()
    // takes down the rest of the model.
    packed.reset();
    kit::free_tensors(qbias_ctx, qbias_buffer);
    kit::free_tensors(bn_ctx, bn_buffer);
    kit::free_tensors(pw_ctx, pw_buffer);
    kit::release_model(*this);
    mel.reset();
}

}  // namespace transcribe::encdec
