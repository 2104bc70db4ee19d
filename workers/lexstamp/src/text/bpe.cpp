// BPE encoding into the model's subword pieces.
#include <cstdio>

#include "text/text_prep.h"

namespace {

// Symbols link by index, with -1 for no neighbour. A merge never erases an entry, so the indices
// held by queued candidates stay valid.
struct Symbol {
    std::string text;
    int prev;
    int next;
};

struct Candidate {
    int32_t rank;
    int32_t left;
};

// A binary min-heap on the rank alone: equal ranks keep no positional order,
// so which of two equal-ranked pairs merges first follows these exact moves.
class RankHeap {
public:
    bool empty() const { return h_.empty(); }
    void push(Candidate c) {
        h_.push_back(c);
        up(h_.size() - 1);
    }
    // Needs a non-empty heap. The hole sinks all the way to a leaf, then the last element fills it
    // and rises. A standard priority queue could return equal ranks in another order and so change
    // the pieces.
    Candidate pop() {
        const Candidate top = h_.front();
        const Candidate last = h_.back();
        h_.pop_back();
        const size_t len = h_.size();
        if (len == 0) return top;
        size_t hole = 0;
        for (;;) {
            const size_t l = 2 * hole + 1;
            if (l >= len) break;
            size_t c = l;
            // On equal ranks the left child moves up.
            if (l + 1 < len && h_[l + 1].rank < h_[l].rank) c = l + 1;
            h_[hole] = h_[c];
            hole = c;
        }
        h_[hole] = last;
        up(hole);
        return top;
    }

private:
    void up(size_t i) {
        const Candidate v = h_[i];
        while (i > 0) {
            const size_t parent = (i - 1) / 2;
            // Strict comparison: a newcomer stays below a parent of equal rank.
            if (!(h_[parent].rank > v.rank)) break;
            h_[i] = h_[parent];
            i = parent;
        }
        h_[i] = v;
    }
    std::vector<Candidate> h_;
};

}  // namespace

std::vector<int32_t> bpe_encode(const std::string & text, const std::unordered_map<std::string, int32_t> & token_map,
                                const std::unordered_map<std::string, int32_t> & merges) {
    std::vector<int32_t> ids;
    if (text.empty()) return ids;
    std::vector<Symbol> sym;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t len = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (len > text.size() - i) len = text.size() - i;
        const int idx = static_cast<int>(sym.size());
        sym.push_back(Symbol{text.substr(i, len), idx - 1, -1});
        if (idx > 0) sym[idx - 1].next = idx;
        i += len;
    }
    RankHeap heap;
    auto candidate = [&](int i) {
        const int j = sym[i].next;
        if (j < 0) return;
        auto it = merges.find(sym[i].text + " " + sym[j].text);
        if (it != merges.end()) heap.push(Candidate{it->second, i});
    };
    for (int i = 0; i < static_cast<int>(sym.size()); ++i) candidate(i);
    while (!heap.empty()) {
        const Candidate c = heap.pop();
        Symbol & left = sym[c.left];
        // Candidates are not removed when they go stale, but checked here. If "a b" merges first,
        // b loses its links and the queued pair "b c" is skipped.
        if (left.next < 0) continue;
        const int j = left.next;
        auto it = merges.find(left.text + " " + sym[j].text);
        // Either text may have grown since the push; the pair counts only if its present texts
        // still have the queued rank.
        if (it == merges.end() || it->second != c.rank) continue;
        left.text += sym[j].text;
        left.next = sym[j].next;
        if (left.next >= 0) sym[left.next].prev = c.left;
        sym[j].prev = sym[j].next = -1;
        // The merged symbol forms new pairs on both sides, and both must be queued.
        if (left.prev >= 0) candidate(left.prev);
        candidate(c.left);
    }
    // Symbol 0 is never the right half of a merge, so it always heads the remaining chain.
    for (int i = 0; i >= 0; i = sym[i].next) {
        auto it = token_map.find(sym[i].text);
        if (it != token_map.end()) {
            ids.push_back(it->second);
            continue;
        }
        for (unsigned char b : sym[i].text) {
            char piece[8];
            std::snprintf(piece, sizeof piece, "<0x%02X>", b);
            // A byte that has no token either is left out without notice.
            auto bt = token_map.find(piece);
            if (bt != token_map.end()) ids.push_back(bt->second);
        }
    }
    return ids;
}

std::vector<std::string> cohere_v2_pieces_of(const cohere_v2_text_tables & t, const std::string & text) {
    // The leading marker makes the first word look like those after a space; an empty text still
    // encodes this marker.
    std::string input = "\xE2\x96\x81";
    for (char ch : text) {
        if (ch == ' ') {
            input += "\xE2\x96\x81";
        } else {
            input.push_back(ch);
        }
    }
    std::vector<std::string> pieces;
    for (int32_t id : bpe_encode(input, t.token_map, t.merges))
        if (id >= 0 && static_cast<size_t>(id) < t.tokens.size()) pieces.push_back(t.tokens[id]);
    return pieces;
}
