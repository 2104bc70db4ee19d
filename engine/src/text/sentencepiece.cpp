// SentencePiece vocabularies: text normalisation and greedy piece merging.
//
// Merging always joins the adjacent pair whose piece has the lowest id
// (leftmost on equal ids). A queue with lazily dropped stale pairs gives the
// same result as rescanning every pair after each merge, in n log n.
#include <queue>
#include <string_view>

#include "text/tokenizer.h"

namespace transcribe {

namespace {

constexpr std::string_view k_word_mark = "\xE2\x96\x81";  // U+2581

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Byte length of the character at pos: its lead byte and every continuation
// byte after it. Malformed bytes stay together the same way.
size_t char_len(std::string_view s, size_t pos) {
    size_t end = pos + 1;
    while (end < s.size() && is_continuation(static_cast<uint8_t>(s[end]))) ++end;
    return end - pos;
}

// Replacement of one multi-byte character, or empty to keep it.
std::string_view replacement(std::string_view ch) {
    static constexpr std::string_view ligatures[] = {"ff", "fi", "fl", "ffi", "ffl"};
    if (ch == "\xC2\xA0" || ch == "\xE3\x80\x80") return " ";  // U+00A0, U+3000
    if (ch == "\xE2\x80\xA6") return "...";                     // U+2026
    if (ch.size() == 3 && static_cast<uint8_t>(ch[0]) == 0xEF) {
        const uint32_t cpt = ((ch[0] & 0x0Fu) << 12) | ((ch[1] & 0x3Fu) << 6) | (ch[2] & 0x3Fu);
        if (cpt >= 0xFF01 && cpt <= 0xFF5E) {
            static constexpr std::string_view ascii =
                "!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";
            static_assert(ascii.size() == 0xFF5E - 0xFF01 + 1);
            return ascii.substr(cpt - 0xFF01, 1);
        }
        if (cpt >= 0xFB00 && cpt <= 0xFB04) return ligatures[cpt - 0xFB00];
    }
    return {};
}

struct Symbol {
    size_t start;  // into the symbol buffer
    size_t n;      // 0 once merged away
    int32_t prev;
    int32_t next;
};

struct Candidate {
    int32_t id;
    int32_t left;
    int32_t right;
    size_t size;
};

// Lowest id on top, then the leftmost pair.
struct CandidateGreater {
    bool operator()(const Candidate & a, const Candidate & b) const {
        return a.id > b.id || (a.id == b.id && a.left > b.left);
    }
};

}  // namespace

std::string sentencepiece_normalize(const std::string & text, bool collapse_spaces) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const auto b = static_cast<uint8_t>(text[pos]);
        if (b < 0x80) {
            out.push_back(b == '\t' || b == '\n' || b == '\r' ? ' ' : static_cast<char>(b));
            ++pos;
            continue;
        }
        const size_t len = char_len(text, pos);
        const std::string_view ch(text.data() + pos, len);
        const std::string_view rep = replacement(ch);
        out.append(rep.empty() ? ch : rep);
        pos += len;
    }
    if (!collapse_spaces) return out;
    std::string collapsed;
    collapsed.reserve(out.size());
    for (char c : out) {
        if (c == ' ' && (collapsed.empty() || collapsed.back() == ' ')) continue;
        collapsed.push_back(c);
    }
    if (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
    return collapsed;
}

transcribe_status Tokenizer::encode_sentencepiece_bpe(const std::string & text, std::vector<int32_t> & out,
                                                      int32_t lo, int32_t hi, bool collapse_spaces) const {
    out.clear();
    if (model != "unigram" && model != "bpe") return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
    const auto n_tokens = static_cast<int64_t>(tokens.size());
    const int64_t first = lo < 0 ? 0 : lo;
    const int64_t last = hi < 0 ? n_tokens : std::min<int64_t>(hi, n_tokens);

    const std::string normalized = sentencepiece_normalize(text, collapse_spaces);
    if (normalized.empty()) return TRANSCRIBE_STATUS_OK;

    // Pieces allowed in the id range; unknown-type pieces and "<unk>" give
    // the local unknown id, control pieces are never produced.
    std::unordered_map<std::string_view, int32_t> allowed;
    int32_t unk = -1;
    for (int64_t id = first; id < last; ++id) {
        const std::string & piece = tokens[static_cast<size_t>(id)];
        const int32_t type =
            static_cast<size_t>(id) < token_types.size() ? token_types[static_cast<size_t>(id)] : 1;
        if (type == TOKEN_TYPE_UNKNOWN || piece == "<unk>") {
            if (unk < 0) unk = static_cast<int32_t>(id);
            continue;
        }
        if (type == TOKEN_TYPE_CONTROL || piece.empty()) continue;
        allowed.emplace(piece, static_cast<int32_t>(id));
    }
    if (unk < 0) unk = unknown_id;
    if (unk < 0) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

    // The symbols side by side in one buffer: the word mark, then each
    // character with spaces as word marks. Merging only extends a symbol.
    std::string buf(k_word_mark);
    std::vector<Symbol> symbols;
    symbols.reserve(normalized.size() + 1);
    symbols.push_back({0, k_word_mark.size(), -1, -1});
    for (size_t pos = 0; pos < normalized.size();) {
        const size_t len = char_len(normalized, pos);
        const size_t start = buf.size();
        if (normalized[pos] == ' ') {
            buf.append(k_word_mark);
        } else {
            buf.append(normalized, pos, len);
        }
        const auto index = static_cast<int32_t>(symbols.size());
        symbols.back().next = index;
        symbols.push_back({start, buf.size() - start, index - 1, -1});
        pos += len;
    }
    const std::string_view all(buf);

    std::priority_queue<Candidate, std::vector<Candidate>, CandidateGreater> queue;
    auto offer = [&](int32_t left, int32_t right) {
        if (left < 0 || right < 0) return;
        const Symbol & l = symbols[static_cast<size_t>(left)];
        const Symbol & r = symbols[static_cast<size_t>(right)];
        const size_t size = l.n + r.n;
        const auto it = allowed.find(all.substr(l.start, size));
        if (it != allowed.end()) queue.push({it->second, left, right, size});
    };
    for (size_t i = 1; i < symbols.size(); ++i) offer(static_cast<int32_t>(i - 1), static_cast<int32_t>(i));
    while (!queue.empty()) {
        const Candidate c = queue.top();
        queue.pop();
        Symbol & l = symbols[static_cast<size_t>(c.left)];
        Symbol & r = symbols[static_cast<size_t>(c.right)];
        // A symbol only grows, so an unchanged adjacent pair has the same size.
        if (l.n == 0 || r.n == 0 || l.next != c.right || l.n + r.n != c.size) continue;
        l.n = c.size;
        r.n = 0;
        l.next = r.next;
        if (l.next >= 0) symbols[static_cast<size_t>(l.next)].prev = c.left;
        offer(l.prev, c.left);
        offer(c.left, l.next);
    }

    for (int32_t i = 0; i >= 0; i = symbols[static_cast<size_t>(i)].next) {
        const Symbol & s = symbols[static_cast<size_t>(i)];
        const auto it = allowed.find(all.substr(s.start, s.n));
        const int32_t id = it == allowed.end() ? unk : it->second;
        if (id == unk && !out.empty() && out.back() == unk) continue;
        out.push_back(id);
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe
