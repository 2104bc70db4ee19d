// Weight placement (memory-mapped or copied, and the log saying which and
// why), tensor lookup and single-tensor reads.
#include <gtest/gtest.h>

#include <filesystem>

#include "backend/transcribe_backend.h"
#include "engine_test_support.h"
#include "ggml-backend.h"
#include "loader/loader.h"
#include "loader/weights.h"
#include "modelwriter.h"

namespace {

using engine_test::LogCapture;
using engine_test::ScopedEnv;
using engine_test::TempDir;
using modelwriter::GgufBuilder;
using namespace transcribe;

// Gives each test its own CPU backend plan and scratch directory. The tests share one pattern:
// build a small GGUF with GgufBuilder, open it with Loader, call the function under test with a
// LogCapture active, then check the status, the tensor bytes and the log text. The messages are
// compared literally, so rewording one in the loader means changing it here too.
class Weights : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(load_common::init_backends(TRANSCRIBE_BACKEND_CPU, nullptr, "test", plan), TRANSCRIBE_STATUS_OK);
    }
    // Runs after the test body has returned, so the WeightStorage locals that were filled using
    // this plan are already gone when it is reset.
    void TearDown() override { plan.reset(); }

    // Writes a file with two F32 tensors a [4, 3] and b [8] and opens it.
    std::string write_model(GgufBuilder & b) {
        b.str("general.architecture", "x");
        b.tensor("a", GGML_TYPE_F32, {4, 3}).tensor("b", GGML_TYPE_F32, {8});
        const std::string path = dir.file("m.gguf");
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns a string. The builder comes in by reference so the caller can
        // later compare loaded data with its values_of().
        EXPECT_TRUE(b.write(path));
        return path;
    }

    TempDir dir;
    BackendPlan plan;
};

// Reads through the backend API, so the same check works for mapped and copied tensors. The tensor
// must be F32: the vector is sized by element count but filled by byte count, and the two agree
// only for 4-byte elements.
std::vector<float> read_back(ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

// Either the load parameter or TRANSCRIBE_NO_MMAP set to "1" turns mapping off, while "0" leaves
// it on. Whichever way the weights are placed, the values read back must equal the ones written.
TEST_F(Weights, MappedOnTheCpuAndCopiedWhenAsked) {
    GgufBuilder b;
    const std::string path = write_model(b);
    const struct {
        const char * label;
        bool no_mmap;
        const char * env;
        bool mapped;
        // The two tensors hold 12 + 8 floats, 80 bytes in total, which is why the default case
        // expects 0.0 MiB.
        const char * message;
    } cases[] = {
        {"default", false, nullptr, true, "test: weights memory-mapped: 0.0 MiB in "},
        {"load parameter", true, nullptr, false, "(memory mapping disabled)"},
        {"switch", false, "1", false, "(memory mapping disabled)"},
        {"switch off", false, "0", true, "test: weights memory-mapped"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.label);
        // Has to be in place before load_weights runs, and lives for one pass only.
        ScopedEnv env("TRANSCRIBE_NO_MMAP", c.env);
        Loader loader;
        ASSERT_EQ(loader.open(path.c_str()), TRANSCRIBE_STATUS_OK);
        transcribe_model_load_params p;
        transcribe_model_load_params_init(&p);
        p.no_mmap = c.no_mmap;
        load_common::WeightStorage storage;
        LogCapture log;
        ASSERT_EQ(load_common::load_weights(path.c_str(), loader.gguf, loader.meta, plan, &p, "test", storage),
                  TRANSCRIBE_STATUS_OK);
        ggml_tensor * a = ggml_get_tensor(loader.meta, "a");
        EXPECT_EQ(storage.is_mapped(a), c.mapped);
        // With this model exactly one of the two buffers is set: all the tensors are mapped or all
        // are copied.
        EXPECT_EQ(storage.mapped_buffer != nullptr, c.mapped);
        EXPECT_EQ(storage.copied_buffer != nullptr, !c.mapped);
        EXPECT_EQ(read_back(a), b.values_of("a"));
        EXPECT_EQ(read_back(ggml_get_tensor(loader.meta, "b")), b.values_of("b"));
        EXPECT_TRUE(log.contains(c.message)) << log.all();
        if (!c.mapped) {
            // A copied load logs both the fact and its reason; c.message above covers only the
            // reason.
            EXPECT_TRUE(log.contains("test: weights copied: ")) << log.all();
        }
        storage.reset();
    }
}

// Mapping needs the file's bytes to be usable unchanged. Here both tensors need conversion from
// F16 to F32, so nothing is left to map, even though mapping was not disabled.
TEST_F(Weights, ConvertedTensorsAreCopiedWithTheReason) {
    GgufBuilder b;
    b.str("general.architecture", "x").tensor("h", GGML_TYPE_F16, {16}).tensor("g", GGML_TYPE_F16, {16});
    const std::string path = dir.file("f16.gguf");
    ASSERT_TRUE(b.write(path));
    Loader loader;
    ASSERT_EQ(loader.open(path.c_str()), TRANSCRIBE_STATUS_OK);
    // The model wants F32 where the file stores F16.
    ggml_init_params ip = {ggml_tensor_overhead() * 2, nullptr, true};
    // Room for exactly two tensor headers. The last field is no_alloc, so the context holds no
    // data and allocate_weights has to supply it.
    ggml_context * ctx = ggml_init(ip);
    ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16), "h");
    ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16), "g");
    load_common::WeightStorage storage;
    LogCapture log;
    ASSERT_EQ(load_common::allocate_weights(path.c_str(), loader.gguf, ctx, plan, nullptr, "test", storage),
              TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(storage.mapped_buffer, nullptr);
    EXPECT_TRUE(log.contains("(no tensor is stored as-is in the file)")) << log.all();
    // The buffers go before the context, whose tensors point into them.
    storage.reset();
    ggml_free(ctx);
}

