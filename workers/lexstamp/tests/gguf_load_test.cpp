// core_gguf: key readers and their coercions, every weight load path and its
// fallback, the split and repack loaders, usage marks and the name helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "core/gguf_loader.h"
#include "env_guard.h"
#include "ggml-cpu.h"
#include "model_fixture.h"

namespace {

using namespace lexstamp_test;
using core_gguf::WeightLoad;

// Lets a unique_ptr release a back end through ggml. The deleter is not called for a null pointer,
// so an empty Backend is fine.
struct BackendDeleter {
    void operator()(ggml_backend * b) const { ggml_backend_free(b); }
};
using Backend = std::unique_ptr<ggml_backend, BackendDeleter>;

// A metadata-only file with keys of every type.
fs::path write_keys(const TempDir & dir) {
    // The values are picked to make conversions visible: negative integers that wrap when read as
    // unsigned, a u64 above 32 bits, and 0.1, which neither float type holds exactly.
    gguf_context * g = gguf_init_empty();
    gguf_set_val_i8(g, "i8", -1);
    gguf_set_val_u8(g, "u8", 200);
    gguf_set_val_i16(g, "i16", -2);
    gguf_set_val_u64(g, "u64", 0x100000005ull);
    gguf_set_val_i64(g, "i64", -3);
    gguf_set_val_i32(g, "i32", -4);
    gguf_set_val_f32(g, "f32", 1.5f);
    gguf_set_val_f64(g, "f64", 0.1);
    gguf_set_val_bool(g, "bool", true);
    gguf_set_val_str(g, "str", "text");
    const char * names[] = {"a", "b"};
    gguf_set_arr_str(g, "strs", names, 2);
    const float fl[] = {1.0f, 2.5f};
    gguf_set_arr_data(g, "floats", GGUF_TYPE_FLOAT32, fl, 2);
    const fs::path path = dir / "keys.gguf";
    // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be used
    // in a function that returns a path.
    EXPECT_TRUE(gguf_write_to_file(g, path.c_str(), false));
    gguf_free(g);
    return path;
}

// The defaults passed in (7, 9, 2.0, "x") differ from the stored values, so each result shows
// whether the key was read or the fallback was taken.
TEST(GgufKeys, TypeCoercionsAndDefaults) {
    TempDir dir;
    gguf_context * g = core_gguf::open_metadata(write_keys(dir).c_str());
    ASSERT_TRUE(g);
    // Negative values are sign-extended and then wrap modulo 2^32: -1 becomes 4294967295, -2
    // becomes 4294967294 and -3 becomes 4294967293.
    EXPECT_EQ(core_gguf::kv_u32(g, "i8", 7), 4294967295u);
    EXPECT_EQ(core_gguf::kv_u32(g, "u8", 7), 200u);
    EXPECT_EQ(core_gguf::kv_u32(g, "i16", 7), 4294967294u);
    EXPECT_EQ(core_gguf::kv_u32(g, "u64", 7), 5u);  // the low 32 bits
    EXPECT_EQ(core_gguf::kv_u32(g, "i64", 7), 4294967293u);
    // A key of an unsuitable type behaves like a missing one: the default comes back and nothing
    // is converted.
    EXPECT_EQ(core_gguf::kv_u32(g, "str", 7), 7u);
    EXPECT_EQ(core_gguf::kv_u32(g, "missing", 7), 7u);
    EXPECT_EQ(core_gguf::kv_i32(g, "i16", 9), 9);  // 8- and 16-bit types are refused
    EXPECT_EQ(core_gguf::kv_i32(g, "i32", 9), -4);
    EXPECT_EQ(core_gguf::kv_i32(g, "i64", 9), -3);
    EXPECT_EQ(core_gguf::kv_f32(g, "f32", 0), 1.5f);
    EXPECT_EQ(core_gguf::kv_f32(g, "f64", 0), 0.1f);  // the float nearest to 0.1
    EXPECT_EQ(core_gguf::kv_f32(g, "i32", 2.0f), 2.0f);
    EXPECT_TRUE(core_gguf::kv_bool(g, "bool", false));
    // A nonzero integer does not count as true; only a real bool key is read.
    EXPECT_FALSE(core_gguf::kv_bool(g, "u8", false));
    EXPECT_EQ(core_gguf::kv_str(g, "str", "x"), "text");
    EXPECT_EQ(core_gguf::kv_str(g, "u8", "x"), "x");
    // A null default turns into an empty string, so callers may pass nullptr when they have no
    // fallback.
    EXPECT_EQ(core_gguf::kv_str(g, "missing", nullptr), "");
    EXPECT_EQ(core_gguf::kv_str_array(g, "strs"), (std::vector<std::string>{"a", "b"}));
    // Arrays with another element type give an empty result, just as in the opposite direction two
    // lines below.
    EXPECT_TRUE(core_gguf::kv_str_array(g, "floats").empty());
    EXPECT_EQ(core_gguf::kv_f32_array(g, "floats"), (std::vector<float>{1.0f, 2.5f}));
    EXPECT_TRUE(core_gguf::kv_f32_array(g, "strs").empty());
    core_gguf::free_metadata(g);
    core_gguf::free_metadata(nullptr);

    testing::internal::CaptureStderr();
    EXPECT_EQ(core_gguf::open_metadata((dir / "none.gguf").c_str()), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("core_gguf: failed to open '" + (dir / "none.gguf").string() +
                                                          "' for metadata read\n"),
              std::string::npos);
}

// Three small weights with chosen values.
class WeightLoads : public ::testing::Test {
protected:
    // want takes its values from the builder and not from the random input: blk.1.w is stored in
    // half precision, which cannot hold every float, and expect_values compares exactly.
    void SetUp() override {
        modelwriter::GgufBuilder b;
        b.tensor("blk.0.w", GGML_TYPE_F32, {4, 3}, random_floats(12, 1.0f, 1));
        b.tensor("blk.1.w", GGML_TYPE_F16, {8}, random_floats(8, 1.0f, 2));
        b.tensor("out.w", GGML_TYPE_F32, {5}, random_floats(5, 1.0f, 3));
        for (const char * n : {"blk.0.w", "blk.1.w", "out.w"}) want[n] = b.values_of(n);
        path = dir / "w.gguf";
        ASSERT_TRUE(b.write(path.string()));
        cpu.reset(ggml_backend_cpu_init());
    }
    // The mapping switch is global to the process. Resetting it here keeps a test that stopped
    // early at an ASSERT from forcing the next one onto the copying path.
    void TearDown() override { core_gguf::testing::fail_mappings(false); }

