// Word timing of one chunk: words and CTC labels from the model's pieces,
// forced alignment, and the word-boundary refinement.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/ctc_align.h"
#include "pipeline/pipeline.h"
#include "text/text_prep.h"
#include "text/unicode14_classes.h"

namespace {

// The three UTF-8 bytes of U+2581, the marker that opens a word in the model's pieces.
const std::string kMark = "\xE2\x96\x81";

// Accepts exactly the form that bpe_encode prints, such as "<0xE3>". The std::stoi calls on the
// two digits rely on this test, because stoi throws when it finds no number.
bool is_byte_piece(const std::string & p) {
    return p.size() == 6 && p.compare(0, 3, "<0x") == 0 && p[5] == '>' && std::isxdigit(static_cast<unsigned char>(p[3])) &&
           std::isxdigit(static_cast<unsigned char>(p[4]));
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::string & s) {
    const auto * b = reinterpret_cast<const unsigned char *>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = b[i];
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // 0xC0 and 0xC1 could only start overlong forms of ASCII, so two-byte leads begin at
            // 0xC2.
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (b[i + k] & 0x3F);
        }
        // The lead byte alone cannot rule these out: E0 80 AF has a legal lead and legal
        // continuations, yet decodes to 0x2F, which belongs in one byte.
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += len;
    }
    return true;
}

std::string replace_marks(const std::string & piece) {
    std::string out;
    for (size_t i = 0; i < piece.size();) {
        if (piece.compare(i, kMark.size(), kMark) == 0) {
            out.push_back(' ');
            i += kMark.size();
        } else {
            out.push_back(piece[i++]);
        }
    }
    return out;
}

// The text of a word's pieces (step 4).
std::string word_text(const std::vector<std::string> & pieces) {
    // Byte pieces collect in pending until an ordinary piece or the end arrives, since one byte
    // proves nothing alone: <0xE3><0x81><0x82> is checked as a whole and becomes one character.
    std::string out, pending;
    auto flush = [&] {
        if (pending.empty()) return;
        if (valid_utf8(pending)) {
            out += pending;
        } else {
            // The run is judged as a whole: one bad byte turns every byte of it into its own
            // U+FFFD, even those that formed valid characters.
            for (size_t i = 0; i < pending.size(); ++i) out += "\xEF\xBF\xBD";
        }
        pending.clear();
    };
    for (const auto & p : pieces) {
        if (is_byte_piece(p)) {
            pending.push_back(static_cast<char>(std::stoi(p.substr(3, 2), nullptr, 16)));
            continue;
        }
        flush();
        out += replace_marks(p);
    }
    flush();
    if (!out.empty() && out[0] == ' ') out.erase(0, 1);
    return out;
}

// The branch keeps the argument of exp at or below zero. For x = -1000 the first form would
// overflow to minus infinity, while the second gives -1000.
double log_sigmoid(double x) { return x >= 0 ? -std::log1p(std::exp(-x)) : x - std::log1p(std::exp(x)); }

}  // namespace

