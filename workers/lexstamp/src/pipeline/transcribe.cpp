// The transcription call: prompt, chunk plan, per chunk mel frames, encoder
// and decoding (alone or in lockstep groups), detokenisation and word times,
// and the result record.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cohere_v2.h"
#include "core/env_switch.h"
#include "decoder/greedy.h"
#include "encoder/encoder.h"
#include "model/graph.h"
#include "model/prompt.h"
#include "pipeline/pipeline.h"
#include "text/text_prep.h"

namespace {

constexpr const char * kWho = "cohere_v2";
const std::string kMark = "\xE2\x96\x81";

// The environment is read at the first call and the answer kept, so changing the variable later in
// the process has no effect.
bool bench_on() {
    static const bool on = core_env::present("BRENVOX_COHERE_V2_BENCH");
    return on;
}

// One span of the audio on its way through the stages. The start and end are sample positions in
// the caller's buffer, end excluded; the mel, encoder and token data are owned here, because in a
// group they must all live until the joint decoding is over.
struct Chunk {
    int32_t start = 0, end = 0;
    int mel_frames = 0;
    std::vector<float> mel;
    cohere_v2_encoder_output enc;
    std::vector<int32_t> tokens;
    std::vector<float> logprobs;
    double mel_ms = 0, enc_ms = 0, dec_ms = 0;
};

// The transcript pieces collected over the call.
struct Collected {
    // Holds one entry per chunk with non-empty text, so it can be shorter than the chunk plan,
    // while the tokens and log-probabilities below are kept for chunks without text too.
    std::vector<std::string> texts;
    std::vector<int32_t> tokens;
    std::vector<float> logprobs;
    std::vector<cohere_v2_timed_word> words;
    std::string error;
};

// Copies the terminating zero as well, hence the size plus one. Null means the allocation failed.
char * copy_text(const std::string & s) {
    char * p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Rounds to two decimals: 1.2345 becomes 123.45, then 123, then 1.23.
float hundredths(double seconds) { return static_cast<float>(std::round(seconds * 100.0) / 100.0); }

// Builds the record the caller owns and gives back through cohere_v2_result_free. The zeroed
// allocation matters: pointers not yet filled are null, so a half-built record can go to the same
// release function.
cohere_v2_result * make_result(const char * language, const std::string & text, const Collected & c, bool words) {
    auto * r = static_cast<cohere_v2_result *>(std::calloc(1, sizeof(cohere_v2_result)));
    if (!r) return nullptr;
    r->text = copy_text(text);
    std::snprintf(r->language, sizeof r->language, "%s", language && *language ? language : "auto");
    r->n_tokens = static_cast<int32_t>(c.tokens.size());
    // At least one element is requested, so that an empty transcript is not mistaken for a failed
    // allocation below.
    r->tokens = static_cast<int32_t *>(std::calloc(std::max<size_t>(c.tokens.size(), 1), sizeof(int32_t)));
    r->token_logprobs = static_cast<float *>(std::calloc(std::max<size_t>(c.logprobs.size(), 1), sizeof(float)));
    if (r->tokens) std::copy(c.tokens.begin(), c.tokens.end(), r->tokens);
    if (r->token_logprobs) std::copy(c.logprobs.begin(), c.logprobs.end(), r->token_logprobs);
    if (words) {
        r->words = static_cast<cohere_v2_word *>(std::calloc(std::max<size_t>(c.words.size(), 1), sizeof(cohere_v2_word)));
        if (r->words) {
            // Set only once the array exists, so the count never promises entries that are not
            // there.
            r->n_words = static_cast<int32_t>(c.words.size());
            for (size_t i = 0; i < c.words.size(); ++i) {
                r->words[i].word = copy_text(c.words[i].word);
                r->words[i].start = hundredths(c.words[i].start);
                r->words[i].end = hundredths(c.words[i].end);
            }
        }
        // A timing failure travels inside an otherwise good result: the text and tokens remain
        // valid.
        if (!c.error.empty()) r->error = copy_text(c.error);
    }
    if (!r->text || !r->tokens || !r->token_logprobs || (words && !r->words)) {
        cohere_v2_result_free(r);
        return nullptr;
    }
    return r;
}

}  // namespace

// Walks forward chunk by chunk, each starting where the last ended, so the spans neither overlap
// nor leave gaps. Audio that fits in one chunk, empty audio included, gives a single span.
std::vector<std::pair<int32_t, int32_t>> cohere_v2_chunk_plan(const float * x, int32_t n, const cohere_v2_hparams & hp) {
    std::vector<std::pair<int32_t, int32_t>> plan;
    // The products are formed in 64 bits. At 16000 Hz, 35 s make 560000 samples and a 5 s search
    // window 80000; the lower bound of 1 keeps a zero setting from stalling the walk.
    const int64_t L = std::max<int64_t>(1, static_cast<int64_t>(hp.sample_rate) * hp.max_clip_s);
    const int64_t W = std::max<int64_t>(1, static_cast<int64_t>(hp.sample_rate) * hp.overlap_chunk_s);
    if (n <= L) {
        plan.emplace_back(0, n);
        return plan;
    }
    // The block is a fixed number of samples, which is 100 ms at 16000 Hz and another duration at
    // other rates.
    constexpr int64_t kBlock = 1600;
    for (int64_t s = 0; s < n;) {
        const int64_t e = s + L;
        if (e >= n) {
            plan.emplace_back(static_cast<int32_t>(s), n);
            break;
        }
        // The window never reaches back before the chunk's own start, even if it is set longer
        // than the chunk.
        const int64_t w = std::max(s, e - W);
        const int64_t len = e - w;
        int64_t cut;
        // Too little room for comparing blocks, so the cut goes in the middle of the window.
        if (len <= kBlock) {
            cut = (w + e) / 2;
        } else {
            double quietest = 0;
            cut = w;
            // The first block is read whatever the length, so quietest has a real value before it
            // is compared. From there the offset moves by whole blocks.
            for (int64_t off = 0; off == 0 || off < len - kBlock; off += kBlock) {
                double sum = 0;
                for (int64_t i = 0; i < kBlock; ++i) sum += static_cast<double>(x[w + off + i]) * x[w + off + i];
                const double rms = std::sqrt(sum / kBlock);
                // The strict comparison keeps the earliest of equally quiet blocks, and the cut
                // falls at the start of that block, not in its middle.
                if (off == 0 || rms < quietest) {
                    quietest = rms;
                    cut = w + off;
                }
            }
        }
        // The next chunk must begin at least one sample later. When the window covers the whole
        // chunk the quietest block can start at s itself, and the loop would then never advance.
        const int64_t end = std::max(s + 1, std::min<int64_t>(n, cut));
        plan.emplace_back(static_cast<int32_t>(s), static_cast<int32_t>(end));
        s = end;
    }
    return plan;
}

// Appends piece by piece and trims at the end, since the first piece of a text usually brings a
// leading space from its marker: "▁Hello" and "▁world" become " Hello world" and then "Hello
// world".
std::string cohere_v2_detokenize(const cohere_v2_model & m, const std::vector<int32_t> & ids) {
    std::string text;
    for (int32_t id : ids) {
        if (id < 0 || static_cast<size_t>(id) >= m.text.tokens.size()) continue;
        const std::string & t = m.text.tokens[id];
        // The length test keeps "<|>" as text: its three characters match both the opening and the
        // closing mark, which share the middle one.
        if (t.size() > 3 && t.compare(0, 2, "<|") == 0 && t.compare(t.size() - 2, 2, "|>") == 0) continue;
        if (t == "<unk>" || t == "<pad>") continue;
        if (t.size() == 6 && t.compare(0, 3, "<0x") == 0 && t[5] == '>') {
            // `end` points into `hex`, which must outlive the check below.
            const std::string hex = t.substr(3, 2);
            char * end = nullptr;
            const long b = std::strtol(hex.c_str(), &end, 16);
            // Both digits must have been consumed: "<0x41>" yields the byte 65, an "A", while
            // "<0xZZ>" falls through and is kept as ordinary text. Bytes are appended raw, so a
            // character of several bytes is put together by consecutive tokens.
            if (end && *end == '\0') {
                text.push_back(static_cast<char>(b));
                continue;
            }
        }
        for (size_t i = 0; i < t.size();) {
            if (t.compare(i, kMark.size(), kMark) == 0) {
                text.push_back(' ');
                i += kMark.size();
            } else {
                text.push_back(t[i++]);
            }
        }
    }
    const size_t a = text.find_first_not_of(' ');
    // Nothing but spaces, or nothing at all; substr would throw with this position.
    if (a == std::string::npos) return "";
    return text.substr(a, text.find_last_not_of(' ') - a + 1);
}

extern "C" {

// Works group by group: each chunk of a group is encoded, the group is decoded, then the texts and
// times are collected in audio order. A failure in encoding or decoding ends the call with null
// and drops what was gathered, whereas a failure in word timing is only recorded. Bench counters
// and the thread setting live in the context, so calls on the same context must not overlap.
cohere_v2_result * cohere_v2_transcribe_with_timestamps(cohere_v2_context * ctx, const float * samples, int32_t n_samples,
                                                       const char * language, const char * mode, int32_t want_words) {
    const auto & m = ctx->model;
    const auto & hp = m.hp;
    // 1. Prompt.
    std::vector<int32_t> prompt;
    if (!cohere_v2_fill_prompt(m, language, mode, prompt)) {
        std::fprintf(stderr, "%s: unsupported language '%s' or mode '%s'\n", kWho, language ? language : "", mode ? mode : "");
        return nullptr;
    }
    // Word times need both the caller's request and the context's own setting.
    const bool words = want_words != 0 && ctx->params.timestamps;
    const char * lang = language && *language ? language : "auto";
    // 2-3. Chunk plan and group size.
    const auto plan = cohere_v2_chunk_plan(samples, std::max(n_samples, 0), hp);
    // Lockstep decoding needs a batch of at least 2, more than one chunk, a beam size of at most 1
    // and flash off; otherwise chunks go one at a time.
    const int group = (ctx->beam_size > 1 || ctx->flash || ctx->batch < 2 || plan.size() == 1) ? 1 : ctx->batch;

    Collected all;
    double offset = 0.0;
    for (size_t g0 = 0; g0 < plan.size(); g0 += group) {
        std::vector<Chunk> chunks;
        for (size_t i = g0; i < std::min(plan.size(), g0 + group); ++i) {
            // 5-7. Mel frames and encoder.
            Chunk c;
            c.start = plan[i].first;
            c.end = plan[i].second;
            int64_t t = cohere_v2_now_ns();
            c.mel = cohere_v2_mel_frames(m, samples + c.start, c.end - c.start, c.mel_frames);
            c.mel_ms = cohere_v2_ms_since(t);
            if (c.mel_frames == 0) {
                // Audio too short for one frame fails the call; a sliver of
                // less than one hop that the plan cut off between longer
                // chunks (possible when the search window spans the whole
                // chunk) holds nothing to transcribe and is left out.
                if (plan.size() == 1) return nullptr;
                continue;
            }
            t = cohere_v2_now_ns();
            // What the other programs leave free is read again for every
            // chunk: a long file runs for minutes.
            cohere_v2_use_threads(ctx, cohere_v2_cpu_threads(ctx->params.n_threads));
            // The two flags ask for the outputs the word timing reads, the CTC and word-boundary
            // logits, so a plain transcript does not request them.
            if (!cohere_v2_encode(ctx, c.mel.data(), c.mel_frames, c.enc, words, words)) return nullptr;
            c.enc_ms = cohere_v2_ms_since(t);
            chunks.push_back(std::move(c));
        }
        // 8. Decoding.
        if (chunks.empty()) continue;
        const int64_t t = cohere_v2_now_ns();
        if (chunks.size() == 1) {
            Chunk & c = chunks[0];
            if (!greedy(ctx, c.enc.enc.data(), c.enc.frames, prompt, ctx->params.max_new_tokens, c.tokens, &c.logprobs, nullptr))
                return nullptr;
        } else {
            // These pointers borrow the chunks' own buffers, so the list of chunks must not change
            // until decoding returns.
            std::vector<const float *> encs;
            std::vector<int> lengths;
            for (const auto & c : chunks) {
                encs.push_back(c.enc.enc.data());
                lengths.push_back(c.enc.frames);
            }
            std::vector<std::vector<int32_t>> toks;
            std::vector<std::vector<float>> lps;
            if (!cohere_v2_decode_group(ctx, encs, lengths, prompt, ctx->params.max_new_tokens, toks, lps)) return nullptr;
            // Results come back in the order the encoder outputs were handed over, which ties them
            // to their chunks by index.
            for (size_t i = 0; i < chunks.size(); ++i) {
                chunks[i].tokens = std::move(toks[i]);
                chunks[i].logprobs = std::move(lps[i]);
            }
        }
        // A group is timed as a whole and shared out evenly: 800 ms for 4 chunks shows as 200 ms
        // each.
        const double dec_ms = cohere_v2_ms_since(t) / static_cast<double>(chunks.size());
        // 9-13. Text, chunk line, words, bench lines.
        for (auto & c : chunks) {
            c.dec_ms = dec_ms;
            const int64_t t_words = cohere_v2_now_ns();
            const std::string text = cohere_v2_detokenize(m, c.tokens);
            if (ctx->params.verbosity > 1)
                std::fprintf(stderr, "%s: chunk %.2f-%.2f s, %d frames, %zu tokens: %s\n", kWho,
                             static_cast<double>(c.start) / hp.sample_rate, static_cast<double>(c.end) / hp.sample_rate,
                             c.mel_frames, c.tokens.size(), text.c_str());
            // Empty texts are left out, so the joining below does not produce doubled spaces.
            if (!text.empty()) all.texts.push_back(text);
            if (words && !text.empty()) {
                std::vector<cohere_v2_timed_word> timed;
                std::string error;
                if (cohere_v2_time_words(m, ctx->params.timing_method, text, lang, c.mel_frames, c.enc.frames, c.enc.ctc,
                                         c.enc.ctc_classes, c.enc.wb, timed, error)) {
                    // Word times count from the chunk start; the offset moves them to the time
                    // line of the whole recording.
                    for (auto & w : timed) all.words.push_back({w.word, w.start + offset, w.end + offset});
                } else {
                    // Messages of several chunks are joined with a space, and the remaining chunks
                    // are still processed.
                    if (!all.error.empty()) all.error += " ";
                    all.error += error;
                }
            }
            if (bench_on()) {
                const double per_token = c.tokens.empty() ? 0.0 : c.dec_ms / static_cast<double>(c.tokens.size() + 1);
                std::fprintf(stderr, "%s: bench %.2f s audio: mel %.0f ms, encoder %.0f ms, decode %.0f ms (%zu tokens, %.1f ms/token), timestamps %.0f ms\n",
                             kWho, static_cast<double>(c.end - c.start) / hp.sample_rate, c.mel_ms, c.enc_ms, c.dec_ms,
                             c.tokens.size(), per_token, cohere_v2_ms_since(t_words));
                if (ctx->n_steps > 0) {
                    const double n = ctx->n_steps;
                    std::fprintf(stderr, "%s: bench decoder steps %d (uncached path): build %.2f, sched alloc %.2f, set inputs %.2f, compute %.2f, logits read %.2f ms/step\n",
                                 kWho, ctx->n_steps, ctx->t_build / n, ctx->t_alloc / n, ctx->t_inputs / n, ctx->t_compute / n,
                                 ctx->t_read / n);
                    // The counters add up in the context during decoding, so they are cleared once
                    // printed to keep the next line from counting them again. Within a group they
                    // are printed with its first chunk.
                    ctx->n_steps = 0;
                    ctx->t_build = ctx->t_alloc = ctx->t_inputs = ctx->t_compute = ctx->t_read = 0;
                }
                if (ctx->kstep_blocks > 0) {
                    std::fprintf(stderr, "%s: bench kstep K=%d: %d blocks, %d steps from blocks\n", kWho, ctx->kstep,
                                 ctx->kstep_blocks, ctx->kstep_steps_from_blocks);
                    ctx->kstep_blocks = ctx->kstep_steps_from_blocks = 0;
                }
            }
            all.tokens.insert(all.tokens.end(), c.tokens.begin(), c.tokens.end());
            all.logprobs.insert(all.logprobs.end(), c.logprobs.begin(), c.logprobs.end());
            // Must follow the word timing, which needs the offset of this chunk's start. It
            // advances by the mel frames processed: 3000 frames with a hop of 160 at 16000 Hz add
            // 30 s.
            offset += static_cast<double>(c.mel_frames) * hp.hop_length / hp.sample_rate;
        }
    }
    // 14. The transcript.
    std::string joined;
    // This version without separators serves just to decide how to join: the texts run together
    // when the language is written character by character, otherwise a space goes between them.
    for (const auto & t : all.texts) joined += t;
    const bool char_level = cohere_v2_is_char_level(lang, joined);
    std::string text;
    for (size_t i = 0; i < all.texts.size(); ++i) {
        if (i > 0 && !char_level) text += " ";
        text += all.texts[i];
    }
    // Passes the language as the caller gave it; the record turns null or empty into "auto" by
    // itself.
    return make_result(language, text, all, words);
}

// Asks for word times, which still depend on the context's timestamps setting.
cohere_v2_result * cohere_v2_transcribe_ex(cohere_v2_context * ctx, const float * samples, int32_t n_samples,
                                          const char * language, const char * mode) {
    return cohere_v2_transcribe_with_timestamps(ctx, samples, n_samples, language, mode, 1);
}

// The null mode selects the model's default. The text is duplicated before the record is released,
// so the returned string is the caller's to free.
char * cohere_v2_transcribe(cohere_v2_context * ctx, const float * samples, int32_t n_samples, const char * language) {
    cohere_v2_result * r = cohere_v2_transcribe_with_timestamps(ctx, samples, n_samples, language, nullptr, 1);
    if (!r) return nullptr;
    char * text = r->text ? strdup(r->text) : nullptr;
    cohere_v2_result_free(r);
    return text;
}

// Accepts null and partly built records: free ignores null pointers, and the word loop runs only
// if the array exists. The word strings go before the array that holds their pointers.
void cohere_v2_result_free(cohere_v2_result * r) {
    if (!r) return;
    std::free(r->text);
    std::free(r->tokens);
    std::free(r->token_logprobs);
    for (int32_t i = 0; r->words && i < r->n_words; ++i) std::free(r->words[i].word);
    std::free(r->words);
    std::free(r->error);
    std::free(r);
}

}  // extern "C"
