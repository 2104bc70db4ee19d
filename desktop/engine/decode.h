// Transcription of WAV recordings with one speech model that stays loaded
// between calls (the resident model), under the process-wide decode turn
// that lets one transcription decode at a time.
//
// The model hears the speech of a recording, not the silence or noise
// around it: the speech with a little of its surroundings, pauses longer
// than a second shortened (see speech.h); a long recording goes in pieces of
// at most 20 s, each under a turn of its own. The times of the words count
// from the start of the recording the caller sent.
//
// Lock order on the decode path: the speech finder's model (released
// before the turn); the decode turn; the failed-model record (released
// again); the resident model, inside which the binding takes the model's
// compute lock; after the resident is released, the time of the last
// decode. Nothing else is taken while one of these is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/transcript_text.h"
#include "engine/turn.h"
#include "platform/result.h"

namespace engine {

// Transcribes one 16 kHz mono 16-bit WAV. `lang` is a language code or
// "auto"; `model`, when given, replaces the resolved model file. Blocks for
// the whole decode. Failures are messages in the active locale, except
// "No transcription engine is configured." when no model is found. A model
// file that changed since it was loaded is loaded again. With a `deadline`,
// no piece is started after it: the call fails with "The transcription ran
// out of time." instead (a piece that runs is finished).
platform::Result<Decoded> transcribe_wav_with(std::string_view wav, std::string_view lang,
                                              const std::optional<std::filesystem::path> & model = std::nullopt,
                                              std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Drops the resident model, if any (waits for a running decode), and the
// voice-activity model.
void unload();

// Drops the resident model only when it was loaded from `path`.
void unload_model(const std::filesystem::path & path);

// The file the resident model was loaded from, if one is loaded.
std::optional<std::filesystem::path> resident_path();

// The binding's reason why the model at `path` did not load or open a
// session, when it failed and the file has not changed since; nothing
// otherwise.
std::optional<std::string> load_error(const std::filesystem::path & path);

namespace testing {
// CPU threads of the sessions opened from now on (0: the engine's default);
// for tests and benchmarks. The resident model is reopened on its next use.
void set_session_threads(int32_t n);
}  // namespace testing

}  // namespace engine
