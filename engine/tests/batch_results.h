// How the families' tests hold a batch against single runs: one result per
// utterance (its status and text), read through the flat interface after a
// single run or after selecting each result of a batch, so that two lists of
// them compare with == and print readably when they differ.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "transcribe.h"

namespace engine_test {

struct Result {
    transcribe_status status = TRANSCRIBE_STATUS_OK;
    std::string text;
    bool operator==(const Result &) const = default;
};

inline std::ostream & operator<<(std::ostream & os, const Result & r) {
    return os << "{" << r.status << ", \"" << r.text << "\"}";
}

// The status a run gave, with the text the session holds after it.
inline Result result_of(transcribe_session * s, transcribe_status status) { return {status, transcribe_full_text(s)}; }

// Every result of the session's last batch, each read by `read(session,
// status)` once it is selected (a selection that fails is reported; a status
// the selection does not write stays -1, which no status is).
template <class Read>
auto batch_results(transcribe_session * s, Read && read) {
    std::vector<decltype(read(s, transcribe_status{}))> out;
    for (int32_t i = 0; i < transcribe_n_results(s); ++i) {
        transcribe_status status = -1;
        EXPECT_EQ(transcribe_select_result(s, i, &status), TRANSCRIBE_STATUS_OK);
        out.push_back(read(s, status));
    }
    return out;
}

// Pointers to the samples of each utterance and their counts, as a batch
// run takes them.
struct Utterances {
    std::vector<const float *> pcm;
    std::vector<int32_t> counts;
};

inline Utterances utterances(const std::vector<std::vector<float>> & pcm) {
    Utterances u;
    for (const std::vector<float> & p : pcm) {
        u.pcm.push_back(p.data());
        u.counts.push_back(static_cast<int32_t>(p.size()));
    }
    return u;
}

// Runs the utterances `pcm` (`counts` samples each) as one batch with `rp`;
// the call's status goes to `call` when given, and the results come back
// as `read` reads them.
template <class Read>
auto run_batch(transcribe_session * s, const std::vector<const float *> & pcm, const std::vector<int32_t> & counts,
               const transcribe_run_params & rp, transcribe_status * call, Read && read) {
    const transcribe_status st =
        transcribe_run_batch(s, pcm.data(), counts.data(), static_cast<int32_t>(pcm.size()), &rp);
    if (call) *call = st;
    return batch_results(s, read);
}

// The same, each result read as its status and text.
inline std::vector<Result> run_batch(transcribe_session * s, const std::vector<const float *> & pcm,
                                     const std::vector<int32_t> & counts, const transcribe_run_params & rp,
                                     transcribe_status * call = nullptr) {
    return run_batch(s, pcm, counts, rp, call, result_of);
}

// The clips run one by one, then as one batch, on `s` with `rp`: the batch
// gives what the single runs gave, and the call succeeds.
inline void expect_batch_as_single_runs(transcribe_session * s, const std::vector<std::vector<float>> & clips,
                                        const transcribe_run_params & rp) {
    std::vector<Result> single;
    for (const std::vector<float> & c : clips) {
        single.push_back(result_of(s, transcribe_run(s, c.data(), static_cast<int32_t>(c.size()), &rp)));
    }
    const Utterances u = utterances(clips);
    transcribe_status call;
    EXPECT_EQ(run_batch(s, u.pcm, u.counts, rp, &call), single);
    EXPECT_EQ(call, TRANSCRIBE_STATUS_OK);
}

}  // namespace engine_test
