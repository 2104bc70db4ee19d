#include "vault/commands.h"

#include "vault/commit.h"
#include "vault/delete.h"
#include "vault/folder.h"
#include "vault/listing.h"
#include "vault/recordings.h"
#include "vault/refine_record.h"
#include "vault/text.h"

namespace vault::commands {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kBadWhat = "The value of what must be \"session\" or \"recording\".";

ojson text_or_null(const std::optional<std::string> & t) { return t ? ojson(utf8_lossy(*t)) : ojson(nullptr); }

template <class T, class F>
Reply answer(const Result<T> & r, F f) {
    if (!r) return Reply::failure(r.error());
    return Reply::success(f(*r));
}

}  // namespace

Reply vault_path() {
    return answer(vault::vault_path(), [](const std::string & p) { return ojson(p); });
}

Reply vault_set_dir(std::string_view dir) {
    return answer(vault::vault_set_dir(dir), [](const std::string & p) { return ojson(p); });
}

Reply vault_save(std::string_view id, std::string_view md, std::string_view sidecar,
                 std::optional<uint64_t> generation) {
    return answer(vault::vault_save(id, md, sidecar, generation), [](bool w) { return ojson(w); });
}

Reply vault_load(std::string_view id) {
    return answer(vault::vault_load(id), [](const Session & s) {
        ojson r;
        r["md"] = text_or_null(s.note);
        r["sidecar"] = text_or_null(s.sidecar);
        return r;
    });
}

Reply vault_save_audio(std::string_view id, std::string_view section, std::string_view wav_b64,
                       std::optional<uint64_t> generation) {
    return answer(vault::vault_save_audio(id, section, wav_b64, generation),
                  [](const std::optional<std::string> & f) { return f ? ojson(*f) : ojson(nullptr); });
}

Reply vault_load_audio(std::string_view id, std::string_view section) {
    return answer(vault::vault_load_audio(id, section), [](const Audio & a) {
        ojson r;
        r["b64"] = a.b64;
        r["mime"] = a.mime;
        return r;
    });
}

Reply vault_save_refine(std::string_view id, std::string_view data) {
    if (auto saved = vault::vault_save_refine(id, data); !saved) return Reply::failure(saved.error());
    return Reply::success(nullptr);
}

Reply vault_load_refine(std::string_view id) {
    return answer(vault::vault_load_refine(id), [](const std::optional<std::string> & t) { return text_or_null(t); });
}

Reply vault_delete(std::string_view id, std::string_view what) {
    auto kind = del::discard_from(what);
    if (!kind) return Reply::failure(std::string(kBadWhat));
    return answer(del::vault_delete(id, *kind), [](const del::Deleted & d) {
        ojson r;
        r["id"] = d.id;
        r["what"] = del::discard_name(d.what);
        r["trashed"] = d.trashed;
        return r;
    });
}

Reply vault_page(std::optional<std::string_view> q, std::optional<std::string_view> after,
                 std::optional<uint64_t> limit) {
    return answer(vault::vault_page(q, after, limit), [](const VaultPage & p) { return to_json(p); });
}

}  // namespace vault::commands

