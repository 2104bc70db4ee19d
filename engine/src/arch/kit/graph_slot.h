// The batched-step self-attention of a moonshine-style decoder layer, read
// from a block and a cache that name their tensors the way these families
// do (self_q, self_k, self_v, self_out; the cache's self_k, self_v).
#pragma once

#include "blocks/rotary_decoder.h"

namespace transcribe::kit {

// `geometry` with the block's weights and the cache's tensors filled in.
template <class Block, class Cache>
blocks::SlotSelfAttention slot_self_attention(const Block & b, const Cache & cache,
                                              blocks::SlotSelfAttention geometry) {
    geometry.q_w = b.self_q;
    geometry.k_w = b.self_k;
    geometry.v_w = b.self_v;
    geometry.out_w = b.self_out;
    geometry.cache_k = cache.self_k;
    geometry.cache_v = cache.self_v;
    return geometry;
}

}  // namespace transcribe::kit
