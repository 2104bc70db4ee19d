/*
 * Rebuilds a received JSON object into a record holding just a fixed set of members, stores it as
 * one file per id in the vault's hidden folder, and reads it back as raw text. A save filters the
 * input, writes and syncs the text under a staged name, then renames it over the target while
 * holding that target's fence lock. A load goes through the read folders in order and returns the
 * first text it can read, without parsing or filtering it.
 */
#include "vault/refine_record.h"

#include <initializer_list>

#include "platform/atomic_file.h"
#include "vault/changes.h"
#include "vault/commit.h"
#include "vault/fence.h"
#include "vault/files.h"
#include "vault/folder.h"
#include "vault/ids.h"
#include "vault/raw_json.h"
#include "vault/staged.h"

namespace vault {

namespace {

using json = nlohmann::json;

// Null is not a scalar here, so a member set to null is dropped just like an absent one.
bool scalar(const json & v) { return v.is_boolean() || v.is_number() || v.is_string(); }

// The scalar members among names.
json scalars_of(const json & obj, std::initializer_list<const char *> names) {
    json out = json::object();
    for (const char * n : names) {
        auto it = obj.find(n);
        if (it != obj.end() && scalar(*it)) out[n] = *it;
    }
    return out;
}

json step_state(const json & v) {
    return scalars_of(v, {"status", "progress", "error", "detail", "pluginId", "pluginVersion"});
}

// Objects of an array reduced to their scalar members among names.
json reduced_array(const json & v, std::initializer_list<const char *> names) {
    json out = json::array();
    if (!v.is_array()) return out;
    for (const auto & el : v) {
        // Elements that are not objects vanish, but an object with none of the names still leaves
        // an empty one: [1, {"x": 2}] becomes [{}].
        if (el.is_object()) out.push_back(scalars_of(el, names));
    }
    return out;
}

json string_members(const json * v) {
    json out = json::object();
    if (v == nullptr || !v->is_object()) return out;
    for (auto it = v->begin(); it != v->end(); ++it) {
        if (it->is_string()) out[it.key()] = *it;
    }
    return out;
}

// The pointer leads into obj, so it must not outlive obj or a change to it.
const json * member(const json & obj, const char * name) {
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

}  // namespace

json refine_record_only(const json & r) {
    json out = json::object();
    out["version"] = 1;
    if (auto * w = member(r, "words"); w && w->is_object()) out["words"] = step_state(*w);
    if (auto * s = member(r, "speakers"); s && s->is_object()) out["speakers"] = step_state(*s);
    json section_words = json::object();
    if (auto * sw = member(r, "sectionWords"); sw && sw->is_object()) {
        for (auto it = sw->begin(); it != sw->end(); ++it) {
            // A section whose value is not an array keeps its key, with an empty array.
            section_words[it.key()] = reduced_array(*it, {"word", "start", "end", "sectionId", "channel"});
        }
    }
    out["sectionWords"] = std::move(section_words);
    out["sectionAudioKey"] = string_members(member(r, "sectionAudioKey"));
    out["sectionErrors"] = string_members(member(r, "sectionErrors"));
    out["turns"] = json::array();
    if (auto * t = member(r, "turns")) out["turns"] = reduced_array(*t, {"start", "end", "voice", "channel"});
    for (const char * n : {"results", "turnsId", "turnsAudioKey"}) {
        if (auto * v = member(r, n); v && v->is_string()) out[n] = *v;
    }
    if (auto * v = member(r, "voices"); v && v->is_number()) out["voices"] = *v;
    // Unlike sectionAudioKey and sectionErrors, this is left out when absent; present with a wrong
    // type, it becomes an empty object.
    if (auto * v = member(r, "sectionLayout")) out["sectionLayout"] = string_members(v);
    return out;
}

Status vault_save_refine(std::string_view id, std::string_view data) {
    auto vault = vault_dir();
    if (!vault) return fail(vault.error());
    if (!safe(id)) return fail(kInvalidId);
    // With exceptions off, malformed text gives a discarded value, which the next line turns into
    // an error message.
    json received = json::parse(data, nullptr, false);
    if (received.is_discarded() || !received.is_object()) return catalogue("native.refine.invalidRecord");
    const std::string text =
        refine_record_only(received).dump(-1, ' ', false, json::error_handler_t::replace);

    const fs::path hidden = hidden_dir(*vault);
    if (auto e = files::make_folders(hidden)) return write_failed("make", hidden, e);
    const fs::path P = hidden / (file_id(*vault, id, std::nullopt) + ".refine.json");
    FenceRef fence = fence_of(P);
    // Held until return, so the write, rename and folder sync form one step under the fence. fence
    // is declared first and is therefore released after the unlock.
    std::lock_guard<std::mutex> hold(fence->lock);
    // On an early return its destructor removes the staged file; after the rename just the emptied
    // staging folder is left to remove.
    auto staged = Staged::make(*vault, std::string(id) + ".refine");
    if (!staged) return fail(staged.error());
    const fs::path staged_json = staged->file("json");
    if (auto e = files::write_synced(staged_json, text)) return write_failed("write", staged_json, e);
    if (auto e = files::rename(staged_json, P)) return write_failed("rename", P, e);
    platform::sync_folder(hidden);
    note_change();
    return {};
}

Result<std::optional<std::string>> vault_load_refine(std::string_view id) {
    auto folders = read_dirs();
    if (!folders) return fail(folders.error());
    if (!safe(id)) return fail(kInvalidId);
    for (const auto & v : *folders) {
        std::error_code e;
        std::string text = files::read_within(v, hidden_dir(v) / (file_id(v, id, std::nullopt) + ".refine.json"), e);
        // A missing file and a failed read are treated alike: the next folder is tried, and after
        // the last one the result is a success holding nothing.
        if (e) continue;
        // Taken in with a byte-order mark, the record would read as none
        // and the improvement would start over.
        drop_byte_order_mark(text);
        return std::optional<std::string>(std::move(text));
    }
    return std::optional<std::string>();
}

}  // namespace vault
