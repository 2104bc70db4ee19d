// The vault, recording, transcription and speech-model routes. Recordings
// travel as raw bytes and are served with byte ranges, so that the page's
// player can seek; everything else mirrors the vault and engine commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "engine/wav.h"
#include "i18n/i18n.h"
#include "platform/base64.h"
#include "twin/request.h"
#include "twin/routes/route.h"
#include "twin/view.h"
#include "vault/commands.h"
#include "vault/live_audio.h"
#include "vault/recordings.h"

namespace twin::routes {

namespace {

// Goes by how the number is stored: a negative or floating value such as -1 or 3.0 does not count,
// nor does the text "3".
bool is_u64(const Json & v) { return v.is_number_unsigned(); }

// A text member read in place: absent or no text gives none.
std::optional<std::string_view> text_in(const Json & body, std::string_view key) {
    // The view returned below points into body, so body must outlive it and stay unchanged while
    // it is used.
    if (!body.is_object()) return std::nullopt;
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string &>());
}

platform::Status vault_get(Ctx & c) {
    // The order of the tests decides: "path" wins over "id", and a request with neither is a page
    // of the list, narrowed by whichever of q, after and limit it carries.
    if (query_has_key(c.ex.target(), "path"))
        return answer_with(c, call(c, "vault_path"), 500, [](const Json & p) { return Json{{"path", p}}; });
    if (auto id = c.query("id")) {
        const Called r = call(c, "vault_load", Json{{"id", *id}});
        if (!r.ok) return fail(c, 400, r.message());
        // vault_load can succeed and still have found nothing. A missing member reads as null
        // here, so the 404 needs both md and sidecar absent or null; one of them is enough for a
        // 200.
        const bool none = r.value.is_object() && r.value.value("md", Json()).is_null() &&
                          r.value.value("sidecar", Json()).is_null();
        if (none) return fail(c, 404, "The requested session was not found.");
        return ok_json(c.ex, r.value);
    }
    Json args = Json::object();
    if (auto q = c.query("q")) args["q"] = *q;
    if (auto after = c.query("after")) args["after"] = *after;
    // A limit that is no unsigned decimal is left out, so vault_page sees the same arguments as
    // without one.
    if (auto limit = c.query("limit"))
        if (auto n = unsigned_decimal(*limit)) args["limit"] = *n;
    return answer(c, call(c, "vault_page", std::move(args)), 400);
}

platform::Status vault_put(Ctx & c) {
    platform::Status out;
    auto body = json_body(c, out);
    if (!body) return out;
    // A body with "dir" and no "id" moves the vault; once "id" is present the request is a save
    // and "dir" is ignored.
    if (body->is_object() && body->contains("dir") && !body->contains("id")) {
        const Called set = call(c, "vault_set_dir", Json{{"dir", text(*body, "dir")}});
        if (!set.ok) return fail(c, 400, set.message());
        // The path in the reply is asked for again after the change, not echoed from the request,
        // so a failure at this point is a 500 although the directory has been set.
        return answer_with(c, call(c, "vault_path"), 500, [](const Json & p) { return Json{{"ok", true}, {"path", p}}; });
    }
    // The note and the sidecar may be large: they are read where they lie in
    // the parsed body, never copied.
    const auto id = text_in(*body, "id"), md = text_in(*body, "md"), sidecar = text_in(*body, "sidecar");
    // Empty texts pass, since only an absent or non-text member is refused. Passing this test also
    // proves that the body is an object, which the find below relies on.
    if (!id || !md || !sidecar) return fail(c, 400, "The request requires id, md, and sidecar fields.");
    std::optional<std::uint64_t> generation;
    if (auto g = body->find("generation"); g != body->end() && is_u64(*g)) generation = g->get<std::uint64_t>();
    const auto saved = vault::commands::vault_save(*id, *md, *sidecar, generation);
    if (!saved.ok) return fail(c, 400, saved.value.get<std::string>());
    // "ok" says that the command ran without failure, while "stored" is true only if it returned
    // the boolean true; a caller must look at both.
    return ok_json(c.ex, Json{{"ok", true}, {"stored", saved.value.is_boolean() && saved.value.get<bool>()}});
}

platform::Status vault(Ctx & c) {
    if (c.is("GET")) return vault_get(c);
    if (c.is("PUT")) return vault_put(c);
    return not_allowed(c);
}

// A recording from disk, whole or one byte range.
platform::Status recording_get(Ctx & c, const std::string & id, const std::string & section) {
    // The id and section come straight from the query; the path that is opened is the one
    // audio_file returns, not one built here.
    const auto found = vault::audio_file(id, section);
    if (!found) return fail(c, 404, "The recording was not found.");
    // Opened without waiting on whatever stands there, and only a regular file.
    std::error_code opened;
    const int fd = vault::open_recording(found->path, opened);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        // The error number is taken before close, which may overwrite errno. If the open itself
        // failed, the code comes from opened, and errno is not consulted.
        const int e = fd < 0 ? opened.value() : errno;
        if (fd >= 0) ::close(fd);
        // No reply: the server answers 500 and the message is logged.
        if (fd < 0 && opened.category() != std::generic_category()) return platform::fail(opened.message());
        return platform::fail(std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")");
    }
    const auto length = static_cast<std::uint64_t>(st.st_size);
    // The length comes from fstat on the open descriptor, so the range is measured against the
    // same file that is sent, even if the path has been replaced meanwhile.
    const ByteRange range = parse_range(c.ex.header("Range"), length);
    std::vector<http::Header> headers = {
        {"Content-Type", found->mime}, {"Cache-Control", "no-store"}, {"Accept-Ranges", "bytes"}};
    platform::Status s;
    switch (range.kind) {
        case ByteRange::Whole:
            s = c.ex.reply_file(200, headers, fd, 0, length);
            break;
        case ByteRange::Unsatisfiable:
            s = c.ex.reply(416,
                           {{"Content-Type", "application/json"},
                            {"Cache-Control", "no-store"},
                            {"Content-Range", "bytes */" + std::to_string(length)}},
                           dump(Json{{"error", "The requested byte range is not available."}}));
            break;
        case ByteRange::Part:
            headers.push_back({"Content-Range", "bytes " + std::to_string(range.start) + "-" + std::to_string(range.end) +
                                                    "/" + std::to_string(length)});
            // Both ends of the range are inclusive, hence the added one: start 0 and end 99 send
            // 100 bytes under "bytes 0-99/1000".
            s = c.ex.reply_file(206, headers, fd, range.start, range.end - range.start + 1);
            break;
    }
    ::close(fd);
    return s;
}

