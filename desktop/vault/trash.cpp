// The system Trash through GIO (the freedesktop.org Trash).
#include <gio/gio.h>

#include "vault/delete.h"
#include "vault/text.h"

namespace vault::del::platform {

std::optional<std::string> trash(const fs::path & path) {
    if (path.native().find('\0') != std::string::npos) return std::string("a path with a NUL byte");
    GFile * file = g_file_new_for_path(path.c_str());
    if (file == nullptr) return std::string("no file manager");
    GError * error = nullptr;
    const gboolean ok = g_file_trash(file, nullptr, &error);
    g_object_unref(file);
    if (ok) return std::nullopt;
    std::string text = error != nullptr && error->message != nullptr ? utf8_lossy(error->message) : "unknown";
    if (error != nullptr) g_error_free(error);
    return text;
}

}  // namespace vault::del::platform
