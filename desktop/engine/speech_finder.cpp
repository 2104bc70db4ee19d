/*
 * Falls back to the level rule also when the voice-activity model gives no result; its empty list
 * still counts.
 */
#include "engine/speech_finder.h"

#include "engine/vad.h"

namespace engine {

FoundSpeech find_speech(std::span<const float> samples, const std::filesystem::path & model) {
    if (auto vad = find_vad_model(model)) {
        if (auto spans = vad_speech(samples, *vad)) return FoundSpeech{std::move(*spans), true};
    }
    return FoundSpeech{level_speech(samples), false};
}

}  // namespace engine