    // Comparing the counts first means that a tensor too many is noticed as well as one missing.
    // Values are read through the back end interface, so the check works for mapped, copied and
    // split loads alike.
    void expect_values(const WeightLoad & load) {
        ASSERT_EQ(load.tensors.size(), want.size());
        for (const auto & [name, values] : want) {
            ggml_tensor * t = core_gguf::try_get(load.tensors, name.c_str());
            ASSERT_TRUE(t) << name;
            std::vector<float> got(values.size());
            // Half-precision data is fetched raw, two bytes per value, and widened afterwards.
            // Reading it straight into got would fill only half the bytes, with the wrong format.
            if (t->type == GGML_TYPE_F16) {
                std::vector<ggml_fp16_t> h(values.size());
                ggml_backend_tensor_get(t, h.data(), 0, ggml_nbytes(t));
                ggml_fp16_to_fp32_row(h.data(), got.data(), static_cast<int64_t>(h.size()));
            } else {
                ggml_backend_tensor_get(t, got.data(), 0, ggml_nbytes(t));
            }
            EXPECT_EQ(got, values) << name;
        }
    }
    // A copy of the file cut inside its last tensor's data.
    fs::path truncated() {
        const fs::path cut = dir / "cut.gguf";
        fs::copy_file(path, cut);
        // out.w has 5 floats, or 20 bytes, padded to 32 under GGUF's default alignment. Taking off
        // 16 bytes removes the 12 of padding and the last float.
        fs::resize_file(cut, fs::file_size(path) - 16);  // past the padding, into the data
        return cut;
    }

