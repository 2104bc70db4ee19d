/*
 * Turns a plugin's manifest into a JSON stamp and back, and decides from that stamp whether a
 * folder holds an installed copy. write_stamp stores the text that stamp_text builds; read_stamp
 * passes the file's bytes to parse_stamp, and installed_in checks the result against the files on
 * disk. On the reading path a missing, garbled or mismatching stamp ends the same way, as an empty
 * optional without a reason.
 */
#include "plugins/stamp.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "models/fetch.h"
#include "platform/atomic_file.h"

namespace plugins {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

// A record given as an object (by key) or as an array (by position).
const Json * member(const Json & record, const char * key, std::size_t index) {
    if (record.is_object()) {
        auto it = record.find(key);
        return it == record.end() ? nullptr : &*it;
    }
    // An index past the end gives null, just as an absent key does, so callers need one test for
    // both forms.
    if (record.is_array()) return index < record.size() ? &record[index] : nullptr;
    return nullptr;
}

std::optional<std::string> text(const Json & record, const char * key, std::size_t index) {
    const Json * v = member(record, key, index);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

}  // namespace

std::string stamp_text(const PluginManifest & m) {
    // ordered_json keeps insertion order, so the order of these assignments is the key order in
    // the written text.
    Json j = Json::object();
    j["revision"] = m.revision;
    j["version"] = m.version;
    Json files = Json::array();
    for (const auto & f : m.files) files.push_back(Json{{"path", f.path}, {"bytes", f.bytes}});
    j["files"] = std::move(files);
    return j.dump(2);
}

std::optional<InstalledStamp> parse_stamp(std::string_view text_in) {
    // The last argument turns exceptions off: malformed text gives a discarded value instead of a
    // throw.
    const Json doc = Json::parse(text_in.begin(), text_in.end(), nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    // The positional form must have exactly three values, while an object may carry extra keys
    // because they are not looked up.
    if (doc.is_array() && doc.size() != 3) return std::nullopt;
    InstalledStamp s;
    auto revision = text(doc, "revision", 0);
    auto version = text(doc, "version", 1);
    const Json * files = member(doc, "files", 2);
    if (!revision || !version || !files || !files->is_array()) return std::nullopt;
    s.revision = std::move(*revision);
    s.version = std::move(*version);
    for (const auto & f : *files) {
        if (f.is_array() && f.size() != 2) return std::nullopt;
        auto path = text(f, "path", 0);
        const Json * bytes = member(f, "bytes", 1);
        // A size of -1 or 3000.0 is refused here, since neither parses as an unsigned integer.
        if (!path || !bytes || !bytes->is_number_unsigned()) return std::nullopt;
        s.files.push_back({std::move(*path), bytes->get<std::uint64_t>()});
    }
    return s;
}

std::optional<InstalledStamp> read_stamp(const fs::path & folder) {
    auto bytes = platform::read_file(folder / kStampName);
    if (!bytes) return std::nullopt;
    return parse_stamp(*bytes);
}

platform::Status write_stamp(const fs::path & folder, const PluginManifest & m) {
    return platform::write_file_atomic(folder / kStampName, stamp_text(m));
}

std::optional<Installed> installed_in(const fs::path & plugins_folder, const PluginManifest & m) {
    const fs::path dir = plugins_folder / std::string(m.id);
    auto stamp = read_stamp(dir);
    // An empty list would pass the loop below unchecked and leave front() without an element.
    if (!stamp || stamp->files.empty()) return std::nullopt;
    for (const auto & f : stamp->files) {
        // A stamp names files inside its own folder only.
        auto p = models::safe_subpath(dir, f.path);
        if (!p) return std::nullopt;
        struct stat st {};
        if (::stat(p->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != f.bytes)
            return std::nullopt;
    }
    Installed out;
    out.dir = dir;
    out.revision = stamp->revision;
    out.version = stamp->version.empty() ? std::string(m.version) : stamp->version;
    out.main = dir / stamp->files.front().path;
    return out;
}

}  // namespace plugins
