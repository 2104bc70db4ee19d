// Tensor dumps of a cache-aware stream: every chunk writes the caches of its
// first, middle and last encoder layer as it reads them and as it leaves
// them. The dump folder is read once per process, so each stream runs in a
// fresh child process writing into its own folder; the parent reads the files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "dump_files.h"
#include "heads.h"

namespace parakeet_test {
namespace {

using engine_test::dumped;
using engine_test::read_dump;

// Streams a second of test audio through a cache-aware model of `layers`
// encoder layers in a child process with dumps into `out`. The child is a
// fresh run of this test (so that the dump folder is read anew): it finds
// the parent's folder in the environment and removes the scratch folders of
// its own copy of the test.
void stream_with_dumps(const TempDir & models, int32_t layers, const TempDir & out) {
    engine_test::run_with_dump_folder("PARAKEET_TEST_DUMP_CHILD", models, out, [&](const std::string &) {
        pk::Plan plan;
        plan.head = "rnnt";
        plan.n_layers = layers;
        plan.att_style = "chunked_limited";
        plan.att_left = 4;
        plan.att_right = 1;
        Loaded l = write_and_load(models, plan, [](modelwriter::GgufBuilder & b) {
            b.str("stt.frontend.normalize", "none");
            b.i32("stt.parakeet.encoder.conv_context_left", 2).i32("stt.parakeet.encoder.conv_context_right", 0);
        });
        SessionPtr s = l.model ? new_session(l.model.get()) : nullptr;
        const std::vector<float> audio = test_audio(16000, 5);
        if (!s || transcribe_stream_begin(s.get(), nullptr, nullptr) != TRANSCRIBE_STATUS_OK ||
            transcribe_stream_feed(s.get(), audio.data(), static_cast<int32_t>(audio.size()), nullptr) !=
                TRANSCRIBE_STATUS_OK ||
            transcribe_stream_finalize(s.get(), nullptr) != TRANSCRIBE_STATUS_OK) {
            return 2;
        }
        return 0;
    });
}

std::string chunk_name(int chunk, const char * what, int layer) {
    return "stream.chunk." + std::to_string(chunk) + "." + what + std::to_string(layer);
}

struct DumpCase {
    int32_t layers;
    std::set<int> dumped_layers;
};
void PrintTo(const DumpCase & c, std::ostream * os) { *os << c.layers << " layers"; }

class ParakeetStreamDumpDeathTest : public ::testing::TestWithParam<DumpCase> {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    TempDir models;
};

TEST_P(ParakeetStreamDumpDeathTest, EveryChunkDumpsTheCachesOfFirstMiddleAndLastLayer) {
    const DumpCase & c = GetParam();
    const char * kinds[] = {"cache_lc_in_", "cache_lt_in_", "cache_lc_out_", "cache_lt_out_"};
    TempDir out;
    stream_with_dumps(models, c.layers, out);
    const std::set<std::string> names = dumped(out);
    int chunks = 0;
    while (names.count("stream.chunk." + std::to_string(chunks) + ".mel_in")) ++chunks;
    ASSERT_GE(chunks, 3);

    // Each chunk: its input, its caches before and after, its output and the
    // filled cache length; no other layer's caches.
    std::set<std::string> want, got;
    for (int k = 0; k < chunks; ++k) {
        const std::string p = "stream.chunk." + std::to_string(k) + ".";
        want.insert({p + "mel_in", p + "enc_out", p + "channel_len"});
        for (int l : c.dumped_layers)
            for (const char * kind : kinds) want.insert(chunk_name(k, kind, l));
    }
    for (const std::string & n : names)
        if (n.rfind("stream.chunk.", 0) == 0) got.insert(n);
    EXPECT_EQ(got, want);

    // The channel cache holds d_model x T_cache values, the time cache
    // d_model x (kernel - 1); a stream starts from empty caches, and each
    // chunk reads what the one before it left.
    for (int l : c.dumped_layers) {
        SCOPED_TRACE("layer " + std::to_string(l));
        for (int k = 0; k < chunks; ++k) {
            const std::vector<float> lc_in = read_dump(out, chunk_name(k, "cache_lc_in_", l));
            const std::vector<float> lt_in = read_dump(out, chunk_name(k, "cache_lt_in_", l));
            const std::vector<float> lt_out = read_dump(out, chunk_name(k, "cache_lt_out_", l));
            ASSERT_EQ(lc_in.size(), static_cast<size_t>(kD) * 4);
            ASSERT_EQ(read_dump(out, chunk_name(k, "cache_lc_out_", l)).size(), lc_in.size());
            ASSERT_EQ(lt_in.size(), static_cast<size_t>(kD) * 2);
            ASSERT_EQ(lt_out.size(), lt_in.size());
            if (k == 0) {
                EXPECT_EQ(lc_in, std::vector<float>(lc_in.size(), 0.0f));
                EXPECT_EQ(lt_in, std::vector<float>(lt_in.size(), 0.0f));
                EXPECT_NE(lt_out, lt_in);
            } else {
                EXPECT_EQ(lc_in, read_dump(out, chunk_name(k - 1, "cache_lc_out_", l))) << "chunk " << k;
                EXPECT_EQ(lt_in, read_dump(out, chunk_name(k - 1, "cache_lt_out_", l))) << "chunk " << k;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layers, ParakeetStreamDumpDeathTest,
                         ::testing::Values(DumpCase{1, {0}}, DumpCase{2, {0, 1}}, DumpCase{4, {0, 2, 3}},
                                           DumpCase{5, {0, 2, 4}}),
                         [](const ::testing::TestParamInfo<DumpCase> & i) {
                             return std::to_string(i.param.layers) + "Layers";
                         });

}  // namespace
}  // namespace parakeet_test
