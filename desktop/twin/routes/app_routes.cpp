// The shell's routes: settings (the user's own addresses and the page's
// values among them), updates, the launch record, the menu bar and its act
// counters, the session hold and quit, and the small openers.
#include <cstdint>

#include "settings/page_values.h"
#include "twin/routes/route.h"

namespace twin::routes {

namespace {

Json acts(const Ctx & c) {
    if (c.services.menubar_acts) return c.services.menubar_acts();
    return Json{{"show", 0}, {"stop", 0}, {"restart", 0}, {"close", 0}};
}

// Whether a panel shows the status item; false when that cannot be asked.
bool shown(const Ctx & c) {
    const Called r = call(c, "menubar_shown");
    return r.ok && r.value == Json(true);
}

std::uint64_t asks(const Ctx & c) { return c.services.close_asks ? c.services.close_asks() : 0; }

platform::Status config(Ctx & c) {
    if (c.is("GET")) return answer(c, call(c, "llm_config_get"), 500);
    if (!c.is("PUT")) return not_allowed(c);
    platform::Status out;
    auto body = json_body(c, out);
    if (!body) return out;
    Json args{{"base", text(*body, "base")}, {"model", text(*body, "model")}};
    for (const char * key : {"key", "cli", "prompt", "mode"})
        if (auto v = opt_text(*body, key)) args[key] = *v;
    if (body->is_object())
        if (auto m = body->find("agentModels"); m != body->end() && m->is_object()) {
            Json models = Json::object();
            for (const auto & [name, value] : m->items()) models[name] = value.is_string() ? value : Json("");
            args["agentModels"] = std::move(models);
        }
    return answer_with(c, call(c, "llm_config_set", std::move(args)), 400, ok_record);
}

platform::Status owner(Ctx & c) {
    if (c.is("GET"))
        return answer_with(c, call(c, "owner_name_get"), 500, [](const Json & n) {
            return Json{{"name", n.is_string() ? n : Json("")}};
        });
    if (!c.is("PUT")) return not_allowed(c);
    platform::Status out;
    auto body = json_body(c, out);
    if (!body) return out;
    // A name that is no text is refused, not taken as none: that would clear
    // the stored name.
    if (body->is_object())
        if (auto n = body->find("name"); n != body->end() && !n->is_string())
            return fail(c, 400, "The request contains invalid JSON: name: " + commands::invalid_type(*n, "a string"));
    return answer_with(c, call(c, "owner_name_set", Json{{"name", text(*body, "name")}}), 500, ok_record);
}

// The addresses the user sets in place of the built-in ones; the program
// keeps them (the page's own storage is not the page's alone).
platform::Status addresses(Ctx & c) {
    if (c.is("GET")) return answer(c, call(c, "local_addresses_get"), 500);
    if (!c.is("PUT")) return not_allowed(c);
    platform::Status out;
    auto body = json_body(c, out);
    if (!body) return out;
    return answer_with(c, call(c, "local_addresses_set", Json{{"key", text(*body, "key")}, {"value", text(*body, "value")}}), 400,
                       ok_record);
}

// The page's own small values (its theme, layout and switches): the
// browser view's web storage lasts one run only, as its origin does.
platform::Status page_values(Ctx & c) {
    if (c.is("GET")) return ok_json(c.ex, settings::page_values());
    if (!c.is("PUT")) return not_allowed(c);
    platform::Status out;
    auto body = json_body(c, out);
    if (!body) return out;
    if (auto s = settings::page_value_set(text(*body, "key"), text(*body, "value")); !s) return fail(c, 400, s.error());
    return ok(c);
}

platform::Status menubar_post(Ctx & c) {
    platform::Status out;
    auto body = record_body(c, out);
    if (!body) return out;
    const Called r = call(c, "menubar_set", commands::Payload::one_argument("snapshot", std::move(*body)));
    if (r.bad_args) return fail(c, 400, "The menu bar snapshot is not valid: " + r.message());
    return answer_with(c, r, 500, [&](const Json &) { return Json{{"ok", true}, {"acts", acts(c)}}; });
}

platform::Status session(Ctx & c) {
    const std::string_view p = c.path();
    if (c.is("POST") && p == "/api/session/quit") {
        // The answer goes out first: the program ends inside the call.
        if (!c.services.routes || !c.services.routes->find("session_quit"))
            return answer(c, call(c, "session_quit"), 500);
        auto sent = ok(c);
        (void)call(c, "session_quit");
        return sent;
    }
    if (c.is("POST")) {
        platform::Status out;
        auto body = json_body(c, out);
        if (!body) return out;
        if (p != "/api/session/hold") return not_found(c);
        const auto active = body->is_object() ? body->find("active") : body->end();
        if (!body->is_object() || active == body->end() || !active->is_boolean())
            return fail(c, 400, "The hold needs a value for active.");
        Json args{{"active", *active}};
        // A refusal is the request's fault when the tab names itself or claims the meeting.
        bool named = true;
        // A tab's claim on the live meeting: it runs in the browser, whatever
        // it says. A null page names none, as the command reads it.
        if (const auto page = body->find("page"); page != body->end() && !page->is_null()) {
            args["page"] = *page;
            for (const char * k : {"session", "title", "kind"})
                if (const auto v = body->find(k); v != body->end()) args[k] = *v;
            args["where"] = "browser";
        } else {
            // A tab's plain hold is the tab's own, never the window's: a tab
            // that names itself none (or null, which the command reads as
            // none) holds as "".
            const auto holder = body->find("holder");
            named = holder != body->end() && !holder->is_null();
            args["holder"] = named ? *holder : Json("");
        }
        const int refused = named ? 400 : 500;
        return answer_with(c, call(c, "session_hold", std::move(args)), refused, [&](const Json & r) {
            Json out{{"ok", true}, {"asks", asks(c)}};
            if (r.is_object() && r.contains("live")) out["live"] = r.at("live");
            return out;
        });
    }
    if (c.is("GET") && p == "/api/session/close-asked") return ok_json(c.ex, Json{{"ok", true}, {"asks", asks(c)}});
    return not_found(c);
}

}  // namespace

Taken app_routes(Ctx & c) {
    const std::string_view p = c.path();
    if (p.starts_with("/api/session/")) return session(c);
    if (p == "/api/config") return config(c);
    if (p == "/api/owner") return owner(c);
    if (p == "/api/local-addresses") return addresses(c);
    if (p == "/api/page-values") return page_values(c);
    if (c.is("GET")) {
        if (p == "/api/machine") return answer(c, call(c, "machine_profile"), 500);
        if (p == "/api/update") return answer(c, call(c, "update_status"), 500);
        if (p == "/api/launch") return answer(c, call(c, "launch_settings"), 500);
        if (p == "/api/menubar") return ok_json(c.ex, Json{{"ok", true}, {"acts", acts(c)}, {"shown", shown(c)}});
        return std::nullopt;
    }
    if (!c.is("POST")) return std::nullopt;
    if (p == "/api/update/check") return answer_with(c, call(c, "update_check"), 500, ok_record);
    if (p == "/api/update/restart") return answer_with(c, call(c, "update_restart"), 409, ok_record);
    if (p == "/api/capture") return answer_with(c, call(c, "capture_alive"), 500, ok_record);
    if (p == "/api/menubar") return menubar_post(c);
    // Refused while no panel shows the status item: the window stays.
    if (p == "/api/menubar/hide") return answer_with(c, call(c, "menubar_hide"), 409, ok_record);
    if (p == "/api/open-url") {
        platform::Status out;
        auto body = json_body(c, out);
        if (!body) return out;
        return answer_with(c, call(c, "open_url", Json{{"url", text(*body, "url")}}), 400, ok_record);
    }
    if (p == "/api/export-markdown") {
        platform::Status out;
        Json args;
        {
            auto body = json_body(c, out);
            if (!body) return out;
            args = Json{{"filename", text(*body, "filename")}, {"content", text(*body, "content")}};
        }
        // The save dialog waits for a person, as long as the person takes:
        // meanwhile this request holds no more room for bodies than the text
        // it saves, and that room is set aside, so that no upload waits for
        // the person to answer.
        c.ex.keep_room(args["filename"].get_ref<const std::string &>().size() + args["content"].get_ref<const std::string &>().size());
        c.ex.wait_aside();
        return answer_with(c, call(c, "export_markdown", std::move(args)), 500,
                           [](const Json & path) { return Json{{"ok", true}, {"path", path}}; });
    }
    return std::nullopt;
}

}  // namespace twin::routes