TEST_F(Weights, MisalignedTensorsAreCopied) {
    GgufBuilder b;
    b.str("general.architecture", "x");
    // Three floats take 12 bytes, so with 4-byte alignment the tensors start at offsets 0, 12, 24,
    // 36, 48 and 60 in the data section. These all differ modulo 32, so at most one of the six can
    // fall on a 32-byte boundary, wherever the section begins.
    for (int i = 0; i < 6; ++i) b.tensor("t" + std::to_string(i), GGML_TYPE_F32, {3});
    const std::string path = dir.file("odd.gguf");
    ASSERT_TRUE(b.write_aligned(path, 4));
    Loader loader;
    ASSERT_EQ(loader.open(path.c_str()), TRANSCRIBE_STATUS_OK);
    load_common::WeightStorage storage;
    LogCapture log;
    ASSERT_EQ(load_common::load_weights(path.c_str(), loader.gguf, loader.meta, plan, nullptr, "test", storage),
              TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(log.contains("misaligned in the file")) << log.all();
    for (int i = 0; i < 6; ++i) {
        const std::string n = "t" + std::to_string(i);
        EXPECT_EQ(read_back(ggml_get_tensor(loader.meta, n.c_str())), b.values_of(n)) << n;
    }
}

TEST_F(Weights, TruncatedDataIsALoadErrorBeforeAnyAllocation) {
    GgufBuilder b;
    b.str("general.architecture", "x").tensor("big", GGML_TYPE_F32, {1024, 64});
    const std::string path = dir.file("cut.gguf");
    ASSERT_TRUE(b.write(path));
    // The tensor's data is 1024 * 64 * 4 = 262144 bytes, the size quoted in the message below.
    // Cutting 1000 bytes off the end leaves the header intact but the data short.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1000);
    Loader loader;
    if (loader.open(path.c_str()) != TRANSCRIBE_STATUS_OK) return;  // the reader may refuse it already
    // The bounds check has to fire on both the mapped and the copying path.
    for (bool no_mmap : {false, true}) {
        transcribe_model_load_params p;
        transcribe_model_load_params_init(&p);
        p.no_mmap = no_mmap;
        load_common::WeightStorage storage;
        LogCapture log;
        EXPECT_EQ(load_common::load_weights(path.c_str(), loader.gguf, loader.meta, plan, &p, "test", storage),
                  TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains("test: tensor \"big\" (262144 bytes) runs past the end of")) << log.all();
        EXPECT_EQ(storage.copied_buffer, nullptr);
    }
}

TEST_F(Weights, FindTensorChecksTypeAndShape) {
    GgufBuilder b;
    b.str("general.architecture", "x").tensor("v", GGML_TYPE_F32, {512}).tensor("m", GGML_TYPE_F16, {512, 2});
    const std::string path = dir.file("shapes.gguf");
    ASSERT_TRUE(b.write(path));
    Loader loader;
    ASSERT_EQ(loader.open(path.c_str()), TRANSCRIBE_STATUS_OK);
    const struct {
        const char * name;
        // Any listed type is accepted, and an empty list accepts none.
        std::vector<ggml_type> types;
        // Between one and four dimensions. Those left out must be 1 in the tensor: {512, 1}
        // matches a tensor of 512, but {512} is refused for [512, 2].
        std::vector<int64_t> ne;
        const char * message; // null: found
    } cases[] = {
        {"v", {GGML_TYPE_F32}, {512}, nullptr},
        {"v", {GGML_TYPE_F32}, {512, 1}, nullptr},
        {"m", {GGML_TYPE_F32, GGML_TYPE_F16}, {512, 2}, nullptr},
        {"m", {GGML_TYPE_F32, GGML_TYPE_F16}, {512}, "fam: tensor \"m\" has unexpected non-1 ne[1]=2 (rank too high)"},
        {"m", {GGML_TYPE_F32, GGML_TYPE_Q8_0}, {512, 2}, "fam: tensor \"m\" type mismatch: expected one of {f32,q8_0}, got f16"},
        {"m", {}, {512, 2}, "fam: tensor \"m\" type mismatch: expected one of {}, got f16"},
        {"m", {GGML_TYPE_F16}, {256, 2}, "fam: tensor \"m\" shape mismatch: expected ne[0]=512, got 512"},
        {"m", {GGML_TYPE_F16}, {}, "fam: bad expected_ne size 0 for \"m\""},
        {"m", {GGML_TYPE_F16}, {512, 2, 1, 1, 1}, "fam: bad expected_ne size 5 for \"m\""},
        {"absent", {GGML_TYPE_F16}, {1}, "fam: missing tensor \"absent\""},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.message ? c.message : c.name);
        LogCapture log;
        ggml_tensor * t = weights::find_tensor(loader.meta, c.name, c.types, c.ne, "fam");
        if (!c.message) {
            EXPECT_NE(t, nullptr) << log.all();
            continue;
        }
        EXPECT_EQ(t, nullptr);
        // The shape message reports the expected value first.
        if (std::string(c.message).find("shape mismatch") != std::string::npos) {
            // For this row the table's message only selects the branch; the text that is checked
            // is the literal here.
            EXPECT_TRUE(log.contains("fam: tensor \"m\" shape mismatch: expected ne[0]=256, got 512")) << log.all();
        } else {
            EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, c.message)) << log.all();
        }
    }
}

