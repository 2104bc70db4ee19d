// Loading a stand-alone speaker-activity model file.

#include "arch/sortformer/sortformer_model.h"
#include "arch/kit/mel_geometry.h"
#include "arch/kit/model_release.h"
#include "arch/kit/try.h"
#include "core/log.h"
#include "loader/file_limits.h"
#include "loader/model_load.h"
#include "gguf.h"

namespace transcribe::sortformer {

extern const ArchOps arch;

// Becomes the model's variant when the file names none.
const char * const k_default_variant = "diar_streaming_sortformer_4spk-v2.1";

namespace {

// The order matters: the hyperparameters shape the tensors, the tensors are bound to m.meta before
// their data is read, and the data needs the back ends. The first step that fails ends the load
// with its status.
transcribe_status load_into(SortformerModel & m, Loader & loader, const transcribe_model_load_params * params) {
    TRANSCRIBE_TRY(read_sortformer_hparams(loader.gguf, m.hp));
    // A stand-alone file streams by its own chunk length (a recogniser that
    // embeds the diarizer streams by its own chunks instead).
    int32_t chunk_frames = 0;
    // The product is formed in 64 bits, so the check sees its true value even where 32 bits would
    // overflow.
    TRANSCRIBE_TRY(checked_size("sortformer", "stream.chunk_len x subsampling_factor",
                                int64_t(m.hp.stream_chunk_len) * m.hp.enc_subsampling_factor, chunk_frames));
    derive_encoder_hparams(m.hp, m.enc_hp);

    const MelConfig mc = diarizer_mel_config(m.hp);
    TRANSCRIBE_TRY(kit::take_framed_mel(m, "sortformer", mc));

    TRANSCRIBE_TRY(model_load::take_meta(loader, "sortformer", m.meta));
    TRANSCRIBE_TRY(parakeet::build_conformer_weights(m.meta, m.enc_hp, nullptr, "sortformer", m.enc));
    TRANSCRIBE_TRY(build_sortformer_weights(m.meta, m.hp, m.w, nullptr));

    TRANSCRIBE_TRY(model_load::init_backends(params, "sortformer", m.plan, m));
    m.enc_choices = parakeet::encoder_choices(m);

    TRANSCRIBE_TRY(load_common::load_weights(loader.path.c_str(), loader.gguf, m.meta, m.plan, params, "sortformer",
                                             m.storage));
    // load_weights above still reads the GGUF context, so it is freed only now; the null keeps
    // later code from reaching freed memory.
    gguf_free(loader.gguf);
    loader.gguf = nullptr;

    if (m.plan.backends.empty()) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    // Folding works on loaded weights and needs a back end, so it follows both. Its context and
    // buffer go to the model.
    const transcribe_status st =
        fuse_conformer_bn_core(m.enc.blocks, m.enc_hp.d_model, m.plan, m.bn_ctx, m.bn_buffer);
    if (st != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sortformer: batch-norm folding failed (%s)", transcribe_status_string(st));
        return st;
    }

    m.roles = TRANSCRIBE_ROLE_DIARIZE;
    m.caps.struct_size = sizeof(transcribe_capabilities);
    m.caps.sample_rate = m.hp.sample_rate;
    m.caps.features |= 0x08;
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// The folded batch-norm tensors have a context and buffer apart from meta, so they are released by
// their own call.
SortformerModel::~SortformerModel() {
    kit::free_tensors(bn_ctx, bn_buffer);
    kit::release_model(*this, meta);
    mel.reset();
}

SortformerSession::~SortformerSession() { scratch.free_ctx(); }

transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out) {
    return model_load::load_model<SortformerModel>(loader, params, out, &arch, k_default_variant, load_into);
}

}  // namespace transcribe::sortformer
