// The parakeet model (immutable after load, shared by its sessions) and its
// session with the host buffers it reuses from run to run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arch/parakeet/encoder_graph.h"
#include "arch/parakeet/host_decoder.h"
#include "arch/parakeet/parakeet_hparams.h"
#include "arch/parakeet/parakeet_weights.h"
#include "arch/parakeet/sortformer_embedded.h"
#include "arch/parakeet/streaming_state.h"
#include "products/registry.h"
#include "backend/transcribe_backend.h"
#include "core/model.h"
#include "frontend/mel_frontend.h"
#include "loader/loader.h"
#include "loader/weights.h"
#include "text/tokenizer.h"

namespace transcribe::sortformer {
struct DiarStreamScratch;
}

namespace transcribe::parakeet {

extern const char * const k_default_variant;  // "tdt-0.6b-v2"

struct ParakeetModel : transcribe_model {
    ~ParakeetModel() override;
    const Tokenizer * tokenizer() const override { return &tok; }

    Tokenizer tok;
    ParakeetHParams hp;
    ParakeetWeights w;
    ggml_context * meta = nullptr;  // the file's tensors; data in `storage`
    BackendPlan plan;
    load_common::WeightStorage storage;
    std::optional<MelFrontend> mel;
    HostDecoderWeights decoder;
    ggml_context * bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context * pw_ctx = nullptr;
    ggml_backend_buffer_t pw_buffer = nullptr;
    std::unique_ptr<sortformer::SortformerEmbedded> diarizer;
    ggml_context * diar_bn_ctx = nullptr;
    ggml_backend_buffer_t diar_bn_buffer = nullptr;
    std::optional<MelFrontend> diar_mel;
    std::unique_ptr<products::PackedSet> packed;  // the encoder's Q8_0 and F16 products, packed
    EncoderChoices choices;                   // fixed once the back ends are known
};

struct ParakeetSession : transcribe_session {
    // The stored chunk graph lives in the compute context that was freed.
    void on_scratch_released() override {
        encoder_out = nullptr;
        stream.chunk_graph.forget();
    }

    ggml_tensor * encoder_out = nullptr;  // valid until the scratch is released
    std::vector<float> features;          // n_mels x n_frames
    std::vector<float> pos_scratch;       // position table and masks
    std::vector<float> enc_host;          // frames x width
    std::vector<float> prompt_scratch;
    std::vector<TdtToken> raw_tokens;
    ParakeetStreamState stream;
    std::shared_ptr<sortformer::DiarStreamScratch> diar_scratch;  // multi-speaker runs
};

// The fixed capability settings of the family.
void apply_family_invariants(ParakeetModel & m);

// Folds every block's batch norm into a scale and shift: OK or OUT_OF_MEMORY.
transcribe_status fuse_batch_norm(ParakeetModel & m);

// Widens F16 pointwise-convolution weights to F32 when the CPU is the primary.
transcribe_status promote_conv_pw_to_f32_on_cpu(ParakeetModel & m);

// Packs the encoder's Q8_0 and F16 matrix-product weights for the int8 and bf16 products.
transcribe_status pack_encoder_products(ParakeetModel & m);

// Slot `load` of the operation table.
transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);

}  // namespace transcribe::parakeet