platform::Status recording_put(Ctx & c, const std::string & id, const std::string & section) {
    const auto & body = c.ex.read_body(kMaxRecordingBody);
    if (!body.ok()) return fail(c, body.status, body.error);
    // An empty body is refused before store_audio is called, so it cannot reach a recording that
    // is already there.
    if (body.bytes.empty()) return fail(c, 400, "The request body is empty.");
    std::optional<std::uint64_t> generation;
    if (auto g = c.query("generation")) generation = unsigned_decimal(*g);
    const auto stored = vault::store_audio(id, section, body.bytes, generation);
    if (!stored) return fail(c, 400, stored.error());
    // store_audio can succeed without a value; the reply then has a null format and no reason. The
    // reason is added only when kept_as_wav is set.
    Json reply{{"ok", true}, {"format", *stored ? Json((*stored)->format) : Json(nullptr)}};
    if (*stored && (*stored)->kept_as_wav) reply["reason"] = *(*stored)->kept_as_wav;
    return ok_json(c.ex, reply);
}

platform::Status recording(Ctx & c) {
    const auto id = c.query("id"), section = c.query("section");
    // The ids are checked before the method, so a DELETE without them is answered 400, and 405
    // only when both are given.
    if (!id || !section) return fail(c, 400, "The session or section id is invalid.");
    if (c.is("GET")) return recording_get(c, *id, *section);
    if (c.is("PUT")) return recording_put(c, *id, *section);
    return not_allowed(c);
}

// A section's growing recording: raw 16-bit samples appended at a frame
// offset, or the recording finished (finish=1, no body needed).
platform::Status recording_append(Ctx & c) {
    const auto id = c.query("id"), section = c.query("section");
    if (!id || !section) return fail(c, 400, "The session or section id is invalid.");
    if (!c.is("POST")) return not_allowed(c);
    // An absent value has its default; one that is there must be a number:
    // read as the default, a bad offset would start the recording afresh
    // over the samples stored, and a bad channel count store them as
    // another shape.
    const auto number = [&](std::string_view key, std::uint64_t otherwise) -> std::optional<std::uint64_t> {
        const auto v = c.query(key);
        return v ? unsigned_decimal(*v) : otherwise;
    };
    std::optional<std::uint64_t> generation;
    if (auto g = c.query("generation")) generation = unsigned_decimal(*g);
    // Only the exact value "1" finishes the recording; "true" or an empty value is handled as an
    // append.
    const bool finish = c.query("finish") == std::optional<std::string>("1");
    const auto & body = c.ex.read_body(kMaxRecordingBody);
    if (!body.ok()) return fail(c, body.status, body.error);
    const auto channel_count = number("channels", 1), offset = number("offset", 0);
    // Finishing uses neither the channel count nor the offset, so bad values in them do not stop
    // it.
    if (!finish && !channel_count) return fail(c, 400, "The channel count must be 1 or 2.");
    if (!finish && !offset) return fail(c, 400, "The offset must be a whole number of sample frames.");
    // Capped at 3 before narrowing to 32 bits, where a large number could wrap into a valid count:
    // 4294967297 would become 1. As 3 it stays outside the allowed 1 and 2.
    const auto channels = static_cast<std::uint32_t>(std::min<std::uint64_t>(channel_count.value_or(1), 3));
    const auto grown = finish ? vault::finish_audio(*id, *section, generation)
                              : vault::append_audio(*id, *section, body.bytes, channels, offset.value_or(0), generation);
    if (!grown) return fail(c, 400, grown.error());
    // Success without a value is answered with a bare JSON null, not an object, so the page must
    // test for it before reading frames.
    if (!*grown) return ok_json(c.ex, Json(nullptr));
    const auto & a = **grown;
    Json reply{{"frames", a.frames}, {"format", a.format ? Json(*a.format) : Json(nullptr)}};
    if (a.reason) reply["reason"] = *a.reason;
    return ok_json(c.ex, reply);
}

