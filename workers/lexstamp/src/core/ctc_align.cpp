/*
 * Aligns a known label sequence, or the characters of a word list, to the frames of a CTC output.
 * Both entry points check their input, turn the logits into log-softmax rows and hand one shared
 * Viterbi template an accessor for emission scores. For L labels it works on 2L + 1 states: odd
 * state s stands for label s / 2 and even states are blanks. The returned state per frame is then
 * read back as frame spans or as word times in seconds. An empty path means no alignment and gives
 * an empty result.
 */
#include "core/ctc_align.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/env_switch.h"
#include "cpus.h"

namespace {

// The Viterbi search over a state sequence with emission scores emit(t, s)
// (s indexes states). Returns the path (state per frame) or empty.
template <typename Real, typename Emit>
std::vector<int> viterbi(int T, int S, const std::vector<int32_t> & labels, Real minus_inf, Real threshold, bool banded,
                         Emit emit) {
    // Valid for s below 2L only: the last state, 2L, would index labels[L], one past the end. The
    // skip test below therefore checks that s is odd before calling this.
    auto label_of = [&](int s) { return labels[s / 2]; };
    std::vector<Real> prev(S, minus_inf), cur(S, minus_inf);
    std::vector<uint8_t> moves(static_cast<size_t>(T) * S, 0);
    // An alignment may open only on the leading blank or on the first label, so every other state
    // starts at minus_inf.
    prev[0] = emit(0, 0);
    if (S > 1) prev[1] = emit(0, 1);
    for (int t = 1; t < T; ++t) {
        // After the swap, cur still holds scores from two frames back. States outside the band or
        // without a reachable predecessor must read as minus_inf.
        std::fill(cur.begin(), cur.end(), minus_inf);
        // A path starts at state 1 at most and climbs at most two states per frame, so nothing
        // above 2t + 1 is reachable: at t = 1 the limit is state 3. The band leaves out only
        // unreachable states and cannot change the path.
        const int last = banded ? std::min(S - 1, 2 * t + 1) : S - 1;
        for (int s = 0; s <= last; ++s) {
            Real best = prev[s];
            uint8_t move = 0;
            if (s >= 1 && prev[s - 1] > best) {
                best = prev[s - 1];
                move = 1;
            }
            // Skipping the blank is allowed only between different labels, because equal
            // neighbours without a blank would merge into one. Labels {5, 5} must pass through
            // states 1, 2, 3 and so need at least three frames.
            if (s >= 2 && (s % 2) == 1 && label_of(s) != label_of(s - 2) && prev[s - 2] > best) {
                best = prev[s - 2];
                move = 2;
            }
            // The test is strict, so it also rejects unreachable states when the caller passes the
            // same value for minus_inf and threshold.
            if (best > threshold) {
                cur[s] = best + emit(t, s);
                moves[static_cast<size_t>(t) * S + s] = move;
            }
        }
        std::swap(prev, cur);
    }
    const int L = static_cast<int>(labels.size());
    int end = 2 * L;
    if (prev[2 * L - 1] > prev[2 * L]) end = 2 * L - 1;
    // Both end states are unreachable when there are too few frames, such as T = 1 with two
    // labels, where state 3 or 4 would be needed but only 0 and 1 are filled.
    if (!(prev[end] > threshold)) return {};
    std::vector<int> path(T);
    path[T - 1] = end;
    // A move is the number of states climbed on entering frame t, so subtracting it gives the
    // state at frame t − 1.
    for (int t = T - 1; t >= 1; --t) path[t - 1] = path[t] - moves[static_cast<size_t>(t) * S + path[t]];
    return path;
}

}  // namespace

std::vector<CtcSpan> ctc_forced_align_labels(const float * logits, int T, int V, const std::vector<int32_t> & labels,
                                             int blank) {
    if (blank < 0 || blank >= V || !logits || T <= 0 || V <= 0 || labels.empty()) return {};
    for (int32_t l : labels)
        if (l < 0 || l >= V || l == blank) return {};
    const int L = static_cast<int>(labels.size());
    const int S = 2 * L + 1;

    // Distinct ids: the blank first, then each new label in order.
    std::vector<int32_t> ids{blank};
    std::unordered_map<int32_t, int> slot{{blank, 0}};
    // Even states keep slot 0, which is the blank because ids starts with it.
    std::vector<int> state_slot(S, 0);
    for (int k = 0; k < L; ++k) {
        auto it = slot.find(labels[k]);
        if (it == slot.end()) {
            it = slot.emplace(labels[k], static_cast<int>(ids.size())).first;
            ids.push_back(labels[k]);
        }
        state_slot[2 * k + 1] = it->second;
    }
    const size_t D = ids.size();
    std::vector<double> em(static_cast<size_t>(T) * D);
    for (int t = 0; t < T; ++t) {
        const float * row = logits + static_cast<size_t>(t) * V;
        // Subtracting the row maximum keeps exp from overflowing; adding it back to the logarithm
        // restores the true normaliser.
        double m = row[0];
        for (int v = 1; v < V; ++v) m = std::max(m, static_cast<double>(row[v]));
        double z = 0.0;
        for (int v = 0; v < V; ++v) z += std::exp(static_cast<double>(row[v]) - m);
        const double lse = std::log(z) + m;
        for (size_t d = 0; d < D; ++d) em[static_cast<size_t>(t) * D + d] = static_cast<double>(row[ids[d]]) - lse;
    }
    const auto path = viterbi<double>(T, S, labels, -1e300, -5e299, false,
                                      [&](int t, int s) { return em[static_cast<size_t>(t) * D + state_slot[s]]; });
    if (path.empty()) return {};

    // Consecutive frames in one odd state extend a span, and a blank closes it. States 0, 1, 1, 2,
    // 3 give spans {1, 3} and {4, 5}.
    std::vector<CtcSpan> spans;
    int current = -1;
    for (int t = 0; t < T; ++t) {
        const int s = path[t];
        if (s % 2 == 0) {
            current = -1;
        } else if (s == current) {
            spans.back().second = t + 1;
        } else {
            spans.emplace_back(t, t + 1);
            current = s;
        }
    }
    if (static_cast<int>(spans.size()) != L) return {};
    return spans;
}