    // Declared first and so destroyed last, after the back end below has been freed.
    TempDir dir;
    fs::path path;
    Backend cpu;
    std::map<std::string, std::vector<float>> want;
};

TEST_F(WeightLoads, MappedOnTheCpu) {
    WeightLoad load;
    ASSERT_TRUE(core_gguf::load_weights(path.c_str(), cpu.get(), "test", load));
    // The buffer's name is what tells the mapped path from the copied one; the tensor values are
    // the same either way.
    EXPECT_STREQ(ggml_backend_buffer_name(load.buf), "CPU_Mapped");
    EXPECT_EQ(load.buf2, nullptr);
    expect_values(load);
    // The advice needs a live buffer, so it comes before the release.
    core_gguf::mmap_advise_random(load.buf);
    // Releasing also clears the fields, which lets the same WeightLoad be passed to another load,
    // as SplitLoadsInChunks does.
    core_gguf::free_weights(load);
    EXPECT_EQ(load.ctx, nullptr);
    EXPECT_EQ(load.buf, nullptr);
    EXPECT_TRUE(load.tensors.empty());
}

TEST_F(WeightLoads, CopiedWhenMappingIsOffOrFails) {
    // The second value starts with the digit zero, not a letter, and switches mapping off just
    // like a plain "0".
    for (const char * value : {"0", "0ff"}) {
        // The guard lives for one pass of the loop, so each value is tried alone and the variable
        // is back in its old state afterwards.
        EnvGuard off("BRENVOX_GGUF_MMAP", value);
        WeightLoad load;
        ASSERT_TRUE(core_gguf::load_weights(path.c_str(), cpu.get(), "test", load)) << value;
        EXPECT_STRNE(ggml_backend_buffer_name(load.buf), "CPU_Mapped");
        expect_values(load);
        core_gguf::free_weights(load);
    }
    {
        EnvGuard on("BRENVOX_GGUF_MMAP", "");  // empty leaves mapping on
        WeightLoad load;
        ASSERT_TRUE(core_gguf::load_weights(path.c_str(), cpu.get(), "test", load));
        EXPECT_STREQ(ggml_backend_buffer_name(load.buf), "CPU_Mapped");
        core_gguf::free_weights(load);
    }
    // Every mapping fails: path C reads the file.
    core_gguf::testing::fail_mappings(true);
    // No guard is active any more at this point, so the copied buffer comes from the failing
    // mapping and not from the variable.
    WeightLoad load;
    ASSERT_TRUE(core_gguf::load_weights(path.c_str(), cpu.get(), "test", load));
    EXPECT_STRNE(ggml_backend_buffer_name(load.buf), "CPU_Mapped");
    expect_values(load);
    core_gguf::free_weights(load);
}

// A tensor table that claims more data than the file holds: cut inside the
// last tensor's data, or written with no data at all for a tensor of 512 GiB
// (a few hundred bytes that would have every loader allocate that much).
// Every load path refuses it before sizing a buffer, naming the tensor.
TEST_F(WeightLoads, TablesClaimingMoreThanTheFileAreRefusedBeforeAllocating) {
    const fs::path cut = truncated();
    const fs::path claims = dir / "claims.gguf";
    {
        // Room for the records of two tensors is enough, since no_alloc keeps ggml from reserving
        // the data itself.
        ggml_init_params ip = {ggml_tensor_overhead() * 2, nullptr, /*no_alloc =*/true};
        ggml_context * meta = ggml_init(ip);
        // 2^20 times 2^17 elements of 4 bytes are 2^39 bytes, which is 512 GiB.
        ggml_tensor * huge = ggml_new_tensor_2d(meta, GGML_TYPE_F32, int64_t{1} << 20, int64_t{1} << 17);
        ggml_set_name(huge, "huge.w");
        gguf_context * g = gguf_init_empty();
        gguf_add_tensor(g, huge);
        // Writing only the metadata leaves a table entry whose data never follows.
        ASSERT_TRUE(gguf_write_to_file(g, claims.c_str(), /*only_meta =*/true));
        gguf_free(g);
        ggml_free(meta);
        ASSERT_LT(fs::file_size(claims), 4096u);
    }
    // The loaders below capture these variables by reference, so they are declared ahead of the
    // table and outlive it.
    int repacked = 0;
    Backend gpu(ggml_backend_cpu_init());
    int keep_first = 1;
    const struct Path {
        const char * name;
        std::function<bool(const fs::path &, WeightLoad &)> load;
    } paths[] = {
        {"mapped", [&](const fs::path & p, WeightLoad & l) { return core_gguf::load_weights(p.c_str(), cpu.get(), "test", l); }},
        {"copied",
         [&](const fs::path & p, WeightLoad & l) {
             // Mappings fail only during this one load. Left on, the switch would also push the
             // other paths of the table off their usual route.
             core_gguf::testing::fail_mappings(true);
             const bool ok = core_gguf::load_weights(p.c_str(), cpu.get(), "test", l);
             core_gguf::testing::fail_mappings(false);
             return ok;
         }},
        {"repack",
         [&](const fs::path & p, WeightLoad & l) {
             return core_gguf::load_weights_repack(p.c_str(), cpu.get(), nullptr, nullptr, "test", l, &repacked);
         }},
        {"split",
         [&](const fs::path & p, WeightLoad & l) {
             return core_gguf::load_weights_split(p.c_str(), gpu.get(), cpu.get(), core_gguf::is_gpu_tensor_blk, &keep_first,
                                                  "test", l);
         }},
    };
    const struct File {
        fs::path path;
        std::string tensor;
    } files[] = {{cut, "out.w"}, {claims, "huge.w"}};
    // Both files go through all four loaders, eight refusals in total, and each must name the
    // tensor that overruns its own file.
    for (const auto & f : files) {
        for (const auto & p : paths) {
            // A new WeightLoad for every attempt, so the checks at the end of the loop see only
            // what this refusal left behind.
            WeightLoad load;
            testing::internal::CaptureStderr();
            EXPECT_FALSE(p.load(f.path, load)) << p.name << " " << f.path;
            const std::string log = testing::internal::GetCapturedStderr();
            EXPECT_NE(log.find("test: tensor '" + f.tensor + "' of '" + f.path.string() + "' needs bytes "), std::string::npos)
                << p.name << ": " << log;
            EXPECT_NE(log.find(", but the file has " + std::to_string(fs::file_size(f.path)) +
                               ": the model file is damaged or cut short"),
                      std::string::npos)
                << p.name << ": " << log;
            // A loader that tried the allocation first would also return false for the huge
            // tensor. The missing allocation message is what shows that the size check came
            // earlier.
            EXPECT_EQ(log.find("failed to allocate"), std::string::npos) << p.name << ": " << log;
            // A refused load hands over nothing, so the caller has nothing to release.
            EXPECT_EQ(load.ctx, nullptr);
            EXPECT_EQ(load.buf, nullptr);
            EXPECT_TRUE(load.tensors.empty());
        }
    }

    // Two failures outside the tensor table: a path with no file, and an intact file without a
    // back end. Each has its own message, so the log tells them apart.
    WeightLoad load;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(core_gguf::load_weights((dir / "none.gguf").c_str(), cpu.get(), "test", load));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("test: failed to load tensor metadata from '"), std::string::npos);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(core_gguf::load_weights(path.c_str(), nullptr, "test", load));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("test: no ggml backend available to load '"), std::string::npos);
}