// Dynamic programming over boundaries that alternate start, end, start, end. wb holds M start
// logits, then M end logits; c holds the centre of each boundary. Each boundary may move at most W
// frames, and the order-keeping combination with the highest sum of log-sigmoid scores minus
// distance penalties wins. False means that no such placement exists; an empty c succeeds with
// nothing placed.
bool cohere_v2_place_boundaries(const std::vector<float> & wb, int M, const std::vector<int> & c, int W, float penalty,
                                int min_duration, std::vector<int> & placed) {
    const int K = static_cast<int>(c.size());
    placed.assign(K, 0);
    if (K == 0) return true;
    if (M < 1) return false;
    std::vector<double> A(M + 1), B(M + 1);
    for (int t = 0; t < M; ++t) {
        A[t] = log_sigmoid(wb[t]);
        B[t] = log_sigmoid(wb[M + t]);
    }
    // Position M, the end of the chunk, is a legal boundary but has no logit, so it borrows the
    // score of frame M - 1.
    A[M] = A[M - 1];
    B[M] = B[M - 1];
    // Marks an unreachable position. The tests compare with -5e17 instead of this exact value, far
    // below any real sum of scores.
    constexpr double kNone = -1e18;
    std::vector<int> lo(K), hi(K);
    std::vector<std::vector<double>> S(K);
    std::vector<std::vector<int>> back(K);
    for (int k = 0; k < K; ++k) {
        lo[k] = std::max(0, c[k] - W);
        hi[k] = std::min(c[k] + W, M);
        // A centre may lie past M because encoder frames round up. With M = 101 and a centre of
        // 104, W must be at least 3, or the window is empty and placement fails.
        if (hi[k] < lo[k]) return false;
        const std::vector<double> & L = k % 2 == 0 ? A : B;
        const int n = hi[k] - lo[k] + 1;
        S[k].assign(n, kNone);
        back[k].assign(n, 0);
        // Running maximum of the previous boundary's scores and where it was last reached.
        std::vector<double> best;
        std::vector<int> at;
        if (k > 0) {
            const int np = hi[k - 1] - lo[k - 1] + 1;
            best.resize(np);
            at.resize(np);
            for (int x = 0; x < np; ++x) {
                // On a tie the later position wins. The running maximum makes each lookup below
                // one array read instead of a scan over the previous window.
                if (x == 0 || S[k - 1][x] >= best[x - 1]) {
                    best[x] = S[k - 1][x];
                    at[x] = x;
                } else {
                    best[x] = best[x - 1];
                    at[x] = at[x - 1];
                }
            }
        }
        // An end must follow its own start by min_duration, whereas the next word may start on the
        // very frame where the last one ended.
        const int gap = k % 2 == 1 ? min_duration : 0;
        double top = kNone;
        for (int i = 0; i < n; ++i) {
            const int t = lo[k] + i;
            const double local = L[t] - penalty * std::abs(t - c[k]);
            if (k == 0) {
                S[k][i] = local;
            } else {
                // The latest position still open to the previous boundary. With a previous window
                // of 10 to 15 and a gap of 2, t = 14 allows up to 12, t = 20 up to 15, and t = 11
                // none, so it stays kNone.
                const int u = std::min(hi[k - 1], t - gap);
                if (u >= lo[k - 1]) {
                    const double P = best[u - lo[k - 1]];
                    S[k][i] = P > -5e17 ? local + P : kNone;
                    back[k][i] = at[u - lo[k - 1]];
                }
            }
            top = std::max(top, S[k][i]);
        }
        if (top < -5e17) return false;
    }
    int pick = 0;
    for (int i = 1; i < static_cast<int>(S[K - 1].size()); ++i)
        if (S[K - 1][i] > S[K - 1][pick]) pick = i;
    // pick and the back entries are offsets into a window, not frames; lo[k] turns them into
    // frames.
    for (int k = K - 1; k >= 0; --k) {
        placed[k] = lo[k] + pick;
        if (k > 0) pick = back[k][pick];
    }
    return true;
}

