// The last tensors the audio-language families bind: the shared decoder's
// token embedding, blocks and final norm.
#pragma once

#include <vector>

#include "arch/kit/tensor_lookup.h"
#include "audio_lm/decoder.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe::kit {

// The decoder's blocks (audio_lm::bind_blocks under get's context and tag,
// with these arguments), then its final norm "dec.output_norm.weight" (F32,
// [hidden]) through `get`. The first failing step's status.
inline transcribe_status bind_blocks_and_norm(TensorLookup & get, const audio_lm::DecoderShape & shape, bool qk_norm,
                                              const char * gate_up_mismatch,
                                              std::vector<audio_lm::DecoderBlock> & blocks, ggml_tensor *& output_norm,
                                              const char * layers = "dec.blocks") {
    if (const transcribe_status st =
            audio_lm::bind_blocks(get.ctx, shape, qk_norm, get.tag, gate_up_mismatch, blocks, layers)) {
        return st;
    }
    get(output_norm, "dec.output_norm.weight", {GGML_TYPE_F32}, {shape.hidden});
    return get.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// The token embedding first (audio_lm::bind_token_embd: any type, checked by
// shape only), then bind_blocks_and_norm.
inline transcribe_status bind_embd_blocks_and_norm(TensorLookup & get, const audio_lm::DecoderShape & shape,
                                                   bool qk_norm, const char * gate_up_mismatch,
                                                   ggml_tensor *& token_embd,
                                                   std::vector<audio_lm::DecoderBlock> & blocks,
                                                   ggml_tensor *& output_norm, const char * layers = "dec.blocks") {
    if (const transcribe_status st = audio_lm::bind_token_embd(get.ctx, shape, get.tag, token_embd)) return st;
    return bind_blocks_and_norm(get, shape, qk_norm, gate_up_mismatch, blocks, output_norm, layers);
}

}  // namespace transcribe::kit
