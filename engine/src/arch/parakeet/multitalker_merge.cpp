// The pass inputs of one target speaker and the merge of the per-speaker
// transcripts.
#include <algorithm>
#include <bit>

#include "arch/parakeet/multitalker.h"
#include "ggml-backend.h"

namespace transcribe::parakeet {

// Turns one target speaker's activity into the inputs of a one-shot pass, and folds the finished
// transcripts into the session. Masked mode rewrites the features themselves, while kernel mode
// uploads a list of kept frames and two masks gathered at those same frames. A kernel pass sees a
// shortened time line, so its times must be mapped back to the input's before the merge, which
// orders the segments of different speakers by start time.
const float kLogZero = std::bit_cast<float>(0xC1851581u);

void mask_features_for_pass(const MultitalkerPass & pass, std::vector<float> & features, int32_t n_mels,
                            int32_t n_frames, int32_t subsampling_factor) {
    // Features hold one row of n_frames values per mel band. With a factor of 8, mel frame 17
    // falls in diarizer frame 2; frames past the end of the mask count as inactive.
    const int32_t sub = subsampling_factor > 0 ? subsampling_factor : 8;
    const size_t n_mask = pass.spk_mask.size();
    for (int32_t h = 0; h < n_frames; ++h) {
        const size_t k = static_cast<size_t>(h / sub);
        const bool active = k < n_mask && pass.spk_mask[k] > pass.threshold;
        for (int32_t r = 0; r < n_mels; ++r) {
            float & v = features[static_cast<size_t>(r) * n_frames + h];
            // The zero test comes first, so an inactive frame ends up with the fill value where it
            // held 0 and with 0 elsewhere. Testing activity first would lose that difference.
            if (v == 0.0f) {
                v = pass.fill;
            } else if (!active) {
                v = 0.0f;
            }
        }
    }
}

std::vector<int32_t> kept_encoder_frames(const MultitalkerPass & pass, const ParakeetHParams & hp, int32_t n) {
    const bool causal = hp.att_context_style == ATT_CHUNKED_LIMITED;
    const int32_t b = causal ? 0 : 1, c = causal ? 1 : 0;
    // Three halvings lead to the index of the last encoder frame, inclusive: 100 mel frames give
    // 49, 24, 12, or 51, 26, 13 in the causal style.
    const int32_t b1 = (n - b) / 2 + c, b2 = b1 / 2 + c, last = b2 / 2;
    std::vector<int32_t> kept;
    kept.reserve(pass.keep.size());
    for (int32_t f : pass.keep) {
        if (f >= 0 && f <= last) kept.push_back(f);
    }
    return kept;
}

std::vector<float> pass_mask_values(const std::vector<float> & mask, int32_t n_frames, float preset,
                                    const std::vector<int32_t> & kept) {
    // The preset covers the frames before the mask begins: 5 frames, preset 1 and mask {a, b, c}
    // give {1, 1, a, b, c}, and gathering at {1, 4} gives {1, c}. A mask longer than n_frames
    // loses its oldest values.
    std::vector<float> v(static_cast<size_t>(std::max(n_frames, 0)), preset);
    const size_t n = v.size(), q = mask.size();
    if (q <= n) {
        std::copy(mask.begin(), mask.end(), v.begin() + static_cast<std::ptrdiff_t>(n - q));
    } else {
        std::copy(mask.end() - static_cast<std::ptrdiff_t>(n), mask.end(), v.begin());
    }
    if (kept.empty()) return v;
    std::vector<float> g(kept.size(), preset);
    for (size_t j = 0; j < kept.size(); ++j) {
        // An index outside the vector leaves the preset in place, so the result still has one
        // value per kept frame.
        if (kept[j] >= 0 && static_cast<size_t>(kept[j]) < n) g[j] = v[static_cast<size_t>(kept[j])];
    }
    return g;
}

void fill_pass_inputs(const MultitalkerPass & pass, const std::vector<int32_t> & kept, const EncoderBuild & b) {
    // An input no node reads (the background mask of kernels without a
    // background kernel) has no buffer and is left alone.
    if (b.mt_keep_in && b.mt_keep_in->buffer) ggml_backend_tensor_set(b.mt_keep_in, kept.data(), 0, ggml_nbytes(b.mt_keep_in));
    // Without a keep input the graph is not gathered, so the masks stay at full length. The
    // reference extends the life of the temporary the conditional yields.
    const std::vector<int32_t> & at = b.mt_keep_in ? kept : std::vector<int32_t>{};
    if (b.spk_mask_in && b.spk_mask_in->buffer) {
        // Frames the mask does not reach count as the target speaking (1) and, below, as nobody
        // else speaking (0). The tensor's size decides how many bytes are read, so the vector must
        // be at least that long.
        const std::vector<float> v = pass_mask_values(pass.spk_mask, b.n_pre_frames, 1.0f, at);
        ggml_backend_tensor_set(b.spk_mask_in, v.data(), 0, ggml_nbytes(b.spk_mask_in));
    }
    if (b.bg_mask_in && b.bg_mask_in->buffer) {
        const std::vector<float> v = pass_mask_values(pass.bg_mask, b.n_pre_frames, 0.0f, at);
        ggml_backend_tensor_set(b.bg_mask_in, v.data(), 0, ggml_nbytes(b.bg_mask_in));
    }
}

void map_kept_times(SpeakerDecode & d, int32_t Z, const std::vector<int32_t> & keep) {
    if (keep.empty()) return;
    const int64_t last = static_cast<int64_t>(keep.size()) - 1;
    auto index = [&](int64_t t) { return Z > 0 ? std::min(t / Z, last) : 0; };
    // With Z = 80 and keep {0, 1, 10, 11}, a start at 160 ms is index 2, diarizer frame 10, and
    // becomes 800 ms. Indexes past the list are clamped to its last entry.
    auto start = [&](int64_t t) { return int64_t{Z} * keep[static_cast<size_t>(index(std::max<int64_t>(t, 0)))]; };
    auto end = [&](int64_t t) {
        // An end is exclusive, so it is looked up 1 ms earlier: with the same list, 160 ms belongs
        // to index 1 and stays 160 instead of jumping to 880.
        return int64_t{Z} + int64_t{Z} * keep[static_cast<size_t>(index(t < 2 ? 0 : t - 1))];
    };
    for (auto & e : d.tokens) {
        e.t0_ms = start(e.t0_ms);
        e.t1_ms = end(e.t1_ms);
    }
    for (auto & e : d.words) {
        e.t0_ms = start(e.t0_ms);
        e.t1_ms = end(e.t1_ms);
    }
    for (auto & e : d.segments) {
        e.t0_ms = start(e.t0_ms);
        e.t1_ms = end(e.t1_ms);
    }
}

namespace {

void join(std::string & dst, const std::string & text) {
    if (text.empty()) return;
    if (!dst.empty()) dst += ' ';
    dst += text;
}

}  // namespace

void merge_speaker_decodes(transcribe_session & s, const std::vector<SpeakerDecode> & decodes) {
    s.clear_result();
    struct SegRef {
        const SpeakerDecode * d;
        size_t index;
    };
    // References are sorted instead of segments, since each segment needs its own decode's token
    // and word lists when it is copied.
    std::vector<SegRef> refs;
    for (const SpeakerDecode & d : decodes) {
        for (size_t i = 0; i < d.segments.size(); ++i) refs.push_back({&d, i});
    }
    std::stable_sort(refs.begin(), refs.end(), [](const SegRef & a, const SegRef & b) {
        return a.d->segments[a.index].t0_ms < b.d->segments[b.index].t0_ms;
    });
    for (const SegRef & r : refs) {
        const SpeakerDecode & d = *r.d;
        const transcribe_session::SegmentEntry & seg = d.segments[r.index];
        // Taken before anything is appended: these sizes are where this segment's words and tokens
        // will start in the merged lists.
        const int32_t W = static_cast<int32_t>(s.words.size()), T = static_cast<int32_t>(s.tokens.size());
        const int32_t index = static_cast<int32_t>(s.segments.size());
        const auto in_range = [](int32_t first, int32_t count, size_t size) {
            return first >= 0 && count >= 0 && static_cast<size_t>(first) + static_cast<size_t>(count) <= size;
        };
        // A segment whose range does not fit its decode's list is still merged with its text and
        // times, but with a count of 0 for that list.
        const bool tokens_ok = in_range(seg.first_token, seg.n_tokens, d.tokens.size());
        const bool words_ok = in_range(seg.first_word, seg.n_words, d.words.size());
        if (tokens_ok) {
            for (int32_t i = 0; i < seg.n_tokens; ++i) {
                transcribe_session::TokenEntry t = d.tokens[static_cast<size_t>(seg.first_token + i)];
                t.segment = index;
                // Rebases the word index from the speaker's list to the merged one: with
                // first_word 4 and W 10, word 5 becomes 11. Negative values mean no word and stay
                // as they are.
                if (t.word >= 0) t.word += W - seg.first_word;
                s.tokens.push_back(std::move(t));
            }
        }
        if (words_ok) {
            for (int32_t i = 0; i < seg.n_words; ++i) {
                transcribe_session::WordEntry w = d.words[static_cast<size_t>(seg.first_word + i)];
                w.segment = index;
                w.first_token += T - seg.first_token;
                s.words.push_back(std::move(w));
            }
        }
        transcribe_session::SegmentEntry out = seg;
        out.first_word = W;
        out.first_token = T;
        out.n_words = words_ok ? seg.n_words : 0;
        out.n_tokens = tokens_ok ? seg.n_tokens : 0;
        out.speaker = d.speaker + 1;
        s.segments.push_back(std::move(out));
        join(s.full_text, seg.text);
        // Raw text belongs to a whole decode, so it is added once, at the place of the speaker's
        // first segment; a decode without segments adds none.
        if (r.index == 0) join(s.raw_text, d.raw_text);
    }
}

}  // namespace transcribe::parakeet
