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
};

// The first model candidate that exists: the "model" of stt.json, the
// TRANSCRIBE_MODEL variable, the downloaded default model, then
// "models/ggml-base.bin" below each source root. Reads settings and the file
// system only; never fails.
std::optional<Engine> resolve();

// The working folder and each of its parents, then the executable's folder
// path and each of its parents, each once, nearest first.
std::vector<std::filesystem::path> repo_roots();

// File name of the one speech model the program downloads into models/.
inline constexpr const char * kDefaultModelFile = "nemotron-3.5-asr-streaming-0.6b-Q8_0.gguf";

}  // namespace engine
