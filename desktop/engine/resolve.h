// Which speech engine and model the session back end would use now.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace engine {

struct Engine {
    std::filesystem::path model;               // the model file
    std::optional<std::filesystem::path> cli;  // a command-line engine program, if any
    std::string flavor;                        // "harlune.cpp"
    // Found where others may put files (the walk up the source roots), not
    // named by the user: loaded only when the opened file and the folders
    // above it are this user's or the system's alone.
    bool only_if_own = false;
};

// The first model candidate that exists: the "model" of stt.json, the
// TRANSCRIBE_MODEL variable, the downloaded default model, the first speech
// model (by name) in the program's model folders (settings::model_folders;
// where set-up installs the models it makes), then "models/ggml-base.bin"
// below each source root, when only this user or the system can have put it
// there (settings::repo_roots). Reads settings and the file system only;
// never fails.
std::optional<Engine> resolve();

// The engine as the interface reports it: what resolve() finds, and, when
// its model cannot run, why (in the active locale): its load or session
// failed (until the file changes), or the file cannot be a speech model at
// all (model_file.h). A model not tried yet that looks whole has no problem.
struct EngineState {
    std::optional<Engine> engine;
    std::optional<std::string> problem;
};
EngineState engine_state();

}  // namespace engine
