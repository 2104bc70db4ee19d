/*
 * Writes small model files that carry a fixed story, one in the scripted format and one in the
 * whisper format, so that tests know the transcript in advance.
 */
#include "fixtures.h"
#include "profiles/whisper_profile.h"
#include "script_model.h"

namespace engine_test {

void write_story_model(const std::filesystem::path & file) {
    const int story[] = {1, 2, 3, 4, 5, 7};
    const int next[] = {1, 2, 3, 4, 5, 7, kScriptBlank};
    const int dur[] = {2, 1, 1, 2, 1, 3, 4};
    write_script_model(file, story, next, dur);
}

void write_whisper_story(const std::filesystem::path & file, bool multilingual) {
    modelwriter::WhisperSpec spec;
    spec.multilingual = multilingual;
    spec.d = 32;
    spec.enc_layers = 1;
    spec.dec_layers = 1;
    spec.chain = modelwriter::whisper_story_chain(multilingual);
    // A failed ASSERT leaves only this function, so callers must check for it themselves.
    ASSERT_TRUE(modelwriter::write_whisper_pair(spec, "", file.string()));
}

}  // namespace engine_test
