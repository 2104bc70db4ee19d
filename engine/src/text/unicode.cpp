// UTF-8 coding, category flags and the byte map.
#include "text/unicode.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <unordered_map>

#include "text/transcribe_unicode_data.h"

namespace transcribe::unicode {

namespace {

constexpr uint32_t k_bmp_size = 0x10000;

// Flags of the Basic Multilingual Plane in one array; other planes are looked
// up in the range table.
struct FlagsTable {
    // Indexed directly by code point, 128 KiB in all, which spares the common characters a binary
    // search.
    std::vector<uint16_t> bmp;

    FlagsTable() : bmp(k_bmp_size, 0) {
        // Each run ends where the next begins, so the loop stops before the closing entry, which
        // has no successor.
        for (size_t i = 0; i + 1 < k_range_flags_count; ++i) {
            const uint32_t start = k_range_flags[i].start;
            if (start >= k_bmp_size) break;
            // A run may cross U+FFFF; its end is cut there to stay inside the array.
            const uint32_t end = std::min<uint32_t>(k_range_flags[i + 1].start, k_bmp_size);
            std::fill(bmp.begin() + start, bmp.begin() + end, k_range_flags[i].flags);
        }
        // Must follow the fill, which overwrites whole ranges and would erase the added bit.
        for (uint32_t cpt : k_whitespace) {
            if (cpt < k_bmp_size) bmp[cpt] |= FLAG_WHITESPACE;
        }
    }
};

const FlagsTable & flags_table() {
    // Built on the first call, and by one thread only, as the language guarantees for local
    // statics. Waiting until then also avoids depending on the initialisation order of the
    // whitespace set, which lives in another source file.
    static const FlagsTable table;
    return table;
}

// The byte-to-unicode table of byte-level BPE: printable Latin-1 bytes stand for
// themselves, the other 68 bytes take U+0100 onwards in increasing order.
struct ByteMap {
    std::array<std::string, 256> text;
    // Inverse of text, keyed by code point; it is one-to-one because the substitutes start above
    // the Latin-1 range.
    std::unordered_map<uint32_t, uint8_t> back;

    ByteMap() {
        uint32_t next = 0x100;
        for (uint32_t b = 0; b < 256; ++b) {
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
            // Bytes 0 to 32 take U+0100 to U+0120, so a space becomes U+0120; 127 to 160 take
            // U+0121 to U+0142, and 173 takes U+0143.
            const uint32_t cpt = printable ? b : next++;
            text[b] = cpt_to_utf8(cpt);
            back.emplace(cpt, static_cast<uint8_t>(b));
        }
    }
};

const ByteMap & byte_map() {
    static const ByteMap map;
    return map;
}

[[noreturn]] void malformed(size_t length) {
    switch (length) {
        case 2: throw std::invalid_argument("transcribe::unicode: malformed UTF-8 (2-byte)");
        case 3: throw std::invalid_argument("transcribe::unicode: malformed UTF-8 (3-byte)");
        default: throw std::invalid_argument("transcribe::unicode: malformed UTF-8 (4-byte)");
    }
}

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

size_t len_utf8(uint8_t byte) {
    // Indexed by the high four bits: 0xE2 gives entry 14, a length of 3. The bytes that follow are
    // not looked at, so callers must clamp the result to what is left.
    static constexpr uint8_t lengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return lengths[byte >> 4];
}

std::string cpt_to_utf8(uint32_t cpt) {
    std::string out;
    if (cpt <= 0x7F) {
        out.push_back(static_cast<char>(cpt));
    } else if (cpt <= 0x7FF) {
        out.push_back(static_cast<char>(0xC0 | (cpt >> 6)));
        out.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else if (cpt <= 0xFFFF) {
        // U+20AC, for example, becomes E2 82 AC: the top 4 bits, then two groups of 6.
        out.push_back(static_cast<char>(0xE0 | (cpt >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cpt >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else if (cpt <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (cpt >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cpt >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cpt >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else {
        throw std::invalid_argument("transcribe::unicode: codepoint out of range");
    }
    return out;
}

// The offset moves only after a complete character has been decoded, so it is unchanged when this
// throws.
uint32_t cpt_from_utf8(const std::string & text, size_t & offset) {
    if (offset >= text.size()) {
        throw std::invalid_argument("transcribe::unicode: offset past the end of the text");
    }
    const auto * s = reinterpret_cast<const uint8_t *>(text.data());
    const uint8_t lead = s[offset];
    size_t length;
    uint32_t cpt;
    if (lead < 0x80) {
        ++offset;
        return lead;
    } else if (lead < 0xC0) {
        throw std::invalid_argument("transcribe::unicode: malformed UTF-8 lead byte");
    } else if (lead < 0xE0) {
        length = 2;
        cpt = lead & 0x1F;
    } else if (lead < 0xF0) {
        length = 3;
        cpt = lead & 0x0F;
    } else if (lead < 0xF8) {
        length = 4;
        cpt = lead & 0x07;
    } else {
        throw std::invalid_argument("transcribe::unicode: malformed UTF-8 lead byte");
    }
    // The offset is already known to be below the size, so the subtraction cannot wrap.
    if (text.size() - offset < length) malformed(length);
    for (size_t i = 1; i < length; ++i) {
        const uint8_t b = s[offset + i];
        if (!is_continuation(b)) malformed(length);
        // Each continuation byte adds 6 bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cpt = (cpt << 6) | (b & 0x3F);
    }
    offset += length;
    return cpt;
}

std::vector<uint32_t> cpts_from_utf8(const std::string & text) {
    std::vector<uint32_t> out;
    // A character takes at least one byte, so the byte count is enough room and the vector never
    // grows.
    out.reserve(text.size());
    size_t offset = 0;
    while (offset < text.size()) out.push_back(cpt_from_utf8(text, offset));
    return out;
}

uint16_t flags_from_cpt(uint32_t cpt) {
    const FlagsTable & table = flags_table();
    if (cpt < k_bmp_size) return table.bmp[cpt];
    // The entry with the largest start not above cpt.
    const RangeFlags * end = k_range_flags + k_range_flags_count;
    // Finds the first run starting after the code point; the one before it covers it. Values above
    // U+10FFFF, which a four-byte form can decode to, land on the closing entry and get no flags.
    const RangeFlags * it = std::upper_bound(k_range_flags, end, cpt,
                                             [](uint32_t c, const RangeFlags & r) { return c < r.start; });
    uint16_t flags = (it == k_range_flags) ? 0 : (it - 1)->flags;
    // The range table does not carry this bit, so it is added here just as the table constructor
    // does for the lower plane.
    if (k_whitespace.count(cpt) != 0) flags |= FLAG_WHITESPACE;
    return flags;
}

const std::string & byte_to_unicode(uint8_t byte) { return byte_map().text[byte]; }

int unicode_to_byte(const std::string & text) {
    if (text.empty()) return -1;
    uint32_t cpt;
    try {
        size_t offset = 0;
        cpt = cpt_from_utf8(text, offset);
        // Anything left after the first character means the text is not a single mapped one.
        if (offset != text.size()) return -1;
    } catch (const std::invalid_argument &) {
        return -1;
    }
    const auto & back = byte_map().back;
    const auto it = back.find(cpt);
    return it == back.end() ? -1 : it->second;
}

}  // namespace transcribe::unicode
