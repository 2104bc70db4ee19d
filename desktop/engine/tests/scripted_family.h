// A model family that exists only in these tests: its runs answer what the
// test scripts (words, segments, text or a failure), so the transcription
// path around the engine can be checked case by case. Files of this family
// are GGUF files with "general.architecture" = "scripted" and no tensors.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/model.h"

namespace scripted {

struct Word {
    std::string text;
    int64_t t0, t1;
};
struct Segment {
    std::string text;
    int64_t t0, t1;
};

// What a run answers: a status, and on success the text, words and segments.
struct Reply {
    transcribe_status status = TRANSCRIBE_STATUS_OK;
    std::string text;
    std::vector<Word> words;
    std::vector<Segment> segments;
    int32_t timestamp_kind = TRANSCRIBE_TIMESTAMPS_WORD;
};

struct Script {
    // Called for every run with the samples and the language passed (none
    // when no language); the default answers an empty result.
    std::function<Reply(std::span<const float>, const std::optional<std::string> &)> run;
    // Called inside every load of a model file of the family (a test may
    // hold the load there).
    std::function<void()> load;
    bool refuse_session = false;
};

// Registers the family (once) and resets the script and the counters.
void reset();
Script & script();  // set before the calls it is meant for
int loads();
int runs();

// Writes a model file of the family (languages "en" and "de").
void write_model(const std::filesystem::path & file);

}  // namespace scripted
