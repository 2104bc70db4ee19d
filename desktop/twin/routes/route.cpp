/*
 * Runs command handlers for the routes and turns their outcomes into replies. A route reads its
 * body with json_body or record_body, hands the arguments to call, and passes the resulting Called
 * to answer, or words the reply itself from message and fail. What a handler throws ends in call
 * and reaches the route as a failed Called.
 */
#include "twin/routes/route.h"

#include <cstdio>

#include "commands/call.h"
#include "commands/table.h"
#include "i18n/i18n.h"
#include "twin/request.h"

namespace twin::routes {

std::optional<std::string> Ctx::query(std::string_view name) const { return twin::query(ex.target(), name); }

// Tries the plain text first, then a record's "error" text; a value of another shape is written
// out as JSON, so the reply has some text even for a null value.
std::string Called::message() const {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object() && value.contains("error") && value["error"].is_string()) return value["error"].get<std::string>();
    return dump(value);
}

namespace {

// The reason part of "invalid args `key` for command `name`: reason".
std::string arg_reason(const std::string & what) {
    // The key's closing backtick is followed by " for", so the first match is the one after the
    // command name: "invalid args `id` for command `x`: missing" gives "missing". Text without the
    // mark is returned whole.
    const auto cut = what.find("`: ");
    return cut == std::string::npos ? what : what.substr(cut + 3);
}

}  // namespace

Called call(const Ctx & c, std::string_view command, Json args) {
    return call(c, command, commands::Payload::object(std::move(args)));
}

Called call(const Ctx & c, std::string_view command, commands::Payload args) {
    const commands::CommandInfo * info = commands::find_command(command);
    const commands::Handler * handler = c.services.routes ? c.services.routes->find(command) : nullptr;
    if (!info || !handler) {
        // The same answer the dispatcher gives for a module that is not built in.
        std::string text = i18n::message("native.shell.notAvailable", {{"command", command}});
        // A name that the command table does not know has no info and so gets the plain text
        // below.
        if (info && info->fault_record) return {false, Json{{"code", "failed"}, {"error", std::move(text)}}};
        return {false, Json(std::move(text))};
    }
    commands::Request rq(std::string(command), std::move(args), c.services.app);
    try {
        commands::Outcome out = (*handler)(rq);
        return {out.ok, std::move(out.value)};
    } catch (const commands::ArgError & e) {
        return {false, Json(arg_reason(e.what())), true};
    } catch (const std::exception & e) {
        std::fprintf(stderr, "twin: %.*s stopped: %s\n", static_cast<int>(command.size()), command.data(), e.what());
    } catch (...) {
        std::fprintf(stderr, "twin: %.*s stopped\n", static_cast<int>(command.size()), command.data());
    }
    // The exception's own text goes to stderr only; the caller gets this general sentence.
    return {false, Json("The command " + std::string(command) + " stopped unexpectedly.")};
}

platform::Status answer(Ctx & c, const Called & r, int status) {
    if (!r.ok) return fail(c, status, r.message());
    return ok_json(c.ex, r.value);
}

Json ok_record(const Json &) { return Json{{"ok", true}}; }

platform::Status ok(Ctx & c) { return ok_json(c.ex, Json{{"ok", true}}); }

platform::Status fail(Ctx & c, int status, std::string_view message) { return err(c.ex, status, message); }

platform::Status not_allowed(Ctx & c) { return fail(c, 405, "This HTTP method is not allowed."); }

platform::Status not_found(Ctx & c) { return fail(c, 404, "The requested resource was not found."); }

std::optional<commands::StrictJson> record_body(Ctx & c, platform::Status & out) {
    auto body = body_json(c.ex);
    if (!body.ok()) {
        out = fail(c, body.status, body.error);
        return std::nullopt;
    }
    return std::move(body.read);
}

std::optional<Json> json_body(Ctx & c, platform::Status & out) {
    auto body = record_body(c, out);
    if (!body) return std::nullopt;
    // Only the first repeated key is named in the reply.
    if (!body->repeats.empty()) {
        out = fail(c, 400, "The request contains invalid JSON: " + body->repeats.front().message());
        return std::nullopt;
    }
    return std::move(body->value);
}

std::string text(const Json & body, std::string_view key) { return opt_text(body, key).value_or(std::string()); }

std::optional<std::string> opt_text(const Json & body, std::string_view key) { return commands::text_member(body, key); }

}  // namespace twin::routes