// Groups the pieces of the raw text into words, turns each word into CTC labels, aligns all labels
// in one run and cuts the spans back into words. A word without labels gets no entry in out, so
// out can be shorter than the text. Success with an empty out means that there was nothing to
// align.
bool cohere_v2_time_words(const cohere_v2_model & m, int timing_method, const std::string & text, const char * language,
                          int M, int T_enc, const std::vector<float> & ctc, int V, const std::vector<float> & wb,
                          std::vector<cohere_v2_timed_word> & out, std::string & error) {
    out.clear();
    if (m.ctc_blank < 0) {
        error = "this GGUF has no word timestamp vocabulary (re-convert it)";
        return false;
    }
    const bool char_level = cohere_v2_is_char_level(language, text);

    // Words of pieces.
    // Without spaces every piece is a word, except that the byte pieces of
    // one character stay together: split, each byte would read as U+FFFD
    // and the character would lose its time.
    std::vector<std::vector<std::string>> groups;
    int continuation = 0;  // bytes still missing from the current word's character
    for (const auto & p : cohere_v2_pieces_of(m.text, text)) {
        const int byte = is_byte_piece(p) ? std::stoi(p.substr(3, 2), nullptr, 16) : -1;
        const bool continues = continuation > 0 && byte >= 0x80 && byte <= 0xBF;
        // In text with spaces only a marker opens a word; in character-level text each piece does,
        // unless it continues a character.
        if (groups.empty() || (char_level && !continues) || p.compare(0, kMark.size(), kMark) == 0) groups.emplace_back();
        groups.back().push_back(p);
        if (continues) {
            --continuation;
        } else {
            // A lead byte sets how many bytes must follow: <0xE3> gives 2, the next two
            // continuation bytes count it down to 0, and the piece after them opens a new word. An
            // ordinary piece has byte -1 and resets it to 0.
            continuation = byte >= 0xC2 && byte <= 0xDF ? 1 : byte >= 0xE0 && byte <= 0xEF ? 2 : byte >= 0xF0 && byte <= 0xF4 ? 3 : 0;
        }
    }
    // A combining mark (decomposed text) belongs to the character before it.
    if (char_level) {
        std::vector<std::vector<std::string>> joined;
        for (auto & g : groups) {
            const auto cps = cohere_v2_utf8_codepoints(word_text(g));
            // Two different names meet here: cohere_v2_text::kMark is the class of combining
            // marks, the plain kMark is the word marker string.
            const bool mark = !cps.empty() && cps[0] >= 0x80 && cohere_v2_text::class_of(cps[0]) == cohere_v2_text::kMark;
            if (mark && !joined.empty() && g[0].compare(0, kMark.size(), kMark) != 0) {
                joined.back().insert(joined.back().end(), g.begin(), g.end());
            } else {
                joined.push_back(std::move(g));
            }
        }
        groups.swap(joined);
    }
    // Labels of each word.
    struct Word {
        std::string text;
        std::vector<int32_t> labels;
    };
    std::vector<Word> words;
    std::vector<int32_t> labels;
    for (const auto & pieces : groups) {
        Word w{word_text(pieces), {}};
        const std::string norm = cohere_v2_normalize(m.text, w.text, !char_level);
        if (!norm.empty()) {
            for (const auto & p : cohere_v2_pieces_of(m.text, norm)) {
                std::string key;
                // These are looked up unchanged, since normalisation would strip their angle
                // brackets.
                if (p == "<unk>" || is_byte_piece(p)) {
                    key = p;
                } else {
                    const bool marked = p.compare(0, kMark.size(), kMark) == 0;
                    // Spaces are off here so that a lone "." survives. The digits beside it sit in
                    // other pieces, and in spaced text the call on the whole word has already
                    // dropped periods that are not decimal points.
                    const std::string rest = cohere_v2_normalize(m.text, marked ? p.substr(kMark.size()) : p, false);
                    key = rest.empty() ? "" : (marked ? kMark : "") + rest;
                }
                auto it = m.ctc_lookup.find(key);
                if (it != m.ctc_lookup.end()) w.labels.push_back(it->second);
            }
        }
        labels.insert(labels.end(), w.labels.begin(), w.labels.end());
        words.push_back(std::move(w));
    }
    if (labels.empty()) return true;

    // One CTC frame spans 8 frames of wb, rounded up: M = 101 gives at most 13.
    const int T = std::min(T_enc, (M + 7) / 8);
    const auto spans = ctc_forced_align_labels(ctc.data(), T, V, labels, m.ctc_blank);
    if (spans.empty()) {
        error = "CTC alignment failed (" + std::to_string(T) + " frames for " + std::to_string(labels.size()) + " labels)";
        return false;
    }
    struct Aligned {
        std::string text;
        int start, end;
    };
    std::vector<Aligned> aligned;
    size_t k = 0;
    for (const auto & w : words) {
        // Such a word put nothing into labels, so k must not move. Words with 2, 0 and 3 labels
        // take spans 0-1, none and 2-4.
        if (w.labels.empty()) continue;
        aligned.push_back(Aligned{w.text, spans[k].first, spans[k + w.labels.size() - 1].second});
        k += w.labels.size();
    }
    const double d = static_cast<double>(m.hp.hop_length) / static_cast<double>(m.hp.sample_rate);
    if (timing_method == 1) {
        // The rounded-up last frame can pass the end of the chunk, as 8 * 13 = 104 for M = 101, so
        // the end is held to M.
        for (const auto & a : aligned) out.push_back({a.text, 8.0 * a.start * d, std::min(8.0 * a.end * d, M * d)});
        return true;
    }
    std::vector<int> c;
    for (const auto & a : aligned) {
        c.push_back(8 * a.start);
        c.push_back(8 * a.end);
    }
    std::vector<int> placed;
    // The size is tested first because the placement reads wb up to index 2 * M - 1.
    if (static_cast<int>(wb.size()) < 2 * M ||
        !cohere_v2_place_boundaries(wb, M, c, static_cast<int>(m.hp.wb_window_frames), m.hp.wb_penalty,
                                    static_cast<int>(m.hp.wb_min_duration_frames), placed)) {
        error = "infeasible word boundary placement";
        return false;
    }
    for (size_t i = 0; i < aligned.size(); ++i) out.push_back({aligned[i].text, placed[2 * i] * d, placed[2 * i + 1] * d});
    return true;
}