platform::Status refine_record(Ctx & c) {
    if (c.is("GET")) {
        auto id = c.query("id");
        if (!id) return fail(c, 400, "The session id is invalid.");
        return answer_with(c, call(c, "vault_load_refine", Json{{"id", *id}}), 400,
                           [](const Json & d) { return Json{{"data", d}}; });
    }
    if (c.is("PUT")) {
        platform::Status out;
        auto body = json_body(c, out);
        if (!body) return out;
        const auto id = text_in(*body, "id"), data = text_in(*body, "data");
        // As in a vault save, both members must be texts; a "data" given as a JSON object is
        // refused, not serialized.
        if (!id || !data) return fail(c, 400, "The request requires id and data fields.");
        const auto saved = vault::commands::vault_save_refine(*id, *data);
        if (!saved.ok) return fail(c, 400, saved.value.get<std::string>());
        return ok(c);
    }
    return not_allowed(c);
}

platform::Status remove(Ctx & c) {
    platform::Status out;
    auto body = json_body(c, out);
    if (!body) return out;
    auto id = opt_text(*body, "id"), what = opt_text(*body, "what");
    // Only these two words reach vault_delete; another value of "what" gets the same answer as a
    // missing one.
    if (!id || !what || (*what != "session" && *what != "recording"))
        return fail(c, 400, "The request requires id and what fields.");
    // A refusal by the command is a 409, apart from the 400 for a malformed request. The count
    // falls back to 0 if the result does not carry it.
    return answer_with(c, call(c, "vault_delete", Json{{"id", *id}, {"what", *what}}), 409, [](const Json & d) {
        return Json{{"ok", true}, {"trashed", d.is_object() ? d.value("trashed", Json(0)) : Json(0)}};
    });
}

platform::Status undelete(Ctx & c) {
    platform::Status out;
    auto body = json_body(c, out);
    if (!body) return out;
    auto id = opt_text(*body, "id");
    if (!id) return fail(c, 400, "The request requires an id field.");
    return answer_with(c, call(c, "vault_undelete", Json{{"id", *id}}), 409, [](const Json & d) {
        return Json{{"ok", true}, {"restored", d.is_object() ? d.value("restored", Json(0)) : Json(0)}};
    });
}

bool ends_with_nocase(std::string_view s, std::string_view suffix) {
    // Without this test the subtraction below would wrap for a short text, and substr would throw
    // on the huge position.
    if (s.size() < suffix.size()) return false;
    return http::iequals(s.substr(s.size() - suffix.size()), suffix);
}

// Whether `model` is a speech model the program itself offers: one that its
// model list shows, the chosen one or the one the engine runs. Only those are
// opened for a page, whatever the page's own storage says.
bool listed_model(const Ctx & c, const std::string & model) {
    // Gathers paths from both commands. One that fails or answers in another shape adds nothing,
    // and if nothing is gathered no model is accepted.
    std::vector<std::string> own;
    if (const Called list = call(c, "stt_models"); list.ok && list.value.is_object()) {
        if (const auto m = list.value.find("models"); m != list.value.end() && m->is_array())
            for (const auto & item : *m)
                if (item.is_object() && item.contains("path") && item["path"].is_string()) own.push_back(item["path"]);
        if (const auto sel = list.value.find("selected"); sel != list.value.end() && sel->is_string()) own.push_back(*sel);
    }
    if (const Called state = call(c, "engine_status"); state.ok && state.value.is_object())
        if (const auto m = state.value.find("model"); m != state.value.end() && m->is_string()) own.push_back(*m);
    for (const auto & path : own) {
        std::error_code ec;
        // Compares the files themselves, not their spelling, so a link or a relative path to a
        // listed model matches too. An error, such as a listed file that is gone, counts as no
        // match and the search goes on.
        if (!path.empty() && std::filesystem::equivalent(path, model, ec) && !ec) return true;
    }
    return false;
}

platform::Status transcribe(Ctx & c) {
    if (c.is("GET")) {
        return answer_with(c, call(c, "engine_status"), 500, [](const Json & s) {
            // A status that is no object is reported as not ready, with the other members null, so
            // the page finds the same five members either way.
            const bool ready = s.is_object() && s.value("ready", false);
            Json out = Json::object();
            out["ready"] = ready;
            out["engine"] = ready ? Json("harlune (in-process)") : Json(nullptr);
            out["flavor"] = s.is_object() ? s.value("flavor", Json()) : Json();
            out["model"] = s.is_object() ? s.value("model", Json()) : Json();
            out["hint"] = s.is_object() ? s.value("hint", Json()) : Json();
            return out;
        });
    }
    if (!c.is("POST")) return not_allowed(c);
    const auto model = c.query("model");
    if (model) {
        std::error_code ec;
        // The ending is compared without regard to case, so "MODEL.GGUF" passes. The name and file
        // tests come first because listed_model has to run two commands.
        const bool named = ends_with_nocase(*model, ".gguf") || ends_with_nocase(*model, ".bin");
        if (!named || !std::filesystem::is_regular_file(std::filesystem::path(*model), ec))
            return fail(c, 400, i18n::message("native.engine.modelNotFound", {{"path", *model}}));
        if (!listed_model(c, *model)) return fail(c, 400, i18n::message("native.engine.modelNotListed", {{"path", *model}}));
    }
    const std::string lang = c.query("lang").value_or("auto");
    const auto & body = c.ex.read_body(kMaxJsonBody);
    if (!body.ok()) return fail(c, body.status, body.error);
    // Audio in another form is the sender's mistake, not a fault here, and
    // is told as such whatever its length.
    const auto samples = engine::read_wav(body.bytes);
    // A WAV shorter than a quarter second of speech (an empty one too):
    // nothing to hear.
    if (body.bytes.size() < 8000 && (samples || samples.error() == "The WAV file holds no samples."))
        return ok_json(c.ex, Json{{"text", ""}, {"words", Json::array()}});
    // Reached by bad audio of any length: 5000 bytes that are no WAV end here, while a valid WAV
    // of 5000 bytes has already been answered with an empty text.
    if (!samples) return fail(c, 400, i18n::message("native.engine.wavInvalid", {{"reason", samples.error()}}));
    // The command gets the WAV file as it was received, in base64, not the samples read above;
    // those serve only to check it. Without a model the argument is left out.
    Json args{{"wavB64", platform::base64_encode(body.bytes)}, {"lang", lang}};
    if (model) args["model"] = *model;
    return answer(c, call(c, "transcribe_chunk", std::move(args)), 500);
}

platform::Status speech_models(Ctx & c) {
    if (c.is("GET")) {
        // No stored choice is null here.
        return answer_with(c, call(c, "stt_models"), 500, [](Json list) {
            // The list is taken by value so that it can be changed here. Only an empty text turns
            // into null; if "selected" is absent, it stays absent.
            if (list.is_object() && list.value("selected", Json()) == "") list["selected"] = nullptr;
            return list;
        });
    }
    if (c.is("PUT")) {
        platform::Status out;
        auto body = json_body(c, out);
        if (!body) return out;
        // A missing or non-text model is passed on as the empty text, and stt_pick_model decides
        // what becomes of it.
        return answer_with(c, call(c, "stt_pick_model", Json{{"model", text(*body, "model")}}), 400, ok_record);
    }
    return not_allowed(c);
}

}  // namespace

// Returning none tells serve to try the next route group, so a path owned here must return a
// status even when it refuses the request.
Taken vault_routes(Ctx & c) {
    const std::string_view p = c.path();
    if (p == "/api/vault") return vault(c);
    if (p == "/api/vault/audio") return recording(c);
    if (p == "/api/vault/audio/append") return recording_append(c);
    if (p == "/api/vault/revision") {
        if (!c.is("GET")) return not_allowed(c);
        return answer_with(c, call(c, "vault_revision"), 500, [](const Json & n) { return Json{{"revision", n}}; });
    }
    if (p == "/api/vault/refine") return refine_record(c);
    // The method is part of the match here and in the next line: another method is not answered
    // 405 but falls through to none, unlike the revision route above.
    if (p == "/api/vault/delete" && c.is("POST")) return remove(c);
    if (p == "/api/vault/undelete" && c.is("POST")) return undelete(c);
    if (p == "/api/transcribe") return transcribe(c);
    if (p == "/api/transcribe/models") return speech_models(c);
    return std::nullopt;
}

}  // namespace twin::routes
