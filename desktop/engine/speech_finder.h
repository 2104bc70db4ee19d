// Which rule finds the speech of a recording before it is transcribed: the
// voice-activity model when one is installed (see vad.h), else the level
// rule (see speech.h).
#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "engine/speech.h"

namespace engine {

struct FoundSpeech {
    std::vector<SampleSpan> spans;
    // The finder can tell that a recording holds no speech at all (a
    // voice-activity model can; the level rule cannot, so without stretches
    // the whole recording still goes to the speech model).
    bool tells_silence = false;
};

// The speech of 16 kHz audio that is about to be transcribed with the speech
// model at `model`.
FoundSpeech find_speech(std::span<const float> samples, const std::filesystem::path & model);

}  // namespace engine
