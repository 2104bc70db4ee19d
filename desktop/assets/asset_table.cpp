/*
 * Answers page requests out of a compiled-in, read-only table. A request path is cut and decoded
 * by serve, turned into an entry by a single hash probe in find, expanded by unpack and labelled
 * by content_type from its ending. Nothing is cached, so each request decompresses its file again.
 */
#include "assets/asset_table.h"

#include <brotli/decode.h>

#include "assets/hash.h"
#include "platform/url.h"

namespace assets {

std::span<const Asset> all() { return {kAssetTable.entries, kAssetTable.count}; }

std::span<const std::string_view> script_hashes() { return {kAssetTable.script_hashes, kAssetTable.script_hash_count}; }

const Asset * find(std::string_view path) {
    if (kAssetTable.slot_count == 0) return nullptr;
    // The mask replaces a modulo and needs slot_count to be a power of two: with 8 slots a hash of
    // 29 lands in slot 29 & 7 = 5.
    const short i = kAssetTable.slots[path_hash(path, kAssetTable.seed) & (kAssetTable.slot_count - 1)];
    if (i < 0) return nullptr;
    const Asset & a = kAssetTable.entries[static_cast<std::size_t>(i)];
    // An unknown path can hash to another file's slot, so the full path decides.
    return a.path == path ? &a : nullptr;
}

std::optional<std::string> unpack(const Asset & asset) {
    std::string out(asset.size, '\0');
    size_t decoded = asset.size;
    const auto r = BrotliDecoderDecompress(asset.packed_size, asset.packed, &decoded, reinterpret_cast<uint8_t *>(out.data()));
    // A stream that ends early decodes without error but short of asset.size, hence the second
    // test.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) return std::nullopt;
    return out;
}

std::string_view content_type(std::string_view path) {
    struct Kind {
        std::string_view ext, type;
    };
    static constexpr Kind kinds[] = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
        {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".webp", "image/webp"}, {".ico", "image/x-icon"},
        {".icns", "image/icns"}, {".wasm", "application/wasm"}, {".woff2", "font/woff2"},
        {".tflite", "application/octet-stream"}, {".txt", "text/plain; charset=utf-8"},
    };
    for (const auto & k : kinds) {
        if (path.size() >= k.ext.size() && path.substr(path.size() - k.ext.size()) == k.ext) return k.type;
    }
    return "application/octet-stream";
}

namespace {

// Percent-decodes a path; false for a broken escape.
bool decode_path(std::string_view p, std::string & out) {
    out.clear();
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '%') {
            // Both digits must lie inside the text: "/%" has size 2 and i = 1, and 3 >= 2 refuses
            // it.
            if (i + 2 >= p.size()) return false;
            const int a = platform::hex_digit(p[i + 1]), b = platform::hex_digit(p[i + 2]);
            if (a < 0 || b < 0) return false;
            out += static_cast<char>(a * 16 + b);
            i += 2;
        } else {
            out += p[i];
        }
    }
    return true;
}

}  // namespace

Served serve(std::string_view request_path) {
    Served s;
    const auto cut = request_path.find_first_of("?#");
    std::string path;
    if (!decode_path(request_path.substr(0, cut), path)) return s;
    if (path.empty() || path == "/") path = "/index.html";
    // These checks need the decoded text, so that "%2e%2e" and "%00" are refused like their plain
    // forms.
    if (path.front() != '/' || path.find('\0') != std::string::npos || path.find("..") != std::string::npos) return s;
    const Asset * a = find(path);
    if (!a) return s;
    auto bytes = unpack(*a);
    if (!bytes) return s;
    s.status = 200;
    s.content_type = std::string(content_type(path));
    s.body = std::move(*bytes);
    return s;
}

}  // namespace assets
