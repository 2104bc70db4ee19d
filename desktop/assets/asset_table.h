// The interface files carried inside ossler-desktop: every file of the web
// build, brotli-compressed, in a read-only perfect-hash table generated at
// build time (generator/main.cpp). The window's custom scheme and the
// browser view answer page requests from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace assets {

struct Asset {
    std::string_view path;        // address below the page root, e.g. "/index.html"
    const unsigned char * packed;  // brotli (RFC 7932) bytes
    std::size_t packed_size;
    std::size_t size;              // size of the file itself
};

struct AssetTable {
    const Asset * entries;
    std::size_t count;
    const short * slots;  // slot -> entry index or -1; a power of two long
    std::size_t slot_count;
    std::uint32_t seed;
    const std::string_view * script_hashes;
    std::size_t script_hash_count;
};

// The table of this build.
extern const AssetTable kAssetTable;

// Every embedded file, sorted by path.
std::span<const Asset> all();

// The entry of a path ("/index.html"); null when the build has no such file.
const Asset * find(std::string_view path);

// The file's bytes; nothing when the compressed data is damaged.
std::optional<std::string> unpack(const Asset & asset);

// Content type by extension ("text/html; charset=utf-8", ...).
std::string_view content_type(std::string_view path);

// "'sha256-<base64>'" of each inline script of index.html, in page order.
std::span<const std::string_view> script_hashes();

// A page request answered from the table.
struct Served {
    int status = 404;  // 200 or 404
    std::string content_type;
    std::string body;
};

// Answers a request path: the query and fragment are dropped, percent-escapes
// decoded, "/" and "" mean "/index.html". Paths with ".." or NUL are refused
// (404); unknown paths get 404 with an empty body.
Served serve(std::string_view request_path);

}  // namespace assets
