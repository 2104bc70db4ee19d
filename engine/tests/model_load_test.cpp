// Loading model files: the statuses and messages of every refusal, the
// architecture registry and the role checks.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "core/model.h"
#include "core/registry.h"
#include "engine_test_arch.h"
#include "engine_test_support.h"
#include "loader/loader.h"
#include "modelwriter.h"

namespace {

using engine_test::LogCapture;
using engine_test::TempDir;
using modelwriter::GgufBuilder;

// Test-only architectures whose load sets chosen role bits.
struct RoleModel : transcribe_model {};

// The role bits are a template argument because ArchOps::load is a plain function pointer, which
// cannot carry captured state; each value gives a function of its own. The new model passes to the
// caller through out and is released with transcribe_model_free.
template <uint32_t Roles>
transcribe_status load_with_roles(transcribe::Loader & loader, const transcribe_model_load_params *,
                                  transcribe_model ** out) {
    auto * m = new RoleModel;
    // Looks the table up again by the name in the file, so the table must have been registered
    // before the load.
    m->ops = transcribe::find_arch(loader.architecture.c_str());
    m->roles = Roles;
    *out = m;
    return TRANSCRIBE_STATUS_OK;
}
// Reports success without a model. The loader passes both on, as RolesDefaultToAsrWhenHooksExist
// checks.
transcribe_status load_nothing(transcribe::Loader &, const transcribe_model_load_params *, transcribe_model ** out) {
    *out = nullptr;
    return TRANSCRIBE_STATUS_OK;
}
// The exception has to be stopped at the C interface: the caller gets a backend error, and this
// text ends up in the log line.
transcribe_status load_throws(transcribe::Loader &, const transcribe_model_load_params *, transcribe_model **) {
    throw std::runtime_error("weights went missing");
}
// bad_alloc is a std::exception too, but it has a status of its own, so it must be told apart from
// the general case.
transcribe_status load_bad_alloc(transcribe::Loader &, const transcribe_model_load_params *, transcribe_model **) {
    throw std::bad_alloc();
}
// Exists only to make the hook non-null. The role checks look at whether a hook is there, and no
// test here gets as far as calling it.
transcribe_status dummy_init(transcribe_model *, const transcribe_session_params *, transcribe_session **) {
    return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
}
transcribe_status dummy_run(transcribe_session *, const float *, int32_t, const transcribe_run_params *) {
    return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
}
// An empty table is enough, as only its presence decides whether the DIARIZE role is accepted.
const transcribe::DiarizeOps k_diarize = {};

// Builds one row of k_tables. The two hooks are set together or not at all, and whatever is not
// set stays null through the value initialisation, which is how the rows leave out the langid and
// vad tables.
transcribe::ArchOps table(const char * name, decltype(transcribe::ArchOps::load) load, bool hooks,
                          const transcribe::DiarizeOps * diarize = nullptr) {
    transcribe::ArchOps ops{};
    ops.name = name;
    ops.load = load;
    if (hooks) {
        ops.init_context = dummy_init;
        ops.run = dummy_run;
    }
    ops.diarize_ops = diarize;
    return ops;
}

// Each name is also the architecture string of the test file that selects the row. The registry is
// handed the addresses of these elements, so they need static lifetime. The rows pair a set of
// role bits with the hooks or tables present: for example, the ASR bit without hooks must be
// refused, while no bits with hooks becomes ASR.
const transcribe::ArchOps k_tables[] = {
    table("roles_none", load_with_roles<0>, false),
    table("roles_unknown_bit", load_with_roles<0x10>, true),
    table("roles_asr_no_hooks", load_with_roles<TRANSCRIBE_ROLE_ASR>, false),
    table("roles_diarize_no_ops", load_with_roles<TRANSCRIBE_ROLE_DIARIZE>, false),
    table("roles_langid_no_ops", load_with_roles<TRANSCRIBE_ROLE_LANGID>, false),
    table("roles_vad_no_ops", load_with_roles<TRANSCRIBE_ROLE_VAD>, false),
    table("roles_diarize_ok", load_with_roles<TRANSCRIBE_ROLE_DIARIZE>, false, &k_diarize),
    table("roles_default_asr", load_with_roles<0>, true),
    table("loads_nothing", load_nothing, true),
    table("load_throws", load_throws, true),
    table("load_bad_alloc", load_bad_alloc, true),
};

class ModelLoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The initialiser of a static runs once per process, so the tables are not registered a
        // second time when the suite is set up again, as it is with repeated test runs.
        static bool once = [] {
            for (const auto & t : k_tables) transcribe::testing::register_arch(&t);
            engine_test::register_arch();
            return true;
        }();
        (void)once;
    }

    // The file has no key besides the architecture, which is all that choosing a family needs; a
    // family that reads more keys fails on the first one it requires. EXPECT is used because
    // ASSERT cannot leave a function that returns a value.
    std::string gguf_with_arch(const std::string & arch) {
        const std::string path = dir.file(arch + ".gguf");
        GgufBuilder b;
        b.str("general.architecture", arch);
        EXPECT_TRUE(b.write(path));
        return path;
    }

    TempDir dir;
};

