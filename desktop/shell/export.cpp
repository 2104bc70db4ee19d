/*
 * Turns a chosen save location into a local path and writes markdown there. The command handler
 * calls save_markdown, which asks the dialog, converts a URI through file_uri_path when needed and
 * then writes atomically. A cancelled dialog travels as a success holding an empty optional, apart
 * from failures, and reaches the page as JSON null.
 */
#include "shell/export.h"

#include <glib.h>

#include "platform/atomic_file.h"

namespace shell {

std::optional<std::string> file_uri_path(std::string_view uri) {
    const std::string text(uri);
    gchar * host = nullptr;
    gchar * path = g_filename_from_uri(text.c_str(), &host, nullptr);
    std::optional<std::string> out;
    if (path && (!host || !*host || std::string_view(host) == "localhost")) out = std::string(path);
    g_free(path);
    g_free(host);
    return out;
}

platform::Result<std::optional<std::string>> save_markdown(const commands::AppHandle & app, std::string_view filename,
                                                           std::string_view content) {
    if (!app) return platform::fail("the save dialog is not available");
    auto chosen = app->save_dialog({std::string(filename), "Markdown", "md"});
    if (!chosen) return platform::fail(chosen.error());
    if (!*chosen) return std::optional<std::string>();
    std::string path = (*chosen)->path;
    // A plain path is used as it stands; decoding it as a URI would fail.
    if ((*chosen)->is_uri) {
        auto local = file_uri_path(path);
        if (!local) return platform::fail("URL is not a valid path");
        path = *local;
    }
    if (auto written = platform::write_file_atomic(path, content); !written) return platform::fail(written.error());
    return std::optional<std::string>(path);
}

void install_commands(commands::Routes & r) {
    r.add("export_markdown", [](commands::Request & rq) {
        const std::string filename = rq.string("filename");
        const std::string content = rq.string("content");
        auto saved = save_markdown(rq.app(), filename, content);
        if (!saved) return commands::Outcome::failure(saved.error());
        return commands::Outcome::success(*saved ? commands::Json(**saved) : commands::Json(nullptr));
    });
}

}  // namespace shell
