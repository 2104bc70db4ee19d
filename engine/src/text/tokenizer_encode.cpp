// Byte-pair encoding of byte-level and raw-byte vocabularies.
#include <algorithm>
#include <queue>
#include <string_view>

#include "core/log.h"
#include "text/tokenizer.h"
#include "text/unicode.h"

namespace transcribe {

namespace {

// A candidate merge of two adjacent symbols.
struct Bigram {
    // Indexes into the merger's symbol list, left always being the slot that survives the merge.
    int32_t left;
    int32_t right;
    // The joined text as it stood when the pair was offered, kept as a copy so that a later pop
    // can tell whether the symbols have changed since.
    std::string text;
    int32_t rank;
    size_t size;
};

// Lowest rank on top; among equal ranks the leftmost pair.
struct BigramGreater {
    bool operator()(const Bigram & a, const Bigram & b) const {
        // std::priority_queue puts its largest element on top, so the comparison is turned round
        // to bring the smallest rank up first.
        return a.rank > b.rank || (a.rank == b.rank && a.left > b.left);
    }
};

// One unit of a word while merging; a merged-away symbol keeps its slot
// with length 0.
struct Symbol {
    // Points into the word given to merge(), so it is valid only during that call.
    const char * text;
    size_t n;
    // Neighbours as indexes, -1 at either end of the word.
    int32_t prev;
    int32_t next;
};

using BigramQueue = std::priority_queue<Bigram, std::vector<Bigram>, BigramGreater>;

// Splits a word into units, queues every adjacent pair that has a rank, and joins the best pair
// until the queue is empty; what remains is looked up as pieces. The buffers are members so that
// consecutive words reuse them, which makes one merger unfit for use by two threads at once.
class WordMerger {
public:
    explicit WordMerger(const Tokenizer & tok) : tok_(tok) { symbols_.reserve(64); }

    // Merges one word and appends its ids; 4 when a unit is not in the
    // vocabulary (the ids appended before stay).
    transcribe_status merge(const std::string & word, std::vector<int32_t> & out) {
        symbols_.clear();
        queue_ = BigramQueue();
        const bool byte_level = tok_.kind == TokenizerKind::BYTE_LEVEL;
        for (size_t pos = 0; pos < word.size();) {
            // The lead byte only announces a length; the clamp keeps a cut-off character at the
            // end from reaching past the word.
            const size_t len =
                byte_level ? std::min(unicode::len_utf8(static_cast<uint8_t>(word[pos])), word.size() - pos) : 1;
            const auto index = static_cast<int32_t>(symbols_.size());
            symbols_.push_back({word.data() + pos, len, index - 1, pos + len < word.size() ? index + 1 : -1});
            pos += len;
        }
        for (size_t i = 1; i < symbols_.size(); ++i) offer(static_cast<int32_t>(i - 1), static_cast<int32_t>(i));

        while (!queue_.empty()) {
            const Bigram b = queue_.top();
            queue_.pop();
            Symbol & l = symbols_[static_cast<size_t>(b.left)];
            Symbol & r = symbols_[static_cast<size_t>(b.right)];
            // Queued pairs are not removed when a neighbour merges, so each is checked on popping.
            // With units a, b, c, once b and c have joined, the older pair a+b still says 2 bytes
            // while the symbols now hold 3, and it is dropped; had a and b joined first, b+c would
            // fail on b's zero length.
            if (l.n == 0 || r.n == 0 || l.next != b.right || l.n + r.n != b.size ||
                std::string_view(l.text, b.size) != b.text) {
                continue;  // stale
            }
            // Neighbouring symbols are contiguous in the word, so growing the length yields the
            // joined text without copying.
            l.n += r.n;
            r.n = 0;
            l.next = r.next;
            if (l.next >= 0) symbols_[static_cast<size_t>(l.next)].prev = b.left;
            // Only the pairs touching the grown symbol are new; offer() ignores a missing
            // neighbour.
            offer(l.prev, b.left);
            offer(b.left, l.next);
        }

        // Slot 0 is never the right half of a pair, so it is never merged away and always heads
        // the chain.
        for (int32_t i = symbols_.empty() ? -1 : 0; i >= 0; i = symbols_[static_cast<size_t>(i)].next) {
            const Symbol & s = symbols_[static_cast<size_t>(i)];
            if (s.n == 0) continue;
            const std::string piece(s.text, s.n);
            if (auto it = tok_.piece_ids.find(piece); it != tok_.piece_ids.end()) {
                out.push_back(it->second);
                continue;
            }
            // A merge rule can produce text that has no id of its own, since the rules and the
            // pieces are separate tables.
            const transcribe_status st = fall_back(piece, out);
            if (st != TRANSCRIBE_STATUS_OK) return st;
        }
        return TRANSCRIBE_STATUS_OK;
    }

private:
    void offer(int32_t left, int32_t right) {
        if (left < 0 || right < 0) return;
        const Symbol & l = symbols_[static_cast<size_t>(left)];
        const Symbol & r = symbols_[static_cast<size_t>(right)];
        std::string text(l.text, l.n);
        text.append(r.text, r.n);
        int32_t rank;
        // Byte-level ranks belong to the exact split: ab+c and a+bc give the same text but
        // different keys, which the separator keeps apart. Raw-byte vocabularies have no rules, so
        // the joined text must itself be a piece and the lowest id merges first.
        if (tok_.kind == TokenizerKind::BYTE_LEVEL) {
            std::string key(l.text, l.n);
            key.push_back(MERGE_KEY_SEPARATOR);
            key.append(r.text, r.n);
            const auto it = tok_.merge_ranks.find(key);
            if (it == tok_.merge_ranks.end()) return;
            rank = it->second;
        } else {
            const auto it = tok_.piece_ids.find(text);
            if (it == tok_.piece_ids.end()) return;
            rank = it->second;
        }
        // Taken before the text is moved into the queue entry, after which its length is no longer
        // reliable.
        const size_t size = text.size();
        queue_.push({left, right, std::move(text), rank, size});
    }