TEST_F(Weights, ReadOneF32Tensor) {
    GgufBuilder b;
    b.str("general.architecture", "x")
        .tensor("f", GGML_TYPE_F32, {6}, {1, 2, 3, 4, 5, 6})
        .tensor("h", GGML_TYPE_F16, {6});
    const std::string path = dir.file("r.gguf");
    ASSERT_TRUE(b.write(path));
    Loader loader;
    ASSERT_EQ(loader.open(path.c_str()), TRANSCRIBE_STATUS_OK);
    // Starts with a stale value to show that the read replaces the contents instead of appending.
    std::vector<float> out = {9};
    LogCapture log;
    // An expected count of 0 accepts any length. A nonzero count must match exactly, so 6 passes
    // and 5 fails below.
    EXPECT_EQ(load_common::read_f32_tensor_checked(loader.gguf, path.c_str(), "f", 0, "fam", out), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(load_common::read_f32_tensor_checked(loader.gguf, path.c_str(), "f", 6, "fam", out), TRANSCRIBE_STATUS_OK);
    // A missing tensor is reported by status alone: the output is emptied and nothing is logged,
    // leaving the caller to decide whether it matters.
    EXPECT_EQ(load_common::read_f32_tensor_checked(loader.gguf, path.c_str(), "absent", 0, "fam", out),
              TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(load_common::read_f32_tensor_checked(loader.gguf, path.c_str(), "h", 0, "fam", out), TRANSCRIBE_STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "fam: tensor \"h\" has type 1, expected F32 (0)"));
    EXPECT_EQ(load_common::read_f32_tensor_checked(loader.gguf, path.c_str(), "f", 5, "fam", out), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "fam: tensor \"f\" has 6 elements, expected 5"));
    // The metadata still lists "f", so this call fails on reading the data from a path that does
    // not exist.
    EXPECT_EQ(load_common::read_f32_tensor_checked(loader.gguf, dir.file("gone").c_str(), "f", 0, "fam", out),
              TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
}

TEST(MappedFile, RefusesWhatItCannotMap) {
    TempDir dir;
    engine_test::write_bytes(dir.file("empty"), "");
    engine_test::write_bytes(dir.file("one"), "x");
    MappedFile f;
    std::string why;
    EXPECT_FALSE(f.open(dir.file("empty").c_str(), &why));
    EXPECT_EQ(why, "not a non-empty regular file");
    // A directory is refused with the same reason as an empty file.
    EXPECT_FALSE(f.open(dir.path().c_str(), &why));
    EXPECT_EQ(why, "not a non-empty regular file");
    EXPECT_FALSE(f.open(dir.file("absent").c_str(), &why));
    EXPECT_EQ(why, "open failed: No such file or directory");
    // The same object can be opened after failed attempts.
    ASSERT_TRUE(f.open(dir.file("one").c_str(), &why));
    EXPECT_EQ(f.length, 1u);
    EXPECT_EQ(static_cast<const char *>(f.map)[0], 'x');
    f.reset();
    EXPECT_EQ(f.map, nullptr);
}

}  // namespace

namespace {

TEST(ConvPromotion, F16PointwiseWeightsGetF32TwinsOnTheCpu) {
    BackendPlan plan;
    ASSERT_EQ(load_common::init_backends(TRANSCRIBE_BACKEND_CPU, nullptr, "test", plan), TRANSCRIBE_STATUS_OK);
    ggml_init_params ip = {ggml_tensor_overhead() * 2, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * w = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 1, 4, 2);
    ggml_set_name(w, "pw.weight");
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, plan.primary);
    // All eight values are exactly representable in F16, so the round trip can be compared for
    // equality without a tolerance.
    const float vals[8] = {0.5f, -1.0f, 2.0f, 0.25f, 3.0f, -0.125f, 1.5f, 4.0f};
    ggml_fp16_t half[8];
    ggml_fp32_to_fp16_row(vals, half, 8);
    ggml_backend_tensor_set(w, half, 0, sizeof half);

    ggml_tensor * model_ref = w;
    // A slot pairs the address of the model's tensor pointer with the F16 source. Promotion
    // redirects the pointer to the F32 twin, which keeps the name and shape, and leaves w itself
    // in place.
    std::vector<load_common::ConvPwF32Slot> slots = {{&model_ref, w}};
    ggml_context * out_ctx = nullptr;
    ggml_backend_buffer_t out_buf = nullptr;
    LogCapture log;
    ASSERT_EQ(load_common::promote_conv_pw_f16_to_f32_on_cpu(plan, slots, "test", &out_ctx, &out_buf),
              TRANSCRIBE_STATUS_OK);
    ASSERT_NE(model_ref, w);
    EXPECT_EQ(model_ref->type, GGML_TYPE_F32);
    EXPECT_EQ(model_ref->ne[1], 4);
    EXPECT_STREQ(ggml_get_name(model_ref), "pw.weight");
    EXPECT_EQ(read_back(model_ref), std::vector<float>(vals, vals + 8));
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_INFO, "test: promoted 1 conv pointwise weights from F16 → F32 for CPU backend"));

    // Another primary: nothing happens.
    BackendPlan metal = plan;
    // Only the kind changes, the backend underneath is still the CPU one, so the decision rests on
    // primary_kind alone.
    metal.primary_kind = BACKEND_KIND_METAL;
    ggml_tensor * untouched = w;
    std::vector<load_common::ConvPwF32Slot> again = {{&untouched, w}};
    ggml_context * none_ctx = nullptr;
    ggml_backend_buffer_t none_buf = nullptr;
    EXPECT_EQ(load_common::promote_conv_pw_f16_to_f32_on_cpu(metal, again, "test", &none_ctx, &none_buf),
              TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(untouched, w);
    EXPECT_EQ(none_ctx, nullptr);

    // The caller owns the context and buffer returned by the promotion. Each buffer is freed
    // before its context, and the plan whose backend they were allocated from is reset last.
    ggml_backend_buffer_free(out_buf);
    ggml_free(out_ctx);
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    plan.reset();
}

}  // namespace
