/*
 * Runs two seconds of synthetic audio through a freshly written tiny model for each of the three
 * heads, requiring only that loading and running succeed; the text and token count are printed,
 * not checked.
 */
#include "parakeet_fixture.h"

namespace parakeet_test {
namespace {

TEST(ParakeetSmoke, LoadsAndRunsEveryHead) {
    for (const char * head : {"tdt", "rnnt", "ctc"}) {
        TempDir dir;
        LogCapture log;
        pk::Spec spec;
        spec.head = head;
        Loaded l = write_and_load(dir, spec);
        ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK) << head << "\n" << log.all();
        SessionPtr s = new_session(l.model.get());
        const auto audio = test_audio(32000);
        ASSERT_EQ(transcribe_run(s.get(), audio.data(), (int32_t) audio.size(), nullptr), TRANSCRIBE_STATUS_OK)
            << head << "\n" << log.all();
        std::printf("%s: '%s' tokens=%d\n", head, transcribe_full_text(s.get()), transcribe_n_tokens(s.get()));
    }
}

}  // namespace
}  // namespace parakeet_test
