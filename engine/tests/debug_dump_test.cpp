// Tensor dumps. The dump folder is read once per process, so every case runs
// in a child process that writes into a fresh folder; the parent then reads
// the files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "debug/transcribe_debug.h"
#include "engine_test_support.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace {

using engine_test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
namespace debug = transcribe::debug;

// A file that cannot be opened gives an empty string, so a dump that was never written shows up as
// a failed size or text check in the caller. Binary mode keeps the raw float bytes unchanged.
std::string slurp(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A CPU tensor holding `values` with the given dimensions.
struct HostTensor {
    // Dimensions are in ggml order, with the fastest-varying one first. Missing ones are padded
    // with 1, so {4, 3} becomes {4, 3, 1, 1}.
    HostTensor(std::vector<int64_t> ne, const std::vector<float> & values, ggml_type type = GGML_TYPE_F32) {
        backend = ggml_backend_cpu_init();
        // The last field is no_alloc: the context holds only tensor descriptions, and the data
        // gets its memory from the backend buffer allocated below.
        ggml_init_params ip = {ggml_tensor_overhead() * 2, nullptr, true};
        ctx = ggml_init(ip);
        ne.resize(4, 1);
        t = ggml_new_tensor(ctx, type, 4, ne.data());
        buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
        // This copies as many bytes as the tensor holds, so `values` needs one float for each
        // element. Other types are left unfilled, which lets the f16 case pass an empty list.
        if (type == GGML_TYPE_F32) ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
    }
    // Released in reverse order of creation, the backend last because the buffer was allocated
    // from it.
    ~HostTensor() {
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
        ggml_backend_free(backend);
    }
    ggml_backend_t backend;
    ggml_context * ctx;
    ggml_tensor * t;
    ggml_backend_buffer_t buf;
};

// The folder is created in the parent before a child starts, so both sides use the same path, and
// each test gets a fresh one.
class DebugDumpDeathTest : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(DebugDumpDeathTest, WritesRawValuesAndDescription) {
    // The variable must be set before init, which reads it. A failed expectation inside the child
    // would not reach the parent, so the child reports through its exit code whether dumping was
    // on.
    auto child = [&] {
            setenv("TRANSCRIBE_DUMP_DIR", dir.path().c_str(), 1);
            debug::init();
            HostTensor h({4, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12.5f});
            debug::dump_tensor("enc_out", h.t, "encoder");
            std::exit(debug::enabled() ? 0 : 1);
    };
    // The child's environment and dump state end with it, leaving the parent as it was. The
    // matcher looks at what the child wrote to stderr.
    EXPECT_EXIT(child(),
        ::testing::ExitedWithCode(0), HasSubstr("transcribe-debug: dumping tensors to " + dir.path()));
    const std::string raw = slurp(dir.file("enc_out.f32"));
    ASSERT_EQ(raw.size(), 48u);
    float last;
    // Twelve floats take 48 bytes, so the last one starts at byte 44.
    std::memcpy(&last, raw.data() + 44, 4);
    EXPECT_EQ(last, 12.5f);
    // The ggml dimensions {4, 3} come out reversed as [3, 4], slowest first, to match the
    // row-major layout. The mean is 78.5 / 12, written with nine significant digits.
    EXPECT_EQ(slurp(dir.file("enc_out.json")),
              "{\n"
              "  \"name\": \"enc_out\",\n"
              "  \"stage\": \"encoder\",\n"
              "  \"shape\": [3, 4],\n"
              "  \"dtype\": \"f32\",\n"
              "  \"layout\": \"row-major\",\n"
              "  \"min\": 1,\n"
              "  \"max\": 12.5,\n"
              "  \"mean\": 6.54166667,\n"
              "  \"source\": { \"kind\": \"cpp\" }\n"
              "}\n");
}

// A NaN is passed over for the minimum and maximum but carries into the mean. With 1, NaN and 3
// the file therefore has 1 and 3 but a null mean; with NaN alone, all three are null.
TEST_F(DebugDumpDeathTest, InnermostPrefixAndNonFiniteStatistics) {
    auto child = [&] {
            setenv("TRANSCRIBE_DUMP_DIR", dir.path().c_str(), 1);
            debug::init();
            const float nan = std::numeric_limits<float>::quiet_NaN();
            debug::push_name_prefix("outer_");
            debug::push_name_prefix("inner_");
            const float some[3] = {1, nan, 3};
            const int64_t shape3[1] = {3};
            debug::dump_host_f32("x", some, 3, shape3, 1, nullptr);
            debug::pop_name_prefix();
            debug::pop_name_prefix();
            debug::pop_name_prefix();  // an empty stack: nothing happens
            const float all[2] = {nan, nan};
            const int64_t shape2[1] = {2};
            // The plain file name read back later also shows that the pops removed both prefixes.
            debug::dump_host_f32("allnan", all, 2, shape2, 1, "");
            HostTensor one({1, 1, 1, 1}, {5});
            debug::dump_tensor("one", one.t, nullptr);
            std::exit(0);
    };
    EXPECT_EXIT(child(),
        ::testing::ExitedWithCode(0), "");
    // Prefixes do not add up: with two pushed, the name is inner_x and not outer_inner_x.
    const std::string x = slurp(dir.file("inner_x.json"));
    EXPECT_THAT(x, HasSubstr("\"name\": \"inner_x\""));
    EXPECT_THAT(x, HasSubstr("\"min\": 1,\n  \"max\": 3,\n  \"mean\": null,"));
    // A null stage drops the whole entry instead of writing an empty one.
    EXPECT_THAT(x, Not(HasSubstr("stage")));
    const std::string a = slurp(dir.file("allnan.json"));
    EXPECT_THAT(a, HasSubstr("\"min\": null,\n  \"max\": null,\n  \"mean\": null,"));
    // Dimensions of 1 are trimmed, but one is kept, so a single value has shape [1] and not an
    // empty list.
    EXPECT_THAT(slurp(dir.file("one.json")), HasSubstr("\"shape\": [1],"));
}

TEST_F(DebugDumpDeathTest, RefusalsAreWarningsOnly) {
    // `dump` runs in the child after init, `warning` is a part of the expected stderr text, and
    // `label` names the case when it fails.
    const struct {
        const char * label;
        std::function<void()> dump;
        const char * warning;
    } cases[] = {
        {"slash", [] { HostTensor h({2}, {1, 2}); debug::dump_tensor("a/b", h.t, nullptr); },
         "transcribe-debug: dump_tensor: rejecting unsafe name \"a/b\""},
        {"backslash", [] { HostTensor h({2}, {1, 2}); debug::dump_tensor("a\\b", h.t, nullptr); },
         "rejecting unsafe name"},
        {"control character", [] { HostTensor h({2}, {1, 2}); debug::dump_tensor("a\tb", h.t, nullptr); },
         "rejecting unsafe name"},
        {"empty", [] { HostTensor h({2}, {1, 2}); debug::dump_tensor("", h.t, nullptr); }, "rejecting unsafe name"},
        {"null tensor", [] { debug::dump_tensor("n", nullptr, nullptr); },
         "transcribe-debug: dump_tensor(\"n\"): null tensor"},
        {"f16", [] { HostTensor h({2}, {}, GGML_TYPE_F16); debug::dump_tensor("h", h.t, nullptr); },
         "transcribe-debug: dump_tensor(\"h\"): only fp32 supported, got f16"},
        {"shape product", [] {
             const float v[5] = {};
             const int64_t shape[2] = {2, 3};
             debug::dump_host_f32("p", v, 5, shape, 2, nullptr);
         },
         "transcribe-debug: dump_host_f32(\"p\"): shape product 6 != n_elem 5"},
        {"non-positive shape", [] {
             // The product here would be 0 and also differ from 2, yet the expected message names
             // the dimension, so each dimension is checked before the product is compared.
             const float v[2] = {};
             const int64_t shape[2] = {2, 0};
             debug::dump_host_f32("p", v, 2, shape, 2, nullptr);
         },
         "transcribe-debug: dump_host_f32(\"p\"): non-positive shape[1]=0"},
        {"missing shape", [] {
             // The data and count are valid, so the refusal comes from the shape alone. The next
             // case lacks both data and shape and expects the data message, which fixes the order
             // of those checks.
             const float v[2] = {};
             debug::dump_host_f32("p", v, 2, nullptr, 0, nullptr);
         },
         "transcribe-debug: dump_host_f32(\"p\"): missing shape"},
        {"no data", [] { debug::dump_host_f32("p", nullptr, 2, nullptr, 0, nullptr); },
         "transcribe-debug: dump_host_f32(\"p\"): null data or zero elements"},
    };
    // The cases share one folder, so the emptiness check after the loop covers them together. Exit
    // code 0 shows that a refusal lets the program carry on.
    for (const auto & c : cases) {
        auto child = [&] {
                setenv("TRANSCRIBE_DUMP_DIR", dir.path().c_str(), 1);
                debug::init();
                c.dump();
                std::exit(0);
        };
        EXPECT_EXIT(child(),
            ::testing::ExitedWithCode(0), HasSubstr(c.warning))
            << c.label;
    }
    // Nothing was written by any refused dump.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Unlike dump_tensor, which reverses ggml dimensions, dump_host_f32 takes a shape that is already
// slowest first, so {2, 3} stays [2, 3].
TEST_F(DebugDumpDeathTest, ShapeIsWrittenAsGiven) {
    auto child = [&] {
            setenv("TRANSCRIBE_DUMP_DIR", dir.path().c_str(), 1);
            debug::init();
            const float v[6] = {1, 2, 3, 4, 5, 6};
            const int64_t shape[2] = {2, 3};
            debug::dump_host_f32("h", v, 6, shape, 2, "front");
            std::exit(0);
    };
    EXPECT_EXIT(child(),
        ::testing::ExitedWithCode(0), "");
    EXPECT_THAT(slurp(dir.file("h.json")), HasSubstr("\"stage\": \"front\",\n  \"shape\": [2, 3],"));
}

TEST_F(DebugDumpDeathTest, EmptyFolderLeavesDumpsOffSilently) {
    auto child = [&] {
            setenv("TRANSCRIBE_DUMP_DIR", "", 1);
            debug::init();
            setenv("TRANSCRIBE_DUMP_DIR", "/tmp", 1);  // later changes have no effect
            debug::init();
            const float v[1] = {1};
            const int64_t shape[1] = {1};
            debug::dump_host_f32("never", v, 1, shape, 1, nullptr);
            // The codes are swapped compared with the first test: here dumping being on is the
            // failure.
            std::exit(debug::enabled() ? 1 : 0);
    };
    EXPECT_EXIT(child(),
        ::testing::ExitedWithCode(0), Not(HasSubstr("transcribe-debug")));
    // These two run in the parent, which has not called init in this test.
    EXPECT_FALSE(debug::dump_all_blocks_requested());
    EXPECT_EQ(debug::dump_sub_blocks_spec(), nullptr);
}

}  // namespace
