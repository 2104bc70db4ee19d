// The packed products a decoder takes beside its encoder's, against ggml's
// products over the same file: moonshine packs every decoder layer's
// cross-attention key and value matrices for the f32 product, which projects
// the encoder output into the decoder's cross cache once per utterance. The
// cache one run leaves must hold what ggml's products give, within the
// rounding the plain path adds (ggml's F16 product rounds the activations to
// halves, its Q8_0 product quantises them to bytes per block of 32, where
// the f32 product keeps them as they are), the weights copied so that a
// product still reading the bytes packing gave back would see zeros.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/moonshine/moonshine.h"
#include "arch_fixture.h"
#include "engine_test_support.h"
#include "ggml-backend.h"
#include "modelwriter.h"
#include "packed_case.h"
#include "products/registry.h"
#include "profiles/moonshine.h"
#include "transcribe.h"

namespace {

using engine_test::ModelPtr;
using engine_test::SessionPtr;
using engine_test::TempDir;
namespace ms = transcribe::moonshine;

// The cross keys, then the cross values, that a run of `pcm` leaves in the
// cache of a model loaded from `path` with both packed products `on` or off;
// and how many of the decoder's cross matrices were packed.
void cross_cache(const std::string & path, bool on, const std::vector<float> & pcm, std::vector<float> & out,
                 int & packed) {
    engine_test::PlainPath products(!on);
    ModelPtr m = engine_test::load_copied(path);
    ASSERT_NE(m, nullptr);
    packed = 0;
    for (const ms::MoonshineDecBlock & b : static_cast<const ms::MoonshineModel &>(*m).w.dec) {
        packed += transcribe::products::find(b.cross_k) != nullptr;
        packed += transcribe::products::find(b.cross_v) != nullptr;
    }
    SessionPtr s = engine_test::session(m.get(), 2, 1);  // F32 caches
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(engine_test::run_once(s.get(), pcm).status, TRANSCRIBE_STATUS_OK);
    const ms::MoonshineKvCache & cache = static_cast<const ms::MoonshineSession &>(*s).cache;
    ASSERT_TRUE(cache.cross_ready);
    ASSERT_NE(cache.cross_k, nullptr);
    out = engine_test::cross_values(cache);
}

TEST(DecoderPackedProducts, CrossCacheFollowsGgmlsProducts) {
    for (const engine_test::PackCase & c : engine_test::encoder_pack_cases()) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        modelwriter::MoonshineTiny spec;
        spec.matrix_type = c.matrix;
        modelwriter::GgufBuilder b(5);
        modelwriter::build_moonshine_tiny(b, spec);
        const std::string path = dir.file("moonshine.gguf");
        ASSERT_TRUE(b.write(path));
        const std::vector<float> pcm = engine_test::signal(12000, 290.0f);
        std::vector<float> plain, fast;
        int packed_plain = -1, packed_fast = -1;
        ASSERT_NO_FATAL_FAILURE(cross_cache(path, false, pcm, plain, packed_plain));
        ASSERT_NO_FATAL_FAILURE(cross_cache(path, true, pcm, fast, packed_fast));
        EXPECT_EQ(packed_plain, 0);
        EXPECT_EQ(packed_fast, 2 * static_cast<int>(spec.dec_layers)) << "every cross matrix packed by default";
        ASSERT_FALSE(plain.empty());
        EXPECT_LT(engine_test::apart_rel(plain, fast), c.tol);
    }
}

}  // namespace
