// The greedy decoder's step graphs when the session's worker threads cannot
// be started: the decode runs on the threads that start, here the caller
// alone, and gives the tokens it gives on one thread.
#include <sys/wait.h>
#include <unistd.h>


#include "arch/parakeet/parakeet_run.h"
#include "heads.h"
#include "engine_test_support.h"

namespace parakeet_test {
namespace {

using transcribe::parakeet::ParakeetSession;
using transcribe::parakeet::TdtToken;

// Frames enough that projecting them all is work for more than one thread.
constexpr int32_t kManyFrames = 1 << 19;

// 0: the planned tokens; 1: other tokens; 2: the decode failed.
int decode_on(int32_t n_threads) {
    TempDir dir;
    pk::Plan plan;
    tdt_head(plan);
    Loaded loaded = write_and_load(dir, plan, [](modelwriter::GgufBuilder &) {});
    if (loaded.status != TRANSCRIBE_STATUS_OK || !loaded.model) return 2;
    SessionPtr session = new_session(loaded.model.get());
    auto & s = *dynamic_cast<ParakeetSession *>(session.get());
    s.n_threads = n_threads;
    // The planned tokens first; the rest are blanks that jump three frames.
    std::vector<float> enc = frames({frame({0}), frame({7}), frame({1}), frame({2}), frame({3}), frame({7}),
                                     frame({7}), frame({4})});
    const std::vector<float> blank = frame({3});
    while (static_cast<int32_t>(enc.size() / kD) < kManyFrames) enc.insert(enc.end(), blank.begin(), blank.end());
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    if (transcribe::parakeet::decode_and_populate(s, *loaded.pk(), p, enc.data(), kManyFrames, kD, -1, nullptr) !=
        TRANSCRIBE_STATUS_OK) {
        return 2;
    }
    const std::vector<std::array<int32_t, 3>> want = {{1, 0, 2}, {2, 2, 1}, {3, 3, 1}, {4, 7, 1}};
    if (s.raw_tokens.size() != want.size()) return 1;
    for (size_t i = 0; i < want.size(); ++i) {
        const TdtToken & t = s.raw_tokens[i];
        if (t.id != want[i][0] || t.frame != want[i][1] || t.duration != want[i][2]) return 1;
    }
    return 0;
}

TEST(DecoderThreads, NoWorkerCanStartTheCallerDecodesAlone) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves thread stacks of its own";
#endif
    ASSERT_EQ(decode_on(1), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (const int e = engine_test::make_every_thread_start_fail()) ::_exit(e);
        ::_exit(decode_on(4));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WEXITSTATUS(status) == 4) GTEST_SKIP() << "this system grants a stack of any size";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace parakeet_test
