// Host-side rules over one logits row: greedy choice and sampling with their
// log-probabilities, the timestamp rules, the compression ratio of the
// temperature fallback, and the raw text with timestamp markers.
#include <zlib.h>

#include <bit>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "arch/whisper/whisper.h"

namespace transcribe::whisper {

namespace {

constexpr float k_neg_inf = -std::numeric_limits<float>::infinity();

// The largest finite value, or negative infinity when there is none.
float max_finite(const float * x, size_t n) {
    float m = k_neg_inf;
    for (size_t i = 0; i < n; ++i) {
        if (std::isfinite(x[i]) && x[i] > m) m = x[i];
    }
    return m;
}

// exp(y) for -708 <= y <= 0 to within about one ulp. It calls no library
// function, so that a loop over it vectorises: rounding by the 1.5 * 2^52
// shift, a degree-13 Taylor polynomial on |r| <= ln 2 / 2 (the next term is
// below 1e-17) and the power of two written into the exponent bits.
inline double exp_nonpositive(double y) {
    constexpr double k_log2e = 1.4426950408889634;
    constexpr double k_ln2_hi = 6.93147180369123816490e-01;
    constexpr double k_ln2_lo = 1.90821492927058770002e-10;
    constexpr double k_shift = 6755399441055744.0;
    const double yc = y < -708.0 ? -708.0 : y;
    const double kd = yc * k_log2e + k_shift;
    const double k = kd - k_shift;
    const double r = (yc - k * k_ln2_hi) - k * k_ln2_lo;
    double p = 1.0 / 6227020800.0;
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    const int64_t ki = static_cast<int64_t>(std::bit_cast<uint64_t>(kd) & ((uint64_t(1) << 52) - 1)) - (int64_t(1) << 51);
    return p * std::bit_cast<double>(static_cast<uint64_t>(ki + 1023) << 52);
}

}  // namespace

// terms[i] = exp((scale * x[i] - shift) / div), the product in single
// precision and the rest in double. The caller shifts by the largest finite
// product, so every term it wants has an exponent in [-708, 0]; the others
// (masked or not finite, and those below the smallest normal double) are 0.
__attribute__((target_clones("avx512f", "avx2", "default"))) void exp_terms(const float * x, size_t n, float scale,
                                                                              double shift, double div,
                                                                              double * terms) {
    for (size_t i = 0; i < n; ++i) {
        const double y = (static_cast<double>(scale * x[i]) - shift) / div;
        const double e = exp_nonpositive(y);
        terms[i] = (y >= -708.0 && y <= 0.0) ? e : 0.0;
    }
}

namespace {

// The sum of the terms in index order.
double ordered_sum(const double * t, size_t n) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += t[i];
    return s;
}

std::vector<double> & local_terms(size_t n) {
    thread_local std::vector<double> terms;
    if (terms.size() < n) terms.resize(n);
    return terms;
}

// The first index of the largest value (NaN never wins over an earlier value).
// The largest value comes from 16 running maxima side by side (a comparison
// with a NaN is false, so a NaN is never taken), then the first index holding
// it: the same index as one running comparison, without its chain through
// the best index at every value.
int32_t first_argmax(const std::vector<float> & x) {
    const size_t n = x.size();
    if (n == 0 || std::isnan(x[0])) return 0;  // a NaN first: nothing beats it
    constexpr size_t kLanes = 16;
    float lane[kLanes];
    std::fill(lane, lane + kLanes, x[0]);
    size_t i = 1;
    for (; i + kLanes <= n; i += kLanes) {
        for (size_t j = 0; j < kLanes; ++j) lane[j] = x[i + j] > lane[j] ? x[i + j] : lane[j];
    }
    float top = x[0];
    for (size_t j = 0; j < kLanes; ++j) top = lane[j] > top ? lane[j] : top;
    for (; i < n; ++i) top = x[i] > top ? x[i] : top;
    for (size_t j = 0; j < n; ++j) {
        if (x[j] == top) return static_cast<int32_t>(j);
    }
    return 0;
}

}  // namespace