// A name that holds no regular file is refused at once: a FIFO without a
// writer, a folder, a device.
TEST_F(WeightLoads, OnlyRegularFilesAreOpened) {
    // Opening a FIFO for reading normally blocks until someone writes to it, so a loader that
    // opened it without looking at the file type would hang here.
    const fs::path fifo = dir / "pipe.gguf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(dir / "folder.gguf");
    for (const fs::path & p : {fifo, dir / "folder.gguf", fs::path("/dev/zero")}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(core_gguf::open_metadata(p.c_str()), nullptr) << p;
        WeightLoad load;
        EXPECT_FALSE(core_gguf::load_weights(p.c_str(), cpu.get(), "test", load)) << p;
        // One capture covers both calls, so the log must hold the message of the metadata reader
        // and that of the weight loader.
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("core_gguf: failed to open '" + p.string() + "' for metadata read"), std::string::npos) << log;
        EXPECT_NE(log.find("test: failed to load tensor metadata from '" + p.string() + "'"), std::string::npos) << log;
    }
}

// rfind with position 0 can only match at the start, so this is a prefix test that does not search
// the rest of the name.
bool only_blocks(const char * name, void *) { return std::string(name).rfind("blk.", 0) == 0; }
bool nothing(const char *, void *) { return false; }

TEST_F(WeightLoads, FilteredLoadKeepsTheAcceptedSubset) {
    // Both load paths have to apply the filter. A null value makes the guard remove the variable,
    // which leaves mapping on.
    for (bool mapped : {true, false}) {
        EnvGuard mmap("BRENVOX_GGUF_MMAP", mapped ? nullptr : "0");
        WeightLoad load;
        ASSERT_TRUE(core_gguf::load_weights_filtered(path.c_str(), cpu.get(), only_blocks, nullptr, "test", load));
        EXPECT_EQ(load.tensors.size(), 2u);
        EXPECT_FALSE(core_gguf::try_get(load.tensors, "out.w"));
        int n = 0;
        // Counts the tensors in the ggml context itself: the rejected one must be gone from there
        // too, not only from the lookup map.
        for (ggml_tensor * t = ggml_get_first_tensor(load.ctx); t; t = ggml_get_next_tensor(load.ctx, t)) ++n;
        EXPECT_EQ(n, 2);
        std::vector<float> got(12);
        // blk.0.w has 4 x 3 floats of 4 bytes, hence 48 bytes, and needs no conversion.
        ggml_backend_tensor_get(load.tensors["blk.0.w"], got.data(), 0, 48);
        EXPECT_EQ(got, want["blk.0.w"]);
        core_gguf::free_weights(load);
    }
    WeightLoad load;
    testing::internal::CaptureStderr();
    // A filter that accepts nothing and a missing filter both fail, but with different messages;
    // the single capture collects the two.
    EXPECT_FALSE(core_gguf::load_weights_filtered(path.c_str(), cpu.get(), nothing, nullptr, "test", load));
    EXPECT_FALSE(core_gguf::load_weights_filtered(path.c_str(), cpu.get(), nullptr, nullptr, "test", load));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("test: tensor filter selected no weights from '" + path.string() + "'"), std::string::npos);
    EXPECT_NE(log.find("test: load_weights_filtered requires a non-null tensor predicate"), std::string::npos);
}

