/*
 * Exposes the vault to the interface as named commands, in two layers. The functions in
 * vault::commands take plain arguments, call the vault function of the same purpose and shape its
 * result as JSON. The handlers bound in install_commands decode a request's arguments and pass
 * them on. A failure's text travels unchanged from the vault into the Outcome, while a badly typed
 * argument is refused during decoding, before the vault is called.
 */
#include "vault/commands.h"

#include <algorithm>
#include <string>

#include "vault/changes.h"
#include "vault/commit.h"
#include "vault/delete.h"
#include "vault/folder.h"
#include "vault/listing.h"
#include "vault/live_audio.h"
#include "vault/recordings.h"
#include "vault/refine_record.h"
#include "vault/text.h"

namespace vault::commands {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kBadWhat = "The value of what must be \"session\" or \"recording\".";

// JSON text must be valid UTF-8 and the library's dump throws on other bytes by default, so stored
// text is converted first. An absent text becomes null, which stays distinct from an empty one.
ojson text_or_null(const std::optional<std::string> & t) { return t ? ojson(utf8_lossy(*t)) : ojson(nullptr); }

// The shaping function f runs only on success, so it may use the value without testing it.
template <class T, class F>
Outcome answer(const Result<T> & r, F f) {
    if (!r) return Outcome::failure(r.error());
    return Outcome::success(f(*r));
}

}  // namespace

Outcome vault_path() {
    return answer(vault::vault_path(), [](const std::string & p) { return ojson(p); });
}

Outcome vault_set_dir(std::string_view dir) {
    return answer(vault::vault_set_dir(dir), [](const std::string & p) { return ojson(p); });
}

Outcome vault_save(std::string_view id, std::string_view md, std::string_view sidecar,
                   std::optional<uint64_t> generation) {
    return answer(vault::vault_save(id, md, sidecar, generation), [](bool w) { return ojson(w); });
}

Outcome vault_load(std::string_view id) {
    return answer(vault::vault_load(id), [](const Loaded & l) {
        ojson r;
        r["md"] = text_or_null(l.session.note);
        r["sidecar"] = text_or_null(l.session.sidecar);
        // A note changed outside the Ossler: the interface takes the change
        // in, and the vault keeps the file before it writes the note again.
        if (const char * state = note_state_name(l.note_state)) {
            r["noteState"] = state;
            r["keptIn"] = l.keeps_in_trash ? "trash" : "folder";
        }
        return r;
    });
}

Outcome vault_save_audio(std::string_view id, std::string_view section, std::string_view wav_b64,
                         std::optional<uint64_t> generation) {
    // A successful save may still carry no text, which the caller sees as null rather than as a
    // failure.
    return answer(vault::vault_save_audio(id, section, wav_b64, generation),
                  [](const std::optional<std::string> & f) { return f ? ojson(*f) : ojson(nullptr); });
}

Outcome vault_load_audio(std::string_view id, std::string_view section, bool decoded) {
    return answer(vault::vault_load_audio(id, section, decoded), [](const Audio & a) {
        ojson r;
        r["b64"] = a.b64;
        r["mime"] = a.mime;
        // Present only when true, so readers must treat a missing key as false.
        if (a.converted) r["converted"] = true;
        return r;
    });
}

Outcome vault_append_audio(std::string_view id, std::string_view section, std::string_view pcm_b64,
                           uint64_t channels, uint64_t offset, bool finish, std::optional<uint64_t> generation) {
    // Capped before narrowing to 32 bits, because a plain cast would wrap: 4294967297 would become
    // 1 and pass for mono. Capped, it becomes 3, while 0, 1 and 2 are kept as they are.
    const auto ch = static_cast<uint32_t>(std::min<uint64_t>(channels, 3));
    return answer(vault::vault_append_audio(id, section, pcm_b64, ch, offset, finish, generation),
                  [](const std::optional<LiveAudio> & a) {
                      // The whole reply is null when the vault returns no recording state.
                      // Otherwise frames and format are always there, format possibly null, and
                      // reason appears only when there is one.
                      if (!a) return ojson(nullptr);
                      ojson r;
                      r["frames"] = a->frames;
                      r["format"] = a->format ? ojson(*a->format) : ojson(nullptr);
                      if (a->reason) r["reason"] = *a->reason;
                      return r;
                  });
}

// Only reads the in-memory counter, so it cannot fail and is cheap to poll. A page compares the
// number with the one it saw last.
Outcome vault_revision() { return Outcome::success(change_count()); }

Outcome vault_save_refine(std::string_view id, std::string_view data) {
    // There is no value to shape on success, so this bypasses answer and replies with null.
    if (auto saved = vault::vault_save_refine(id, data); !saved) return Outcome::failure(saved.error());
    return Outcome::success(nullptr);
}

Outcome vault_load_refine(std::string_view id) {
    return answer(vault::vault_load_refine(id), [](const std::optional<std::string> & t) { return text_or_null(t); });
}