// One row of the refusal table. The file is made only when the row runs, inside its trace and log
// capture.
struct LoadCase {
    const char * label;
    // The folder is passed on its own because dir is protected, and a test class may not reach it
    // through a plain ModelLoad reference.
    std::function<std::string(ModelLoad &, TempDir &)> make;
    transcribe_status status;
    const char * message; // expected log line (level 3), or null for none required
};

TEST_F(ModelLoad, StatusesAndMessages) {
    // Turns a function that fills a builder into one that writes a file. The inner lambda copies
    // fill, since it is called long after this call has returned.
    auto gguf = [](std::function<void(GgufBuilder &)> fill) {
        return [fill](ModelLoad &, TempDir & d) {
            // Shared by all the makers this lambda returns, so the files are f1.gguf, f2.gguf and
            // so on, and no case overwrites another's.
            static int n = 0;
            const std::string p = d.file("f" + std::to_string(++n) + ".gguf");
            GgufBuilder b;
            fill(b);
            EXPECT_TRUE(b.write(p));
            return p;
        };
    };
    // The short form for files that hold nothing but an architecture name.
    auto arch = [&](const char * name) { return gguf([name](GgufBuilder & b) { b.str("general.architecture", name); }); };
    const std::vector<LoadCase> cases = {
        {"missing path", [](ModelLoad &, TempDir & d) { return d.file("absent.gguf"); }, TRANSCRIBE_STATUS_FILE_NOT_FOUND,
         nullptr},
        {"folder", [](ModelLoad &, TempDir & d) { return d.path(); }, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"3-byte file",
         [](ModelLoad &, TempDir & d) {
             // Shorter than the four-byte GGUF magic, so the file ends before it can be
             // recognised.
             engine_test::write_bytes(d.file("short"), "GGU");
             return d.file("short");
         },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"not gguf",
         [](ModelLoad &, TempDir & d) {
             // Long enough to hold a magic, but with the wrong bytes, which is a different path
             // from the file that is too short.
             engine_test::write_bytes(d.file("text"), "hello world, this is not a model");
             return d.file("text");
         },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"architecture case differs", arch("Whisper"), TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE,
         "transcribe_model_load_file: unsupported architecture 'Whisper'"},
        {"architecture key missing", gguf([](GgufBuilder & b) { b.str("stt.variant", "x"); }),
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"architecture key integer", gguf([](GgufBuilder & b) { b.u32("general.architecture", 3); }),
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"variant integer",
         gguf([](GgufBuilder & b) { b.str("general.architecture", "engine_test").i32("stt.variant", 2); }),
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"serves no role", arch("roles_none"), TRANSCRIBE_STATUS_NOT_IMPLEMENTED,
         "transcribe_model_load_file: arch 'roles_none' serves no role (roles 0x0)"},
        {"unknown role bit", arch("roles_unknown_bit"), TRANSCRIBE_STATUS_NOT_IMPLEMENTED,
         "transcribe_model_load_file: arch 'roles_unknown_bit' sets an unknown role bit (roles 0x10)"},
        {"ASR without hooks", arch("roles_asr_no_hooks"), TRANSCRIBE_STATUS_NOT_IMPLEMENTED,
         "transcribe_model_load_file: arch 'roles_asr_no_hooks' sets the ASR role without init_context / run hooks "
         "(roles 0x1)"},
        {"DIARIZE without table", arch("roles_diarize_no_ops"), TRANSCRIBE_STATUS_NOT_IMPLEMENTED,
         "transcribe_model_load_file: arch 'roles_diarize_no_ops' sets the DIARIZE role without a diarize ops table "
         "(roles 0x2)"},
        {"LANGID without table", arch("roles_langid_no_ops"), TRANSCRIBE_STATUS_NOT_IMPLEMENTED,
         "transcribe_model_load_file: arch 'roles_langid_no_ops' sets the LANGID role without a langid ops table "
         "(roles 0x4)"},
        {"VAD without table", arch("roles_vad_no_ops"), TRANSCRIBE_STATUS_NOT_IMPLEMENTED,
         "transcribe_model_load_file: arch 'roles_vad_no_ops' sets the VAD role without a vad ops table (roles 0x8)"},
        {"load throws", arch("load_throws"), TRANSCRIBE_STATUS_BACKEND_ERROR,
         "transcribe_model_load_file: caught backend exception: weights went missing"},
        {"load runs out of memory", arch("load_bad_alloc"), TRANSCRIBE_STATUS_OUT_OF_MEMORY,
         "transcribe_model_load_file: out of memory"},
        {"required key missing", arch("engine_test"), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "engine_test: required KV \"engine_test.frame\" missing or wrong type"},
        {"required key wrong type",
         gguf([](GgufBuilder & b) { b.str("general.architecture", "engine_test").f32("engine_test.frame", 16.0f); }),
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "engine_test: required KV \"engine_test.frame\" missing or wrong type"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.label);
        // A new capture for each row, so a message logged by an earlier case cannot satisfy this
        // one.
        LogCapture log;
        const std::string path = c.make(*this, dir);
        // Starts as a made-up address that is not null and is never followed. The null check after
        // the call then proves that a failed load clears the caller's pointer, which a null start
        // could not show.
        transcribe_model * model = reinterpret_cast<transcribe_model *>(0x1);
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), c.status);
        EXPECT_EQ(model, nullptr);
        if (c.message) {
            EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, c.message)) << log.all();
        }
    }
}