// Asks for the same usage, 2, for both block weights although only blk.0.w has two dimensions.
// That shows the final mark depends on the tensor's shape as well as on the policy.
int usage(const char * name, void *) {
    const std::string n(name);
    return n == "blk.0.w" ? 2 : n == "blk.1.w" ? 2 : n == "out.w" ? 0 : 1;
}

TEST_F(WeightLoads, UsageMarks) {
    WeightLoad load;
    ASSERT_TRUE(core_gguf::load_weights(path.c_str(), cpu.get(), "test", load, {usage, nullptr}));
    // The mask 0x60 keeps the two mark bits and hides the other flags, so the comparison does not
    // depend on what ggml stores there.
    EXPECT_EQ(load.tensors["blk.0.w"]->flags & 0x60, core_gguf::kMatrixWeightMark);  // two dimensions
    EXPECT_EQ(load.tensors["blk.1.w"]->flags & 0x60, core_gguf::kWeightMark);        // one dimension
    EXPECT_EQ(load.tensors["out.w"]->flags & 0x60, 0);
    // Applying an empty policy is not a no-op: the mark set during the load has to disappear.
    core_gguf::apply_weight_usage(load.tensors["blk.0.w"], {});  // no policy clears
    EXPECT_EQ(load.tensors["blk.0.w"]->flags & 0x60, 0);
    core_gguf::free_weights(load);
}

// Two CPU back ends stand in for a GPU and the CPU: the split itself does
// not care which device a back end drives.
TEST_F(WeightLoads, SplitLoadsInChunks) {
    Backend gpu(ggml_backend_cpu_init());
    EnvGuard chunk("BRENVOX_GGUF_MAX_ALLOC_CHUNK", "1");  // every tensor gets a chunk of its own
    WeightLoad load;
    // With a limit of 1, layer 0 goes to the GPU side and layer 1 to the CPU. out.w has no layer
    // number and also goes to the GPU, which gives the 2 and 1 tensors of the log line.
    int keep_first = 1;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(core_gguf::load_weights_split(path.c_str(), gpu.get(), cpu.get(), core_gguf::is_gpu_tensor_blk, &keep_first,
                                              "test", load));
    // The sizes are shown in whole MiB, and these weights are well below one: 48 + 20 bytes on one
    // side and 16 on the other, so both read 0.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("test: weight residency: gpu=0 MiB (2 tensors), cpu=0 MiB (1 tensors)"),
              std::string::npos);
    // buf holds the first GPU chunk, buf2 the CPU part, and extra the GPU chunks after the first.
    ASSERT_TRUE(load.buf && load.buf2);
    EXPECT_EQ(load.extra.size(), 1u);  // the second GPU chunk
    expect_values(load);
    core_gguf::free_weights(load);

    auto all_gpu = [](const char *, void *) { return true; };
    testing::internal::CaptureStderr();
    // With every tensor on the GPU side there are three chunks, one in buf and two in extra, and
    // no CPU buffer is made at all.
    ASSERT_TRUE(core_gguf::load_weights_split(path.c_str(), gpu.get(), cpu.get(), all_gpu, nullptr, "test", load));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cpu=0 MiB (0 tensors)"), std::string::npos);
    EXPECT_EQ(load.buf2, nullptr);
    EXPECT_EQ(load.extra.size(), 2u);
    core_gguf::free_weights(load);

    // A missing back end and a missing predicate are refused separately, each with a message that
    // names what is lacking.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(core_gguf::load_weights_split(path.c_str(), nullptr, cpu.get(), all_gpu, nullptr, "test", load));
    EXPECT_FALSE(core_gguf::load_weights_split(path.c_str(), gpu.get(), cpu.get(), nullptr, nullptr, "test", load));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("test: load_weights_split requires both gpu and cpu backends"), std::string::npos);
    EXPECT_NE(log.find("test: load_weights_split requires a non-null is_gpu predicate"), std::string::npos);

    // Starts at -1 so that the 0 below proves the count was written and not merely left alone.
    int cpu_count = -1;
    ASSERT_TRUE(core_gguf::load_weights_fit(path.c_str(), cpu.get(), cpu.get(), "test", load, &cpu_count));
    EXPECT_EQ(cpu_count, 0);
    EXPECT_STREQ(ggml_backend_buffer_name(load.buf), "CPU_Mapped");  // the plain load
    core_gguf::free_weights(load);
}