    // A merged symbol that is not a piece, unit by unit.
    transcribe_status fall_back(const std::string & piece, std::vector<int32_t> & out) const {
        if (tok_.kind == TokenizerKind::RAW_BYTES) {
            for (char c : piece) {
                const auto it = tok_.piece_ids.find(std::string(1, c));
                if (it == tok_.piece_ids.end()) {
                    log_msg(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: byte 0x%02X not in vocab",
                            static_cast<unsigned>(static_cast<uint8_t>(c)));
                    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
                }
                out.push_back(it->second);
            }
            return TRANSCRIBE_STATUS_OK;
        }
        for (size_t pos = 0; pos < piece.size();) {
            const size_t len = std::min(unicode::len_utf8(static_cast<uint8_t>(piece[pos])), piece.size() - pos);
            const std::string unit = piece.substr(pos, len);
            const auto it = tok_.piece_ids.find(unit);
            if (it == tok_.piece_ids.end()) {
                log_msg(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")",
                        unit.c_str());
                return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            }
            out.push_back(it->second);
            pos += len;
        }
        return TRANSCRIBE_STATUS_OK;
    }

    // Held by reference, so the tokenizer must outlive the merger.
    const Tokenizer & tok_;
    std::vector<Symbol> symbols_;
    BigramQueue queue_;
};

}  // namespace

// Picks a pre-tokenizer from the vocabulary kind and the pre name, then merges each word on its
// own, so no piece spans two words. On a failure inside a word, out keeps the ids gathered so far,
// and callers must go by the status.
transcribe_status Tokenizer::encode(const std::string & text, std::vector<int32_t> & out) const {
    out.clear();
    std::vector<std::string> words;
    if (kind == TokenizerKind::RAW_BYTES) {
        // Tested before the empty text, so an unusable vocabulary is reported whatever the input.
        if (tokens.empty()) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (text.empty()) return TRANSCRIBE_STATUS_OK;
        if (!pre.empty() && pre != "gpt2") {
            log_msg(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab",
                    pre.c_str());
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
        words = unicode::pretokenize_gpt2_raw_bytes(text);
    } else {
        // Also turns away SentencePiece vocabularies, which have their own encode function.
        if (model != "gpt2") return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
        if (merge_ranks.empty()) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        if (text.empty()) return TRANSCRIBE_STATUS_OK;
        if (pre == "gpt2") {
            words = unicode::pretokenize_gpt2(text);
        } else if (pre == "granite") {
            words = unicode::pretokenize_granite(text);
        } else if (pre == "tekken") {
            words = unicode::pretokenize_tekken(text);
        } else {
            // An empty name takes the qwen2 split silently; an unknown one takes it with a
            // warning, so encoding goes on.
            if (!pre.empty() && pre != "qwen2") {
                log_msg(TRANSCRIBE_LOG_WARN, "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2",
                        pre.c_str());
            }
            words = unicode::pretokenize_qwen2(text);
        }
    }

    WordMerger merger(*this);
    for (const std::string & word : words) {
        const transcribe_status st = merger.merge(word, out);
        if (st != TRANSCRIBE_STATUS_OK) return st;
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe
