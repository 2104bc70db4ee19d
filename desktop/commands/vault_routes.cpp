/*
 * Registers the vault command handlers. A handler reads its arguments from the request by name,
 * calls the matching function in vault::commands, and passes the reply through from(), which makes
 * it an Outcome. Arguments that are optional on the wire stay optional down to the vault call.
 */
#include "commands/vault_routes.h"

#include "vault/commands.h"

namespace commands {

namespace {

Outcome from(const vault::commands::Reply & r) {
    return r.ok ? Outcome::success(r.value) : Outcome::failure(r.message);
}

// The view points into the string held by s, so s must outlive it. Callers pass a named local, not
// a temporary.
std::optional<std::string_view> view(const std::optional<std::string> & s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// "session" or "recording"; the decoding refuses every other value.
std::string discard_kind(const Json & v) {
    // Checked before get, which would otherwise throw the JSON library's own type error instead of
    // a TypeMismatch.
    if (!v.is_string()) throw TypeMismatch(invalid_type(v, "a string"));
    const std::string s = v.get<std::string>();
    // The refusal quotes at most 64 bytes of the value, so a huge argument does not come back
    // whole in the message.
    if (s != "session" && s != "recording")
        throw TypeMismatch("unknown variant `" + s.substr(0, 64) + "`, expected `session` or `recording`");
    return s;
}

}  // namespace

void install_vault_routes(Routes & r) {
    namespace vc = vault::commands;
    r.add("vault_path", [](Request &) { return from(vc::vault_path()); });
    r.add("vault_set_dir", [](Request & rq) { return from(vc::vault_set_dir(rq.string("dir"))); });
    r.add("vault_save", [](Request & rq) {
        // C++ leaves the order in which call arguments are evaluated open; reading into locals
        // first fixes it as id, md, sidecar, generation.
        const auto id = rq.string("id");
        const auto md = rq.string("md");
        const auto sidecar = rq.string("sidecar");
        const auto generation = rq.opt_u64("generation");
        return from(vc::vault_save(id, md, sidecar, generation));
    });
    r.add("vault_load", [](Request & rq) { return from(vc::vault_load(rq.string("id"))); });
    r.add("vault_save_audio", [](Request & rq) {
        const auto id = rq.string("id");
        const auto section = rq.string("section");
        const auto wav = rq.string("wavB64");
        const auto generation = rq.opt_u64("generation");
        return from(vc::vault_save_audio(id, section, wav, generation));
    });
    r.add("vault_load_audio", [](Request & rq) {
        const auto id = rq.string("id");
        const auto section = rq.string("section");
        return from(vc::vault_load_audio(id, section));
    });
    r.add("vault_save_refine", [](Request & rq) {
        const auto id = rq.string("id");
        const auto data = rq.string("data");
        return from(vc::vault_save_refine(id, data));
    });
    r.add("vault_load_refine", [](Request & rq) { return from(vc::vault_load_refine(rq.string("id"))); });
    r.add("vault_delete", [](Request & rq) {
        const auto id = rq.string("id");
        const auto what = rq.record("what", discard_kind);
        return from(vc::vault_delete(id, what));
    });
    r.add("vault_page", [](Request & rq) {
        // q and after stay alive as locals until vault_page returns, because view() only borrows
        // their text.
        const auto q = rq.opt_string("q");
        const auto after = rq.opt_string("after");
        const auto limit = rq.opt_count("limit");
        return from(vc::vault_page(view(q), view(after), limit));
    });
}

}  // namespace commands
