// The data folder and the shell's small settings files: ui.json {locale},
// owner.json {name}. llm.json lives in llm.h, stt.json in stt.h.
//
// Every settings file is one JSON object written whole. A reader takes a
// missing file, a read error, text that is no JSON, gives a key twice in one
// object or nests far deeper than any settings record, a value that is no
// object and a member of the wrong type as the defaults, silently, and never
// writes: the file stays as it is until the next write.
// A writer creates the folder, keeps a file that holds something yet reads as
// no object (bad JSON, a key twice, another value) beside it as
// "<name>.damaged", then replaces the file atomically with pretty
// JSON (two-space indent, members in byte order of their names, no final
// newline, "{}" when empty).
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keychain.h"
#include "platform/result.h"

namespace settings {

// The application identifier: the name of the data folder.
inline constexpr const char * kAppId = "com.tavelle.ossler";

// The program's keychain item named `name` for this run: "<name>", or
// "<name>@<data folder>" when the launch fixes the data folder, so that a run
// with a data folder of its own keeps secrets of its own beside its settings
// files and never reads or replaces those of the user's own Ossler.
platform::keychain::Item keychain_item(std::string_view name);

// The launch data folder when set, else $XDG_DATA_HOME/<app id> (default
// ~/.local/share/<app id>). Never fails; creates nothing.
std::filesystem::path data_dir();

// The data folder as it is without a launch data folder: $XDG_DATA_HOME/<app
// id> (default ~/.local/share/<app id>). Speech models installed for this
// user live in its "models" folder, whatever folder a launch variable
// chooses for the settings.
std::filesystem::path default_data_dir();

// The user's home folder: HOME when it is an absolute path, else the one the
// user database names. Never a relative path: that would put the data folder
// wherever the program was started.
std::filesystem::path home_dir();

// The object of a settings file, or an empty object (see above).
nlohmann::json read_object(const std::filesystem::path & file);

// The byte form of a settings file.
std::string pretty(const nlohmann::json & object);

// Creates the file's folder, then writes the object whole and atomically.
// Errors are the system's text, e.g. "Permission denied (os error 13)".
platform::Status write_object(const std::filesystem::path & file, const nlohmann::json & object);

// ui.json: "en", "de" or "de-x-sie" ("de-x-du" reads as "de"), or nothing.
std::optional<std::string> stored_locale();
// Stores exactly "en", "de" or "de-x-sie" and then makes it the active
// locale; anything else is refused with native.settings.localeUnknown.
platform::Status ui_locale_set(std::string_view locale);

// owner.json.
std::string clean_owner_name(std::string_view text);
std::string owner_name_get();
platform::Status owner_name_set(std::string_view name);

}  // namespace settings
