// The attention of moonshine's decoder steps on the CPU, as one node per
// attention:
// - over the encoder frames, with the cross-attention keys and values kept
//   channel by channel (each channel's values of all frames side by side,
//   written so once per utterance): the scores of sixteen frames come from
//   one vector product per channel, the weighted values from one dot product
//   per channel, and no horizontal sum per frame;
// - over the decoder's own cache, up to the position the step writes (read
//   from the step's position input when the node runs), so a fixed-shape
//   step graph attends to the filled rows only instead of a masked span.
#pragma once

#include <cstdint>
#include <cstring>

#include "ggml.h"

namespace transcribe::moonshine {

// The attention nodes take their scale as the bits of the user pointer.
inline void * scale_as_user(float scale) {
    uint32_t bits = 0;
    std::memcpy(&bits, &scale, sizeof bits);
    return reinterpret_cast<void *>(static_cast<uintptr_t>(bits));
}
inline float scale_of_user(void * user) {
    const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user));
    float scale = 0.0f;
    std::memcpy(&scale, &bits, sizeof scale);
    return scale;
}

// q [hd, H, n] (F32, hd contiguous); keys and values F32 [T, d] views with
// d = hd * H (channel c's T values contiguous). Returns [d, n]: per query row
// and head, softmax(scale * q·k) · v over the T frames.
ggml_tensor * cross_attention_by_channel(ggml_context * ctx, ggml_tensor * q, ggml_tensor * keys, ggml_tensor * values,
                                         float scale);

// Writes src [d, T] (F32, contiguous) into dst, a F32 [T, d] view (rows of T
// frames at any stride): dst[c][t] = src[t][c], tile by tile. Returns dst's
// new content (a view of it) for the graph to expand.
ggml_tensor * store_by_channel(ggml_context * ctx, ggml_tensor * dst, ggml_tensor * src);

// q [hd, H, 1] (F32); keys and values F32 [d, capacity] views (a row of d per
// position); pos I32 [1]: attends to rows 0..pos (at most capacity). Returns [d, 1].
ggml_tensor * self_attention_upto(ggml_context * ctx, ggml_tensor * q, ggml_tensor * keys, ggml_tensor * values,
                                  ggml_tensor * pos, float scale);

}  // namespace transcribe::moonshine