int32_t sample_argmax_and_logprob(const std::vector<float> & logits, float & logprob) {
    logprob = k_neg_inf;
    if (logits.empty()) return 0;
    const int32_t id = first_argmax(logits);
    const float m = max_finite(logits.data(), logits.size());
    if (!std::isfinite(m)) return id;
    std::vector<double> & terms = local_terms(logits.size());
    exp_terms(logits.data(), logits.size(), 1.0f, m, 1.0, terms.data());
    const double sum = ordered_sum(terms.data(), logits.size());
    if (sum <= 0.0) return id;
    logprob = logits[static_cast<size_t>(id)] - (m + static_cast<float>(std::log(sum)));
    return id;
}

int32_t sample_from_logits(const std::vector<float> & logits, float temperature, std::mt19937 & gen,
                           std::vector<double> * scratch) {
    if (temperature <= 0.0f) return logits.size() < 2 ? 0 : first_argmax(logits);
    if (logits.empty()) return 0;
    const float m = max_finite(logits.data(), logits.size());
    if (!std::isfinite(m)) return 0;
    std::vector<double> local;
    std::vector<double> & w = scratch ? *scratch : local;
    if (w.size() < logits.size()) w.resize(logits.size());
    exp_terms(logits.data(), logits.size(), 1.0f, m, temperature, w.data());
    const double sum = ordered_sum(w.data(), logits.size());
    if (sum <= 0.0) return first_argmax(logits);
    const uint64_t a = gen();
    const uint64_t b = gen();
    const double u = static_cast<double>(a + (b << 32)) / 18446744073709551616.0;  // 2^64
    const double r = sum * u;
    double run = 0.0;
    for (size_t i = 0; i < logits.size(); ++i) {
        run += w[i];
        if (run > r) return static_cast<int32_t>(i);
    }
    return static_cast<int32_t>(logits.size() - 1);
}

float logprob_of_token_hf(const std::vector<float> & logits, int32_t id, float temperature) {
    if (id < 0 || static_cast<size_t>(id) >= logits.size()) return k_neg_inf;
    const float s = temperature > 0.0f ? temperature : 1.0f;
    float m = k_neg_inf;
    for (float x : logits) {
        const float v = s * x;
        if (std::isfinite(v) && v > m) m = v;
    }
    if (!std::isfinite(m)) return k_neg_inf;
    std::vector<double> & terms = local_terms(logits.size());
    exp_terms(logits.data(), logits.size(), s, m, 1.0, terms.data());
    const double sum = ordered_sum(terms.data(), logits.size());
    if (sum <= 0.0) return k_neg_inf;
    return s * logits[static_cast<size_t>(id)] - (m + static_cast<float>(std::log(sum)));
}

