// Piece lookups, decoding and the decode-only raw-byte vocabulary.
#include "text/tokenizer.h"

#include <algorithm>

#include "text/unicode.h"

namespace transcribe {

namespace {

// The static local lives until the program ends, so token() can hand out a reference to it for any
// id without a piece.
const std::string & empty_piece() {
    static const std::string empty;
    return empty;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a digit that is_hex accepts, since any other character falls through to the last return;
// decode() calls it only after is_byte_piece has matched.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// "<0xAB>", either case of the digits.
bool is_byte_piece(const std::string & p) {
    return p.size() == 6 && p[0] == '<' && p[1] == '0' && p[2] == 'x' && is_hex(p[3]) && is_hex(p[4]) && p[5] == '>';
}

void rebuild_piece_ids(const std::vector<std::string> & tokens, std::unordered_map<std::string, int32_t> & ids) {
    ids.clear();
    ids.reserve(tokens.size());
    // emplace keeps the entry already there, so a piece that occurs at ids 5 and 9 stays mapped to
    // 5.
    for (size_t i = 0; i < tokens.size(); ++i) ids.emplace(tokens[i], static_cast<int32_t>(i));
}

int install_decode_only_vocab(std::vector<std::string> & tokens, std::unordered_map<std::string, int32_t> & ids,
                              std::vector<std::string> && pieces) {
    // Tested before the move, so a refused list leaves both the tokens and the ids as they were.
    if (pieces.empty()) return 1;
    tokens = std::move(pieces);
    rebuild_piece_ids(tokens, ids);
    return 0;
}

}  // namespace

const std::string & Tokenizer::token(int32_t id) const {
    if (id < 0 || static_cast<size_t>(id) >= tokens.size()) return empty_piece();
    return tokens[static_cast<size_t>(id)];
}

bool Tokenizer::is_control(int32_t id) const {
    return id >= 0 && static_cast<size_t>(id) < token_types.size() &&
           token_types[static_cast<size_t>(id)] == TOKEN_TYPE_CONTROL;
}

bool Tokenizer::is_strippable_special(int32_t id) const {
    // Without this, id -1 would equal an unset unknown_id of -1 and count as special.
    if (id < 0) return false;
    if (static_cast<size_t>(id) < token_types.size()) {
        const int32_t type = token_types[static_cast<size_t>(id)];
        if (type == TOKEN_TYPE_UNKNOWN || type == TOKEN_TYPE_CONTROL) return true;
    }
    // Reached when the id has no type or an ordinary one; token() gives an empty string past the
    // end, which never equals the piece text.
    return id == unknown_id || token(id) == "<unk>";
}

int32_t Tokenizer::find(const std::string & piece) const {
    if (auto it = piece_ids.find(piece); it != piece_ids.end()) return it->second;
    if (auto it = special_ids.find(piece); it != special_ids.end()) return it->second;
    return -1;
}

// A later call with the same piece replaces its id. The token list is not extended, so decode()
// still skips an id beyond it, and find() prefers a vocabulary piece of the same text.
void Tokenizer::add_special_piece(const std::string & piece, int32_t id) { special_ids[piece] = id; }

bool Tokenizer::has_encoder() const {
    return (model == "gpt2" && !merge_ranks.empty()) || (kind == TokenizerKind::RAW_BYTES && !tokens.empty());
}

std::string Tokenizer::decode(const int32_t * ids, int32_t n) const {
    std::string out;
    if (ids == nullptr || n <= 0) return out;
    out.reserve(static_cast<size_t>(n) * (kind == TokenizerKind::SENTENCEPIECE ? 4 : 2));
    for (int32_t i = 0; i < n; ++i) {
        const int32_t id = ids[i];
        if (id < 0 || static_cast<size_t>(id) >= tokens.size()) continue;
        const std::string & piece = tokens[static_cast<size_t>(id)];
        switch (kind) {
            case TokenizerKind::RAW_BYTES:
                out += piece;
                break;
            case TokenizerKind::BYTE_LEVEL:
                for (size_t pos = 0; pos < piece.size();) {
                    // The clamp keeps a character cut off at the end of the piece inside it: a
                    // lead byte announcing 3 with 2 bytes left gives 2.
                    const size_t len =
                        std::min(unicode::len_utf8(static_cast<uint8_t>(piece[pos])), piece.size() - pos);
                    const std::string ch = piece.substr(pos, len);
                    const int byte = unicode::unicode_to_byte(ch);
                    if (byte >= 0) {
                        out.push_back(static_cast<char>(byte));
                    } else {
                        // A character outside the byte map stays as its own text instead of being
                        // lost.
                        out += ch;
                    }
                    pos += len;
                }
                break;
            case TokenizerKind::SENTENCEPIECE:
                if (is_byte_piece(piece)) {
                    // "<0xE2>" gives 14 * 16 + 2 = 226, one raw byte. A multi-byte character can
                    // be spread over several such pieces, so the text may be incomplete UTF-8
                    // until the last of them.
                    out.push_back(static_cast<char>(hex_value(piece[3]) * 16 + hex_value(piece[4])));
                    break;
                }
                for (size_t pos = 0; pos < piece.size(); ++pos) {
                    if (piece.compare(pos, 3, "\xE2\x96\x81") == 0) {
                        out.push_back(' ');
                        // Together with the loop's own increment this passes all three bytes of
                        // the word mark.
                        pos += 2;
                    } else {
                        out.push_back(piece[pos]);
                    }
                }
                break;
        }
    }
    return out;
}

transcribe_status Tokenizer::load_decode_only_raw_bytes(std::vector<std::string> pieces,
                                                        const DecodeOnlySpecials & specials) {
    if (install_decode_only_vocab(tokens, piece_ids, std::move(pieces)) != 0) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    kind = TokenizerKind::RAW_BYTES;
    model.clear();
    pre.clear();
    scores.clear();
    token_types.clear();
    merge_ranks.clear();
    // Special pieces from before are dropped here, so add_special_piece has to come after this
    // call.
    special_ids.clear();
    unknown_id = specials.unknown_id;
    bos_id = specials.bos_id;
    eos_id = specials.eos_id;
    blank_id = specials.blank_id;
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe
