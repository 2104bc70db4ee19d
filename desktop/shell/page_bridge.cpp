/*
 * Answers command calls that the page sends as JSON messages. A message is parsed, checked as an
 * envelope, tested against the permissions for its page and command, and then either answered here
 * as a window facility or handed to the dispatcher. Replies are envelopes with an ok flag and
 * either a value or an error, both already JSON text that is spliced in unescaped.
 */
#include "shell/page_bridge.h"

#include <algorithm>

#include "assets/permissions.h"
#include "commands/strict_json.h"
#include "platform/url.h"
#include "platform/web_shell.h"

namespace shell {

namespace {

using commands::Json;

std::string json_text(std::string_view text) {
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The shell's own facilities the page uses ("plugin:<facility>|<op>").
bool answer_facility(const commands::AppHandle & app, std::string_view cmd, std::function<void(std::string)> & reply) {
    if (cmd == "plugin:window|is_fullscreen") {
        auto window = app ? app->main_window() : nullptr;
        // A missing window or a failed query counts as false, so the page gets an answer and not
        // an error.
        const bool fs = window ? window->is_fullscreen().value_or(false) : false;
        reply(ok_envelope(fs ? "true" : "false"));
        return true;
    }
    if (cmd == "plugin:window|is_visible") {
        auto window = app ? app->main_window() : nullptr;
        const bool visible = window ? window->is_visible().value_or(false) : false;
        reply(ok_envelope(visible ? "true" : "false"));
        return true;
    }
    return false;
}

}  // namespace

bool own_page(std::string_view page_uri) {
    const std::string_view origin = platform::kPageOrigin;
    if (!page_uri.starts_with(origin)) return false;
    const std::string_view rest = page_uri.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string ok_envelope(std::string_view value_json) {
    return std::string("{\"ok\":true,\"value\":").append(value_json).append("}");
}

std::string error_envelope(std::string_view error_json) {
    return std::string("{\"ok\":false,\"error\":").append(error_json).append("}");
}

void handle_page_message(commands::Dispatcher & dispatcher, const commands::AppHandle & app, std::string_view message,
                         std::string_view page_uri, std::function<void(std::string)> reply) {
    // A key given twice in the envelope makes it no command call; one given
    // twice inside the arguments makes the argument it lies in unreadable.
    commands::StrictJson parsed;
    try {
        parsed = commands::read_noting_repeats(message);
    } catch (const Json::exception &) {
        // Null is not an object, so unparsable text falls into the envelope refusal below.
        parsed.value = Json();
    }
    Json & call = parsed.value;
    const bool envelope_repeats = std::any_of(parsed.repeats.begin(), parsed.repeats.end(), [](const auto & r) {
        return r.first_step() != "args";
    });
    // The order matters: operator[] throws on an array and would insert a missing key, so the type
    // and presence are tested first.
    if (envelope_repeats || !call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
        reply(error_envelope(json_text("The message is not a command call.")));
        return;
    }
    const std::string cmd = call["cmd"].get<std::string>();
    commands::StrictJson args{call.contains("args") ? std::move(call["args"]) : Json::object(), parsed.repeats_inside("args")};
    // Absent arguments and an explicit null both reach the command as an empty object.
    if (args.value.is_null()) args.value = Json::object();

    // Checked before either route, so facilities need permission too. A refusal reads the same as
    // an unknown facility.
    if (!assets::permits("main", own_page(page_uri), cmd)) {
        reply(error_envelope(json_text(commands::not_found_message(cmd))));
        return;
    }
    if (cmd.starts_with("plugin:")) {
        if (!answer_facility(app, cmd, reply)) reply(error_envelope(json_text(commands::not_found_message(cmd))));
        return;
    }
    // The callback holds its own copy of reply, so it stays valid if the answer comes after this
    // function has returned.
    dispatcher.invoke(cmd, commands::Payload::from_read(std::move(args)), app, [reply](commands::Answer a) {
        reply(a.ok ? ok_envelope(a.json) : error_envelope(a.json));
    });
}

}  // namespace shell