// Rows land at their absolute frame index in out, so calls with disjoint ranges can share one
// buffer without locking. Each id must lie in [0, V).
void ctc_emission_rows(const float * logits, int V, const std::vector<int32_t> & ids, int begin, int end, float * out) {
    const size_t D = ids.size();
    for (int t = begin; t < end; ++t) {
        const float * row = logits + static_cast<size_t>(t) * V;
        float m = row[0];
        for (int v = 1; v < V; ++v) m = std::max(m, row[v]);
        float z = 0.0f;
        for (int v = 0; v < V; ++v) z += std::exp(row[v] - m);
        const float lz = std::log(std::max(z, 1e-30f));
        for (size_t d = 0; d < D; ++d) out[static_cast<size_t>(t) * D + d] = (row[ids[d]] - m) - lz;
    }
}

// T must be positive, since it bounds the divisor used for the chunk size. The calling thread
// computes the first chunk itself.
void ctc_align_worker(const float * logits, int T, int V, const std::vector<int32_t> & ids, float * out) {
    const int n = cpus::default_threads();
    if (n < 2) {
        ctc_emission_rows(logits, V, ids, 0, T, out);
        return;
    }
    const int threads = std::min(n, T);
    // Rounding up can leave fewer chunks than threads: T = 16 with 10 threads gives chunks of 2
    // rows, so 8 chunks and 7 extra threads.
    const int chunk = (T + threads - 1) / threads;
    std::vector<std::thread> pool;
    int k = 1;
    try {
        for (; chunk * k < T; ++k)
            pool.emplace_back(ctc_emission_rows, logits, V, std::cref(ids), chunk * k, std::min(chunk * (k + 1), T), out);
    } catch (const std::system_error &) {
        // No more threads: the rows left are the caller's.
    }
    ctc_emission_rows(logits, V, ids, 0, std::min(chunk, T), out);
    // When a thread fails to start, k still names its chunk, so this loop resumes exactly there.
    // After a full start it does nothing.
    for (; chunk * k < T; ++k) ctc_emission_rows(logits, V, ids, chunk * k, std::min(chunk * (k + 1), T), out);
    // The threads hold references to ids and write into out, so they must all finish before this
    // returns.
    for (auto & th : pool) th.join();
}