TEST(GgufNames, LayersPredicatesAndLookups) {
    // A layer number needs a dot after it, so "blk.7" gives -1, and negative or non-numeric parts
    // do too. An empty number between two dots reads as layer 0.
    struct Case {
        const char * name;
        int layer;
    } cases[] = {{"blk.12.attn_q.weight", 12}, {"blk.x", -1}, {"blk.-3.a", -1}, {"blk.7", -1}, {"blk..x", 0}, {"dec.0.a", -1}};
    for (const auto & c : cases) EXPECT_EQ(core_gguf::blk_layer_of(c.name), c.layer) << c.name;
    EXPECT_EQ(core_gguf::blk_layer_of(nullptr), -1);
    // The same parsing with a prefix chosen by the caller. A null prefix gives -1, like a name
    // that does not match.
    EXPECT_EQ(core_gguf::blk_layer_of_with_prefix("enc.blk.3.x", "enc.blk."), 3);
    EXPECT_EQ(core_gguf::blk_layer_of_with_prefix("enc.blk.3.x", nullptr), -1);
    int zero = 0, two = 2;
    // Layers below the limit belong on the GPU: a limit of 0 keeps every layer off it, and a limit
    // of 2 admits layer 1 but not layer 2. Names without a layer go to the GPU even at 0.
    EXPECT_FALSE(core_gguf::is_gpu_tensor_blk("blk.0.w", &zero));
    EXPECT_TRUE(core_gguf::is_gpu_tensor_blk("out.w", &zero));
    EXPECT_TRUE(core_gguf::is_gpu_tensor_blk("blk.1.w", &two));
    EXPECT_FALSE(core_gguf::is_gpu_tensor_blk("blk.2.w", &two));
    // Only names with this prefix and a readable number are held to the limit of 1. Layer 5 of
    // another prefix and "dec.blk.x.w" both count as GPU tensors, because no layer can be taken
    // from them.
    core_gguf::LayerPrefix lp{"dec.blk.", 1};
    EXPECT_TRUE(core_gguf::is_gpu_tensor_with_prefix("dec.blk.0.w", &lp));
    EXPECT_FALSE(core_gguf::is_gpu_tensor_with_prefix("dec.blk.1.w", &lp));
    EXPECT_TRUE(core_gguf::is_gpu_tensor_with_prefix("enc.blk.5.w", &lp));
    EXPECT_TRUE(core_gguf::is_gpu_tensor_with_prefix("dec.blk.x.w", &lp));
    EXPECT_EQ(core_gguf::format_layer_name("dec.blk.%d.attn", 4), "dec.blk.4.attn");
    EXPECT_EQ(core_gguf::format_layer_name("wb.%d.%d", 1, 2), "wb.1.2");
    const std::map<std::string, ggml_tensor *> none;
    testing::internal::CaptureStderr();
    // With a null third argument the message starts with core_gguf. A missing tensor is reported
    // and returned as null, so the caller has to check the result.
    EXPECT_EQ(core_gguf::require(none, "a.b", nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "core_gguf: required tensor 'a.b' not found in GGUF\n");
    // Releasing a buffer that was never made must be harmless, so cleanup code can call this
    // without a test of its own.
    ggml_backend_buffer_t null_buffer = nullptr;
    core_gguf::release_weight_buffer(null_buffer);
}

}  // namespace