// A null output pointer and a null path are both refused as arguments. The size of the parameter
// record is checked as well: 16 is below the minimum of 24, and a record that ends at the minimum
// is accepted.
TEST_F(ModelLoad, ArgumentsAndRecordSizes) {
    LogCapture log;
    const std::string path = gguf_with_arch("roles_default_asr");
    transcribe_model * model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_model_load_file(nullptr, nullptr, &model), TRANSCRIBE_STATUS_INVALID_ARGUMENT);

    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.struct_size = 16;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), &p, &model), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);
    p.struct_size = 24;  // the minimum: no_mmap counts as absent
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), &p, &model), TRANSCRIBE_STATUS_OK);
    transcribe_model_free(model);

    // Restores the full size and the defaults, so that the backend number is the only thing wrong
    // with the next call.
    transcribe_model_load_params_init(&p);
    p.backend = 7;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), &p, &model), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: invalid backend request 7"));
}

TEST_F(ModelLoad, RolesDefaultToAsrWhenHooksExist) {
    const std::string path = gguf_with_arch("roles_default_asr");
    transcribe_model * model = nullptr;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
    // The load function set no bits at all; the loader filled in ASR because the table has both
    // init_context and run. The same load without hooks is the "serves no role" case above.
    EXPECT_EQ(model->roles, TRANSCRIBE_ROLE_ASR);
    EXPECT_EQ(model->kv.at("general.architecture"), "roles_default_asr");
    transcribe_model_free(model);

    const std::string diar = gguf_with_arch("roles_diarize_ok");
    ASSERT_EQ(transcribe_model_load_file(diar.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(model->roles, TRANSCRIBE_ROLE_DIARIZE);
    transcribe_session * s = nullptr;
    // A model that serves only DIARIZE loads well, but this call opens a transcription session, so
    // it is refused by role and not as a failed load.
    EXPECT_EQ(transcribe_session_init(model, nullptr, &s), TRANSCRIBE_STATUS_ROLE_NOT_SERVED);
    transcribe_model_free(model);

    const std::string none = gguf_with_arch("loads_nothing");
    // A pointer that is not null again, to show that it is overwritten. Status OK does not promise
    // a model here, so the pointer has to be checked as well.
    model = reinterpret_cast<transcribe_model *>(0x1);
    EXPECT_EQ(transcribe_model_load_file(none.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(model, nullptr);
}

// The list is compared name by name, so adding, removing or moving a family means changing this
// test too. The architectures registered by the fixture are not among the names, although
// find_arch does find them. The lookup is exact: "Parakeet" with a capital letter finds nothing.
TEST_F(ModelLoad, RegistryHoldsEveryFamilyInOrder) {
    size_t n = 0;
    const char * const * names = transcribe::registered_arch_names(&n);
    const std::vector<std::string> want = {
        "parakeet",     "cohere_asr",   "canary",       "qwen3_asr",          "voxtral",
        "voxtral_realtime", "canary_qwen", "whisper",   "moonshine",          "moonshine_streaming",
        "sensevoice",   "funasr_nano",  "gigaam",       "granite_speech",     "granite_speech_nar",
        "medasr",       "moss",         "sortformer",   "granite_speech5_ctc", "ecapa_tdnn",
        "silero_vad"};
    // An ASSERT, because the loop indexes want by n and would run past its end if the registry had
    // grown.
    ASSERT_EQ(n, want.size());
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(names[i], want[i]);
        const transcribe::ArchOps * ops = transcribe::find_arch(names[i]);
        ASSERT_NE(ops, nullptr) << names[i];
        EXPECT_STREQ(ops->name, names[i]);
    }
    EXPECT_EQ(transcribe::find_arch(nullptr), nullptr);
    EXPECT_EQ(transcribe::find_arch("Parakeet"), nullptr);
    EXPECT_EQ(transcribe::find_arch("nonexistent"), nullptr);
}

// A family that is registered but not built into this engine is refused with
// "not implemented" and a message naming it.
TEST_F(ModelLoad, FamiliesNotBuiltAreRefusedCleanly) {
    size_t n = 0;
    const char * const * names = transcribe::registered_arch_names(&n);
    for (size_t i = 0; i < n; ++i) {
        const transcribe::ArchOps * ops = transcribe::find_arch(names[i]);
        // Families that are built in are skipped, so which names are tested here depends on the
        // build.
        if (!transcribe::arch_is_placeholder(ops)) continue;
        SCOPED_TRACE(names[i]);
        LogCapture log;
        // The file holds only the architecture name, so the refusal has to come before any other
        // key is asked for.
        const std::string path = gguf_with_arch(names[i]);
        transcribe_model * model = nullptr;
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(model, nullptr);
        EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, std::string("transcribe_model_load_file: arch '") + names[i] +
                                                           "' is not built into this engine"))
            << log.all();
    }
}

// Files in the older format have no architecture key, so the reader is chosen from their first
// bytes. Only the number 10 together with the tag "silero-16k" leads to silero_vad; with another
// tag, or with 9 in place of 10, the file goes to the whisper reader.
TEST_F(ModelLoad, LegacyFilesGoToTheirReaders) {
    auto legacy = [&](const std::string & name, uint32_t second, const std::string & tag) {
        std::string bytes = "lmgg";
        // Adds the four bytes of the number as they lie in memory, so they follow the byte order
        // of the machine.
        bytes.append(reinterpret_cast<const char *>(&second), 4);
        bytes += tag;
        bytes.append(64, '\0');
        engine_test::write_bytes(dir.file(name), bytes);
        return dir.file(name);
    };
    struct Case {
        std::string path;
        transcribe_status status;
        // Serves twice: as text that must appear in the log, and below as the sign of which family
        // the file belongs to.
        const char * message;
    };
    const Case cases[] = {
        {legacy("vad.bin", 10, "silero-16k"), TRANSCRIBE_STATUS_NOT_IMPLEMENTED, "silero_vad"},
        {legacy("not-vad.bin", 10, "silero-08k"), TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE, "whisper-bin"},
        {legacy("nine.bin", 9, "silero-16k"), TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE, "whisper-bin"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.path);
        LogCapture log;
        transcribe_model * model = nullptr;
        const transcribe_status st = transcribe_model_load_file(c.path.c_str(), nullptr, &model);
        EXPECT_EQ(model, nullptr);
        // One side of the comparison is a std::string because two char pointers would be compared
        // by address, not by their text.
        if (transcribe::arch_is_placeholder(transcribe::find_arch(c.message == std::string("silero_vad") ? "silero_vad"
                                                                                                        : "whisper"))) {
            // The exact status is known only while the family is a placeholder. Once its own
            // reader is built in, that reader judges the bytes and picks the status, so the test
            // asks only that the load fails.
            EXPECT_EQ(st, c.status);
        } else {
            EXPECT_NE(st, TRANSCRIBE_STATUS_OK);
        }
        EXPECT_TRUE(log.contains(c.message)) << log.all();
    }
}

TEST_F(ModelLoad, TestArchitectureLoadsAndServesAsr) {
    const std::string path = dir.file("engine_test.gguf");
    ASSERT_TRUE(modelwriter::write_profile("engine_test", path));
    LogCapture log;
    transcribe_model * model = nullptr;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK) << log.all();
    EXPECT_EQ(model->roles, TRANSCRIBE_ROLE_ASR);
    EXPECT_EQ(model->variant, "tiny");
    EXPECT_EQ(model->caps.n_languages, 2);
    EXPECT_STREQ(model->caps.languages[1], "de");
    EXPECT_GE(model->load_us, 0);
    // Either line will do, as the test does not fix which of the two the load writes.
    EXPECT_TRUE(log.contains("engine_test: using cpu backend") || log.contains("engine_test: weights")) << log.all();
    // Acceptance depends on the slot as well as the kind: the same extension is taken for a run
    // and refused for a stream. A null model accepts nothing and does not crash.
    EXPECT_TRUE(transcribe_model_accepts_ext_kind(model, TRANSCRIBE_EXT_SLOT_RUN, TRANSCRIBE_EXT_KIND_WHRN));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(model, TRANSCRIBE_EXT_SLOT_STREAM, TRANSCRIBE_EXT_KIND_WHRN));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(nullptr, TRANSCRIBE_EXT_SLOT_RUN, TRANSCRIBE_EXT_KIND_WHRN));
    transcribe_model_free(model);
}

}  // namespace
