// The speech-model files found on this computer, and the chosen one in
// stt.json {"model": path}.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/json.h"
#include "platform/result.h"

namespace settings {

struct SttModel {
    std::string path;    // folder joined with the file name, as text
    std::string name;    // the file name as found
    std::uint64_t sizeMB = 0;  // bytes / 1,000,000, rounded down
    std::string source;  // where it was found
    bool englishOnly = false;

    commands::Json to_json() const;  // {path, name, sizeMB, source, englishOnly}
};

// File name of the one speech model the program downloads into models/.
inline constexpr const char * kDefaultModelFile = "nemotron-3.5-asr-streaming-0.6b-Q8_0.gguf";

// The program's own model folders: the data folder's "models" (where
// downloads go), then the default data folder's "models" (where speech
// models are installed for this user) when a launch variable moved the data
// folder elsewhere.
std::vector<std::filesystem::path> model_folders();

// Where the scan looks; scan() uses the real places.
struct ScanPlaces {
    std::filesystem::path downloads;            // <data folder>/models
    std::string downloads_label;                // native.models.source
    std::filesystem::path installed;            // <default data folder>/models when it differs, else empty
    std::string installed_label;                // native.models.sourceInstalled: files in either folder
                                                // that are not the downloadable model
    std::vector<std::filesystem::path> roots;   // source roots; the first with a "models" folder that only this
                                                // user and the system may change counts, and of its files those
                                                // that only they may change
    std::filesystem::path handy;                // the models folder of the Handy speech app
    std::filesystem::path hub;                  // the Hugging Face hub cache
};
ScanPlaces scan_places();

// The working folder and each of its parents, then the executable's folder
// path and each of its parents, each once, nearest first: the source roots
// of the scan, and of the engine's last fall-back model.
std::vector<std::filesystem::path> repo_roots();

// Every model file of the places, sorted by name (bytes, stable). Folders that
// cannot be read contribute nothing; never fails.
std::vector<SttModel> scan(const ScanPlaces & places = scan_places());

// Appends the model files of one folder (subfolders are not entered). With
// `hub`, a ".bin" file counts only when its name begins with "ggml-".
// Voice-activity models (names beginning with "silero") are no speech
// models and are left out.
void add_dir(std::vector<SttModel> & list, const std::filesystem::path & folder, std::string_view source, bool hub);

// Whether a file name marks an English-only model.
bool english_only(std::string_view file_name);

std::filesystem::path stt_path();

// The chosen model's path, or the empty string; also when another user of
// this computer could change what lies at that path (as stt_pick_model
// refuses).
std::string selected();

// Why the file at a path cannot be a speech model, in the active locale, or
// nothing when it looks whole: the engine's look at a model file
// (engine/model_file.h), handed in by the modules above.
using ModelFileCheck = std::function<std::optional<std::string>(const std::filesystem::path &)>;

// Chooses the model (the string as received); refuses a non-empty path that
// holds NUL (native.settings.modelNul), with nothing behind it
// (native.settings.modelMissing), that another user of this computer could
// change (native.settings.modelUnusable, with why; the file is not looked
// into) or with something `usable` finds cannot be a speech model
// (native.settings.modelUnusable, with why), and then keeps the earlier
// choice. The empty string clears the choice ("{}"). Without
// `usable` only the path is judged. Picks take effect in the order they
// came: one that a later pick has already replaced changes nothing.
platform::Status stt_pick_model(std::string_view model, const ModelFileCheck & usable = {});

// Clears the choice when it names this path (component by component).
void unpick(const std::filesystem::path & path);

// Chooses the path (judged as by stt_pick_model) unless a chosen file still
// exists.
void pick_if_none(const std::filesystem::path & path, const ModelFileCheck & usable = {});

// The stt_models reply: {"models": [...], "selected": "..."}.
commands::Json stt_models_record(const std::vector<SttModel> & models, const std::string & chosen);

}  // namespace settings
