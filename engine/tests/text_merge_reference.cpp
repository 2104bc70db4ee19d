// The queue-based merge loops against the plain rescanning form they stand
// in for: after every merge, look at every adjacent pair again and join the
// best one. Random small vocabularies over a three-letter alphabet make
// overlapping, chained and stale candidates common.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "text_fixtures.h"

namespace {

using namespace text_test;
using transcribe::Tokenizer;
using Symbols = std::vector<std::string>;

// The UTF-8 bytes of U+2581, the mark that stands for a space in SentencePiece pieces. It is three
// bytes long, so the tests handle it as a string, not as a char.
constexpr const char * k_word_mark = "\xE2\x96\x81";

// A fixed generator, so that every run sees the same cases.
struct Lcg {
    // The seed and the whole state: two generators with equal state give equal sequences, so an
    // added or removed draw changes the cases of later rounds.
    uint32_t state;
    // Gives a value from 0 to n - 1. n must not be 0, since it is the divisor.
    uint32_t below(uint32_t n) {
        // Unsigned arithmetic wraps modulo 2^32, which is the modulus the generator relies on.
        state = state * 1664525u + 1013904223u;
        // The low bits of a generator with a power-of-two modulus repeat after short periods, so
        // the lowest eight are dropped before the remainder is taken.
        return (state >> 8) % n;
    }
    // Both length bounds are inclusive, and max_len must not be below min_len or the unsigned
    // difference wraps. A space in the alphabet is drawn like a letter, so words may begin or end
    // with one.
    std::string word(const char * alphabet, uint32_t min_len, uint32_t max_len) {
        const uint32_t n = static_cast<uint32_t>(std::char_traits<char>::length(alphabet));
        std::string w;
        for (uint32_t len = min_len + below(max_len - min_len + 1); len > 0; --len) w += alphabet[below(n)];
        return w;
    }
};

// Joins the pair with the lowest rank (leftmost on equal ranks) until no
// pair has one.
template <class Rank>
Symbols merge_by_rescanning(Symbols symbols, Rank rank) {
    // Each pass joins one pair and shortens the list by one, so the loop ends. With "aa" as the
    // one ranked pair, a a a becomes aa a and then stops.
    while (symbols.size() >= 2) {
        size_t best = 0;
        int32_t best_rank = INT32_MAX;
        for (size_t i = 0; i + 1 < symbols.size(); ++i) {
            const int32_t r = rank(symbols[i], symbols[i + 1]);
            // A negative rank means the pair cannot merge. The strict comparison keeps the first
            // of equal ranks, which gives the leftmost rule.
            if (r >= 0 && r < best_rank) {
                best_rank = r;
                best = i;
            }
        }
        if (best_rank == INT32_MAX) break;
        // The right symbol has to be appended before it is erased; the joined symbol then stays at
        // its place and can pair with both neighbours in the next pass.
        symbols[best] += symbols[best + 1];
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
    return symbols;
}

// Builds a vocabulary and a text per round, works out the expected ids by rescanning with the
// piece id as rank, and compares them with the encoder's ids.
TEST(TextMergeReference, SentencePieceMergingEqualsRescanning) {
    Lcg rng{7};
    for (int round = 0; round < 2000; ++round) {
        SyntheticVocab v;
        v.model = "unigram";
        // The unknown piece takes id 0, so the random pieces start at id 1 and an expected id of 0
        // can only mean unknown.
        v.tokens = {"<unk>"};
        v.types = {transcribe::TOKEN_TYPE_UNKNOWN};
        std::set<std::string> seen(v.tokens.begin(), v.tokens.end());
        for (uint32_t k = 3 + rng.below(25); k > 0; --k) {
            std::string piece;
            for (char c : rng.word("ab ", 1, 4)) piece += c == ' ' ? std::string(k_word_mark) : std::string(1, c);
            // A repeated piece is skipped, so a text has one id and therefore one rank. Tokens and
            // types grow together to keep their indexes aligned.
            if (seen.insert(piece).second) {
                v.tokens.push_back(piece);
                v.types.push_back(1);
            }
        }
        const Tokenizer tok = make_tokenizer(v);
        const std::string text = rng.word("ab ", 1, 14);

        std::unordered_map<std::string, int32_t> ids;
        // Starts at 1 to leave the unknown piece out of the merge candidates.
        for (size_t id = 1; id < tok.tokens.size(); ++id) ids.emplace(tok.tokens[id], static_cast<int32_t>(id));
        // The encoder puts a word mark before the text, so the reference list starts with one too.
        Symbols start = {k_word_mark};
        for (char c : text) start.push_back(c == ' ' ? std::string(k_word_mark) : std::string(1, c));
        // The rank depends on the joined text alone: a + bc and ab + c both get the id of "abc".
        const Symbols merged = merge_by_rescanning(start, [&](const std::string & l, const std::string & r) {
            const auto it = ids.find(l + r);
            return it == ids.end() ? -1 : it->second;
        });
        std::vector<int32_t> want;
        for (const std::string & s : merged) {
            const auto it = ids.find(s);
            const int32_t id = it == ids.end() ? 0 : it->second;
            // A run of neighbouring unknown symbols gives a single 0. If neither a nor b is a
            // piece, "ab" adds one 0, not two.
            if (id == 0 && !want.empty() && want.back() == 0) continue;
            want.push_back(id);
        }

        std::vector<int32_t> got;
        // An upper bound of -1 leaves the id range open. Collapsing is off because the reference
        // list keeps repeated and trailing spaces of the text.
        ASSERT_EQ(tok.encode_sentencepiece_bpe(text, got, 0, -1, false), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(got, want) << "text \"" << text << "\", round " << round;
    }
}

TEST(TextMergeReference, ByteLevelMergingEqualsRescanning) {
    Lcg rng{11};
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::pair<std::string, std::string>> merges;
        std::set<std::pair<std::string, std::string>> seen;
        for (uint32_t k = 1 + rng.below(20); k > 0; --k) {
            // A braced list is evaluated from left to right, so the order of the two draws is
            // fixed. Parts of up to three letters also give merges whose parts no other merge can
            // build.
            std::pair<std::string, std::string> m{rng.word("abc", 1, 3), rng.word("abc", 1, 3)};
            if (seen.insert(m).second) merges.push_back(m);
        }
        const Tokenizer tok = make_tokenizer(byte_level_vocab(merges, "gpt2"));
        const std::string text = rng.word("abc", 1, 14);  // one word: nothing for the pre-tokenizer to split

        Symbols start;
        for (char c : text) start.emplace_back(1, c);
        const Symbols merged = merge_by_rescanning(start, [&](const std::string & l, const std::string & r) {
            // The key holds both halves, so here a + bc and ab + c are different merges with ranks
            // of their own, unlike in the SentencePiece test.
            const auto it = tok.merge_ranks.find(l + transcribe::MERGE_KEY_SEPARATOR + r);
            return it == tok.merge_ranks.end() ? -1 : it->second;
        });
        // A merged text that is no piece of its own falls back to its bytes.
        Symbols want;
        for (const std::string & s : merged) {
            if (tok.piece_ids.count(s) != 0) {
                want.push_back(s);
            } else {
                // The letters a to c are single bytes that the byte map leaves unchanged, so one
                // char is one byte piece.
                for (char c : s) want.emplace_back(1, c);
            }
        }

        std::vector<int32_t> ids;
        ASSERT_EQ(tok.encode(text, ids), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(pieces(tok, ids), want) << "text \"" << text << "\", round " << round;
    }
}

}  // namespace
