/*
 * Serialises JSON values and sends them through the exchange; the value and error helpers go
 * through dump and then json, where the headers are set.
 */
#include "twin/reply.h"

namespace twin {

std::string dump(const commands::Json & value) {
    // The default handler would throw on ill-formed UTF-8; an indent of -1 keeps everything on one
    // line.
    return value.dump(-1, ' ', false, commands::Json::error_handler_t::replace);
}

platform::Status json(http::Exchange & ex, int status, std::string_view text) {
    return ex.reply(status, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}, text);
}

platform::Status ok_json(http::Exchange & ex, const commands::Json & value) { return json(ex, 200, dump(value)); }

platform::Status json_value(http::Exchange & ex, int status, const commands::Json & value) {
    return json(ex, status, dump(value));
}

platform::Status err(http::Exchange & ex, int status, std::string_view message) {
    commands::Json body = commands::Json::object();
    body["error"] = message;
    return json(ex, status, dump(body));
}

}  // namespace twin