void apply_whisper_timestamp_rules(std::vector<float> & logits, const std::vector<int32_t> & tokens,
                                   bool timestamps, int32_t no_timestamps_id, int32_t ts_begin, int32_t vocab,
                                   int32_t eot, int32_t max_initial_index) {
    if (!timestamps) return;
    const int32_t V = std::min<int32_t>(vocab, static_cast<int32_t>(logits.size()));
    auto mask_range = [&](int32_t from, int32_t to) {
        from = std::max(from, 0);
        to = std::min(to, V);
        for (int32_t i = from; i < to; ++i) logits[static_cast<size_t>(i)] = k_neg_inf;
    };
    auto is_ts = [&](int32_t t) { return t >= ts_begin && t < vocab; };

    // 1. Timestamps are on: the no-timestamps token cannot follow.
    if (no_timestamps_id >= 0 && no_timestamps_id < V) logits[static_cast<size_t>(no_timestamps_id)] = k_neg_inf;

    // 2. Pairs: after a complete pair text must follow; an open pair must be closed.
    const size_t n = tokens.size();
    const bool last_ts = n >= 1 && is_ts(tokens[n - 1]);
    const bool penult_ts = n < 2 || is_ts(tokens[n - 2]);
    if (last_ts) {
        if (penult_ts) {
            mask_range(ts_begin, V);
        } else {
            mask_range(0, std::min(eot, V));
        }
    }

    // 3. Timestamps never decrease, and a closed pair is not followed by the same time.
    for (size_t i = n; i-- > 0;) {
        if (!is_ts(tokens[i])) continue;
        const int32_t k = (last_ts && !penult_ts) ? 0 : 1;
        mask_range(ts_begin, std::min(tokens[i] + k, V));
        break;
    }

    // 4. A window starts with a timestamp, at most the first-timestamp limit.
    if (n == 0) {
        mask_range(0, ts_begin);
        if (max_initial_index >= 0 && ts_begin + max_initial_index + 1 < V) {
            mask_range(ts_begin + max_initial_index + 1, V);
        }
    }

    // 5. When the timestamps together are likelier than any text token, a timestamp follows.
    if (ts_begin > 0) {
        const int32_t lo = std::max(0, std::min(ts_begin, V));
        float m = k_neg_inf;
        for (int32_t i = lo; i < V; ++i) {
            const float x = logits[static_cast<size_t>(i)];
            if (std::isfinite(x) && x > m) m = x;
        }
        float lse = k_neg_inf;
        if (std::isfinite(m)) {
            double sum = 0.0;
            for (int32_t i = lo; i < V; ++i) {
                const float x = logits[static_cast<size_t>(i)];
                if (std::isfinite(x)) sum += std::exp(static_cast<double>(x) - m);
            }
            if (sum > 0.0) lse = m + static_cast<float>(std::log(sum));
        }
        float mx = k_neg_inf;
        for (int32_t i = 0; i < lo; ++i) mx = std::max(mx, logits[static_cast<size_t>(i)]);
        if (lse > mx) mask_range(0, ts_begin);
    }
}

float compute_compression_ratio_hf(const std::vector<int32_t> & ids, int64_t vocab) {
    if (ids.empty()) return 0.0f;
    const int w = vocab >= 2 ? static_cast<int>(std::floor(std::log2(static_cast<double>(vocab)) / 8.0)) + 1 : 1;
    std::vector<unsigned char> raw;
    raw.reserve(ids.size() * static_cast<size_t>(w));
    for (int32_t id : ids) {
        const uint32_t v = static_cast<uint32_t>(id);
        for (int b = 0; b < w; ++b) raw.push_back(b < 4 ? static_cast<unsigned char>((v >> (8 * b)) & 0xFF) : 0);
    }
    uLongf out_len = compressBound(static_cast<uLong>(raw.size()));
    std::vector<unsigned char> out(out_len);
    if (compress2(out.data(), &out_len, raw.data(), static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION) != Z_OK ||
        out_len == 0) {
        return 0.0f;
    }
    return static_cast<float>(raw.size()) / static_cast<float>(out_len);
}

std::string whisper_decode_raw(const Tokenizer & tok, const std::vector<int32_t> & ids, int32_t ts_begin) {
    std::string out;
    std::vector<int32_t> pending;
    auto flush = [&] {
        if (!pending.empty()) out += tok.decode(pending.data(), static_cast<int32_t>(pending.size()));
        pending.clear();
    };
    for (int32_t id : ids) {
        if (id < ts_begin) {
            pending.push_back(id);
            continue;
        }
        flush();
        char mark[32];
        std::snprintf(mark, sizeof mark, "<|%.2f|>", static_cast<double>(id - ts_begin) * 0.02);
        out += mark;
    }
    flush();
    return out;
}

std::mt19937 make_generator(uint32_t seed) {
    if (seed == 0) {
        uint32_t v = 0;
        if (FILE * f = std::fopen("/dev/urandom", "rb")) {
            if (std::fread(&v, sizeof v, 1, f) != 1) v = 0;
            std::fclose(f);
        }
        seed = v;
    }
    return std::mt19937(seed);
}

}  // namespace transcribe::whisper