Outcome vault_delete(std::string_view id, std::string_view what) {
    // Tested here as well as in the request handler, so a direct caller with another word gets a
    // failure instead of a deletion.
    auto kind = del::discard_from(what);
    if (!kind) return Outcome::failure(std::string(kBadWhat));
    return answer(del::vault_delete(id, *kind), [](const del::Deleted & d) {
        ojson r;
        r["id"] = d.id;
        // The reply names the kind that the vault reports back, not the caller's own text.
        r["what"] = del::discard_name(d.what);
        r["trashed"] = d.trashed;
        return r;
    });
}

Outcome vault_undelete(std::string_view id) {
    return answer(del::vault_undelete(id), [](const del::Undeleted & u) {
        ojson r;
        r["id"] = u.id;
        r["what"] = del::discard_name(u.what);
        r["restored"] = u.restored;
        return r;
    });
}

Outcome vault_page(std::optional<std::string_view> q, std::optional<std::string_view> after,
                   std::optional<uint64_t> limit) {
    // Absent arguments are handed on as absent; no defaults are chosen at this level.
    return answer(vault::vault_page(q, after, limit), [](const VaultPage & p) { return to_json(p); });
}

}  // namespace vault::commands

namespace vault {

namespace {

using ::commands::Request;
using ::commands::TypeMismatch;

// The view points into the given string, so that string must outlive every use of the result. An
// absent string stays absent and does not turn into an empty one.
std::optional<std::string_view> view(const std::optional<std::string> & s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// "session" or "recording"; the decoding refuses every other value.
std::string discard_kind(const ::commands::Json & v) {
    if (!v.is_string()) throw TypeMismatch(::commands::invalid_type(v, "a string"));
    const std::string s = v.get<std::string>();
    // Only the first 64 bytes of a wrong value are echoed, so a 5,000 byte argument cannot swell
    // the message.
    if (s != "session" && s != "recording")
        throw TypeMismatch("unknown variant `" + s.substr(0, 64) + "`, expected `session` or `recording`");
    return s;
}

}  // namespace

void install_commands(::commands::Routes & r) {
    namespace vc = vault::commands;
    // Each handler decodes its arguments in the order listed (one declaration
    // decodes them left to right), so a call missing several names the first.
    r.add("vault_path", [](Request &) { return vc::vault_path(); });
    r.add("vault_set_dir", [](Request & rq) { return vc::vault_set_dir(rq.string("dir")); });
    r.add("vault_save", [](Request & rq) {
        // Decoded in a declaration because C++ leaves the order of function arguments unspecified.
        // The generation is read last, once these three have been accepted.
        const auto id = rq.string("id"), md = rq.string("md"), sidecar = rq.string("sidecar");
        return vc::vault_save(id, md, sidecar, rq.opt_u64("generation"));
    });
    r.add("vault_load", [](Request & rq) { return vc::vault_load(rq.string("id")); });
    r.add("vault_save_audio", [](Request & rq) {
        const auto id = rq.string("id"), section = rq.string("section"), wav = rq.string("wavB64");
        return vc::vault_save_audio(id, section, wav, rq.opt_u64("generation"));
    });
    r.add("vault_load_audio", [](Request & rq) {
        const auto id = rq.string("id"), section = rq.string("section");
        // Leaving out decoded is the same as sending false.
        return vc::vault_load_audio(id, section, rq.opt_bool("decoded").value_or(false));
    });
    r.add("vault_append_audio", [](Request & rq) {
        const auto id = rq.string("id"), section = rq.string("section");
        // Everything but id and section may be left out: the defaults are no samples, one channel,
        // offset 0 and not finished. A call can therefore send finish without any new audio.
        const auto pcm = rq.opt_string("pcmB64").value_or("");
        const auto channels = rq.opt_u64("channels").value_or(1), offset = rq.opt_u64("offset").value_or(0);
        const bool finish = rq.opt_bool("finish").value_or(false);
        return vc::vault_append_audio(id, section, pcm, channels, offset, finish, rq.opt_u64("generation"));
    });
    r.add("vault_revision", [](Request &) { return vc::vault_revision(); });
    r.add("vault_save_refine", [](Request & rq) {
        const auto id = rq.string("id"), data = rq.string("data");
        return vc::vault_save_refine(id, data);
    });
    r.add("vault_load_refine", [](Request & rq) { return vc::vault_load_refine(rq.string("id")); });
    r.add("vault_delete", [](Request & rq) {
        // discard_kind throws TypeMismatch for anything but the two known words, so the vault call
        // below is not reached with another value.
        const auto id = rq.string("id"), what = rq.record("what", discard_kind);
        return vc::vault_delete(id, what);
    });
    r.add("vault_undelete", [](Request & rq) { return vc::vault_undelete(rq.string("id")); });
    r.add("vault_page", [](Request & rq) {
        // These named strings live until the handler returns, which keeps the views made from them
        // below valid during the call.
        const auto q = rq.opt_string("q"), after = rq.opt_string("after");
        return vc::vault_page(view(q), view(after), rq.opt_count("limit"));
    });
}

}  // namespace vault
