// How the encoder-decoder families' tests run a batch and hold it against
// single runs: the utterances go in as one call (an empty one as a null
// pointer, which the call must refuse for that utterance alone), the result
// sets come back as the session holds them, and whether the batched decode
// ran is read from its timing line ("<family> run_batch: n=", logged at
// debug level when TRANSCRIBE_PERF_DEBUG is set).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "arch_fixture.h"
#include "core/model.h"
#include "engine_test_support.h"
#include "transcribe.h"

namespace engine_test {

struct DecoderBatch {
    transcribe_status status = TRANSCRIBE_STATUS_OK;
    std::vector<transcribe_session::ResultSet> results;
    bool batched = false;  // the batched path's timing line was logged
};

inline DecoderBatch run_decoder_batch(const std::string & family, transcribe_session * s,
                                      const std::vector<std::vector<float>> & items, LogCapture & log,
                                      const transcribe_run_params * params = nullptr) {
    std::vector<const float *> ptrs;
    std::vector<int32_t> counts;
    for (const auto & it : items) {
        ptrs.push_back(it.empty() ? nullptr : it.data());
        counts.push_back(static_cast<int32_t>(it.size()));
    }
    ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
    log.clear();
    DecoderBatch b;
    b.status = transcribe_run_batch(s, ptrs.data(), counts.data(), static_cast<int32_t>(items.size()), params);
    b.results = s->results;
    const std::string timing = family + " run_batch: n=";
    for (const auto & l : log.lines()) {
        if (l.first == TRANSCRIBE_LOG_DEBUG && l.second.rfind(timing, 0) == 0) b.batched = true;
    }
    return b;
}

// Each utterance's result set equals a single run of it (with `params`) on
// a fresh session of `n_ctx` positions; an empty one is refused alone.
inline void expect_decoder_batch_equals_single_runs(transcribe_model * model,
                                                    const std::vector<std::vector<float>> & items,
                                                    const DecoderBatch & b, int32_t n_ctx,
                                                    const transcribe_run_params * params = nullptr) {
    ASSERT_EQ(b.status, TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(b.results.size(), items.size());
    SessionPtr single = session(model, 1, 0, n_ctx);
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        const auto & r = b.results[i];
        if (items[i].empty()) {
            EXPECT_EQ(r.status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
            EXPECT_FALSE(r.has_result);
            continue;
        }
        const Outcome o = run_once(single.get(), items[i], params);
        EXPECT_EQ(r.status, o.status);
        EXPECT_EQ(r.raw_text, o.raw);
        EXPECT_EQ(r.full_text, o.full);
    }
}

}  // namespace engine_test
