// The default speech model: downloaded once into the data folder's "models"
// folder, on request, and removable again. One download thread at a time
// fills the process-wide download table that the interface polls through
// speech_model_status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "commands/json.h"
#include "models/fetch.h"
#include "platform/result.h"

namespace models {

// The speech model's catalogue entry.
extern const ModelEntry SPEECH;

// <data folder>/models
std::filesystem::path models_dir();

namespace downloads {

// The state of one model's download since the program started.
struct State {
    bool running = false;
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    std::optional<std::string> error;
    bool checking = false;
};

// File name → state, behind one mutex; held only for single reads and
// updates, never across network work. A removal holds it while it deletes
// the model's files, so no download starts between its check and its act.
struct Table {
    std::mutex m;
    std::map<std::string, State, std::less<>> entries;
};
Table & D();

}  // namespace downloads

// {"running", "received", "total", "error", "phase"}
struct Download {
    downloads::State state;
    commands::Json to_json() const;
};

// {"installed", "name", "bytes", "download", "engineModel", "sameFileAt",
// "unavailable"}; "unavailable" says why the model cannot be downloaded
// here (its file is not pinned), or is null.
struct ModelStatus {
    std::optional<std::filesystem::path> installed;
    std::string name;
    std::uint64_t bytes = 0;
    Download download;
    std::optional<std::filesystem::path> engineModel;
    std::optional<std::filesystem::path> sameFileAt;
    std::optional<std::string> unavailable;
    std::string source;  // the repository the file is published in
    commands::Json to_json() const;
};

// models/<file name> when it is a regular file (links followed). Size and
// digest are not read: a file only gets this name after its digest matched.
std::optional<std::filesystem::path> installed(const ModelEntry & entry);

// 0 when installed; else the bytes the part file does not hold yet.
std::uint64_t missing_bytes(const ModelEntry & entry);

// The first speech-model file the settings scan finds outside `models_folder`
// with the entry's exact file name and size (links followed); digests are not
// read.
std::optional<std::filesystem::path> same_file_elsewhere(const ModelEntry & entry, const std::filesystem::path & models_folder);

ModelStatus status(const ModelEntry & entry);

// Why the entry cannot be downloaded, in the active locale, or nothing.
std::optional<std::string> unavailable(const ModelEntry & entry);

// Starts the download thread unless the model is installed or a download of
// it runs; returns at once. An entry that cannot be downloaded starts
// nothing: its reason becomes the download's error at once.
void start_download(const ModelEntry & entry);

// Deletes the model and its part file unless a download runs or `in_use`
// says a meeting used the model lately; answers the status afterwards, or
// the refusal in the active locale.
platform::Result<ModelStatus> remove(const ModelEntry & entry, const std::function<bool()> & in_use);

// The commands' operations on SPEECH.
void speech_model_download();
platform::Result<ModelStatus> speech_model_remove();

}  // namespace models
