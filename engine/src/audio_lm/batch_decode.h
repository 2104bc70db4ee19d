// Greedy decoding of several utterances at once: one cache sequence per
// utterance, one prefill graph over all prompts (padded to the longest), then
// one step graph per token for every utterance still running (the engine's
// batched step loop). Needs flash attention in the decoder; families take
// their serial path without it.
#pragma once

#include <cstdint>
#include <vector>

#include "audio_lm/decoder.h"
#include "audio_lm/family.h"
#include "audio_lm/session.h"
#include "backend/transcribe_backend.h"
#include "blocks/step_loop.h"
#include "transcribe.h"

namespace transcribe::audio_lm {

struct BatchItem {
    bool valid = false;             // false: a padding row, never decoded
    std::vector<int32_t> prompt;    // placeholder ids where the audio rows go
    int32_t audio_at = 0;           // first audio row of the prompt
    int32_t n_audio = 0;
    const float * audio = nullptr;  // n_audio rows of the decoder width
    // The prompt row of each audio row when they are not audio_at ..
    // audio_at + n_audio - 1 (text rows may lie between them). Empty: those rows.
    std::vector<int32_t> audio_rows;
};

struct BatchDecoded {
    std::vector<std::vector<int32_t>> ids;  // per utterance: generated ids, the first included (empty when not valid)
    std::vector<uint8_t> reasons;           // per utterance: causal_lm::StopReason (0 also for invalid ones)
    causal_lm::StepLoopStats loop;
    int32_t n_kv = 0;  // cache positions per utterance
};

// Every utterance gets at most `budget` generated ids; the cache holds the
// smallest power of two (at least 1024, at most n_ctx) of positions that
// covers the longest prompt and the budget, and is kept for the next batch of
// the same count and length. Statuses: 0 (also when no item is valid); 4 for
// a refused graph; 7 for the cache (the family's message), a context or an
// allocation; 8 for a failed computation; 13 when the abort callback stops
// the step loop.
transcribe_status decode_batched(Session & s, const Family & family, const DecoderView & dec, const BackendPlan & plan,
                                 const std::vector<BatchItem> & items, int32_t n_ctx, int32_t budget, int32_t end_id,
                                 BatchDecoded & out);

}  // namespace transcribe::audio_lm