std::vector<CtcAlignedWord> ctc_forced_align(const float * logits, int T, int V, const std::vector<std::string> & words,
                                             const std::vector<std::string> & vocabulary, int blank,
                                             float seconds_per_frame) {
    if (!logits || T <= 0 || V <= 0 || blank < 0 || blank >= V || words.empty()) return {};
    if (vocabulary.size() > static_cast<size_t>(V)) return {};
    // The negated comparison also refuses NaN, which would pass a plain test for <= 0.
    if (!(seconds_per_frame > 0.0f) || !std::isfinite(seconds_per_frame)) return {};

    std::unordered_map<std::string, int32_t> id_of;
    // When a text occurs more than once in the vocabulary, the highest id wins.
    for (size_t i = 0; i < vocabulary.size(); ++i) id_of[vocabulary[i]] = static_cast<int32_t>(i);
    int32_t separator = -1;
    if (auto it = id_of.find("|"); it != id_of.end() && it->second != blank) separator = it->second;

    std::vector<int32_t> labels;
    std::vector<std::string> piece_text;
    // Inclusive label range of each word; {-1, -1} marks a word with no usable character, which
    // keeps zero times and no pieces.
    std::vector<std::pair<int, int>> span_of(words.size(), {-1, -1});
    for (size_t w = 0; w < words.size(); ++w) {
        // The separator goes in before first is taken, so it belongs to no word's range. Its empty
        // text keeps piece_text parallel to labels.
        if (w > 0 && separator >= 0) {
            labels.push_back(separator);
            piece_text.emplace_back();
        }
        const std::string & word = words[w];
        const auto * b = reinterpret_cast<const unsigned char *>(word.data());
        const size_t n = word.size();
        const int first = static_cast<int>(labels.size());
        for (size_t i = 0; i < n;) {
            const unsigned char c = b[i];
            size_t len = 1;
            // The lead byte gives the UTF-8 length: 0xC3 starts a two-byte character. Other bytes,
            // stray continuation bytes included, count as one.
            if (c >= 0xC0 && c <= 0xDF) len = 2;
            else if (c >= 0xE0 && c <= 0xEF) len = 3;
            else if (c >= 0xF0 && c <= 0xF7) len = 4;
            if (i + len > n) break;  // a character running past the end is skipped
            const std::string as_written = word.substr(i, len);
            int32_t id = -1;
            if (len == 1) {
                // Only ASCII letters are folded. The lower-case form is tried first, then the
                // original, while the piece keeps the text as written.
                const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
                auto it = id_of.find(std::string(1, lower));
                if (it == id_of.end()) it = id_of.find(as_written);
                if (it != id_of.end()) id = it->second;
            } else if (auto it = id_of.find(as_written); it != id_of.end()) {
                id = it->second;
            }
            if (id >= 0 && id != blank) {
                labels.push_back(id);
                piece_text.push_back(as_written);
            }
            i += len;
        }
        if (static_cast<int>(labels.size()) > first) span_of[w] = {first, static_cast<int>(labels.size()) - 1};
    }
    std::vector<CtcAlignedWord> out;
    if (labels.empty()) {
        for (const auto & w : words) out.push_back(CtcAlignedWord{w, 0.0f, 0.0f, {}});
        return out;
    }
    for (int32_t l : labels)
        if (l >= V) return {};

    const int L = static_cast<int>(labels.size());
    const int S = 2 * L + 1;
    std::vector<int> path;
    if (core_env::equals("BRENVOX_CTC_ALIGN_OPT", "1")) {
        std::vector<int32_t> ids;
        std::unordered_map<int32_t, int> slot;
        std::vector<int> state_slot(S);
        auto slot_of = [&](int32_t id) {
            auto it = slot.find(id);
            if (it == slot.end()) {
                it = slot.emplace(id, static_cast<int>(ids.size())).first;
                ids.push_back(id);
            }
            return it->second;
        };
        // State 0 is a blank, so the blank takes slot 0. The matrix then needs one column per
        // distinct id instead of V.
        for (int s = 0; s < S; ++s) state_slot[s] = slot_of(s % 2 == 0 ? blank : labels[s / 2]);
        std::vector<float> em(static_cast<size_t>(T) * ids.size());
        const bool serial = core_env::equals("BRENVOX_CTC_ALIGN_SERIAL", "1");
        if (!serial && T >= 16) {
            ctc_align_worker(logits, T, V, ids, em.data());
        } else {
            ctc_emission_rows(logits, V, ids, 0, T, em.data());
        }
        const size_t D = ids.size();
        // The serial switch turns off the band as well as the threads.
        path = viterbi<float>(T, S, labels, -1e30f, -1e30f, !serial,
                              [&](int t, int s) { return em[static_cast<size_t>(t) * D + state_slot[s]]; });
    } else {
        std::vector<float> em(static_cast<size_t>(T) * V);
        std::vector<int32_t> all(V);
        for (int v = 0; v < V; ++v) all[v] = v;
        ctc_emission_rows(logits, V, all, 0, T, em.data());
        path = viterbi<float>(T, S, labels, -1e30f, -1e30f, false, [&](int t, int s) {
            return em[static_cast<size_t>(t) * V + (s % 2 == 0 ? blank : labels[s / 2])];
        });
    }
    if (path.empty()) return {};

    // Each label's frames run from its first to one past its last: path 1, 1, 2, 3 gives label 0
    // frames 0 to 2 and label 1 frames 3 to 4.
    std::vector<int> first_frame(L, -1), end_frame(L, -1);
    for (int t = 0; t < T; ++t) {
        if (path[t] % 2 == 0) continue;
        const int k = path[t] / 2;
        if (first_frame[k] < 0) first_frame[k] = t;
        end_frame[k] = t + 1;
    }
    for (size_t w = 0; w < words.size(); ++w) {
        CtcAlignedWord aw{words[w], 0.0f, 0.0f, {}};
        const auto [a, z] = span_of[w];
        if (a >= 0) {
            // The word runs from its earliest label start to its latest label end, so blank frames
            // between its characters count towards the word but towards no piece.
            int lo = -1, hi = -1;
            for (int k = a; k <= z; ++k) {
                if (first_frame[k] < 0) continue;
                if (lo < 0 || first_frame[k] < lo) lo = first_frame[k];
                hi = std::max(hi, end_frame[k]);
                if (!piece_text[k].empty())
                    aw.pieces.push_back(CtcAlignedPiece{piece_text[k], seconds_per_frame * static_cast<float>(first_frame[k]),
                                                        seconds_per_frame * static_cast<float>(end_frame[k])});
            }
            if (lo >= 0) {
                aw.start = seconds_per_frame * static_cast<float>(lo);
                aw.end = seconds_per_frame * static_cast<float>(hi);
            }
        }
        out.push_back(std::move(aw));
    }
    return out;
}
