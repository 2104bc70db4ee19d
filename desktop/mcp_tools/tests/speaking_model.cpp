#include "speaking_model.h"

#include "../../engine/tests/script_model.h"

namespace mcp_tools_test {

// A TDT decoder that ignores the audio: the predictor remembers which word
// of the sentence came last (unit k after the k-th word), and the joint
// picks the next word and how many frames it lasts from that; after the
// last word only blanks follow, four frames at a time.
//   word:      the  cat  sat
//   frame:     0    2    3
//   duration:  2    1    2
void write_speaking_model(const std::filesystem::path & file, bool silent) {
    using engine_test::kScriptBlank;
    const int sentence[] = {1, 2, 4};  // "▁the", "▁cat", "▁sat" of the tiny vocabulary
    int next[] = {1, 2, 4, kScriptBlank};
    if (silent) next[0] = kScriptBlank;  // a blank at the start: it never says a word
    int frames[] = {2, 1, 2, 4};
    if (silent) frames[0] = 4;
    engine_test::write_script_model(file, sentence, next, frames);
}

}  // namespace mcp_tools_test
