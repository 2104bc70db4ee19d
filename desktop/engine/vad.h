// The voice-activity model that finds the speech of a recording when one is
// installed: a Silero model file (GGUF, or the legacy .bin) in the
// program's model folders (settings::model_folders) or beside the speech
// model. Like the speech model it stays loaded between calls, with its
// weights copied, and is loaded again when its file changes.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "engine/speech.h"

namespace engine {

// The voice-activity model file to use with the speech model at
// `speech_model`: in the program's model folders, then in the speech model's
// folder, the file whose name begins with "silero" and ends in ".gguf" or
// ".bin" (the highest name first, GGUF before .bin at the same name). A file
// that another user could have put or changed (platform/ownership.h) is
// passed over, with one line on standard error.
std::optional<std::filesystem::path> find_vad_model(const std::filesystem::path & speech_model);

// The speech stretches of 16 kHz audio by the model at `vad`; none when the
// model cannot load or score (written to standard error once per file).
std::optional<std::vector<SampleSpan>> vad_speech(std::span<const float> samples, const std::filesystem::path & vad);

// Drops the loaded voice-activity model, if any.
void unload_vad();

}  // namespace engine
