// Which rule finds the speech of a recording before it is transcribed.
#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "engine/speech.h"

namespace engine {

// The speech stretches of 16 kHz audio that is about to be transcribed with
// the speech model at `model`: by the level rule.
std::vector<SampleSpan> find_speech(std::span<const float> samples, const std::filesystem::path & model);

}  // namespace engine
