// The stand-alone speaker-activity model: for every output frame, one
// probability per speaker slot. Its keys, tensors and batch-norm folding are
// shared with the diarizer a parakeet file may embed.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "arch/parakeet/sortformer_embedded.h"
#include "arch/sortformer/diar_streaming.h"
#include "backend/transcribe_backend.h"
#include "core/model.h"
#include "frontend/mel_frontend.h"
#include "loader/loader.h"
#include "loader/weights.h"

namespace transcribe::sortformer {

extern const char * const k_default_variant;  // "diar_streaming_sortformer_4spk-v2.1"

struct SortformerModel : transcribe_model {
    ~SortformerModel() override;

    SortformerHParams hp;
    parakeet::ParakeetHParams enc_hp;
    parakeet::ParakeetWeights enc;
    SortformerWeights w;
    ggml_context * meta = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    ggml_context * bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    std::optional<MelFrontend> mel;
    parakeet::EncoderChoices enc_choices;  // fixed once the back ends are known
};

struct SortformerSession : transcribe_diarize_session {
    ~SortformerSession() override;

    int64_t diarize_us = 0;
    std::vector<float> features;  // n_mels x T
    DiarStreamScratch scratch;
};

// Slot `load` of the operation table.
transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);

}  // namespace transcribe::sortformer
