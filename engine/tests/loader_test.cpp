// The typed key readers: every reader checks the key's type before reading,
// so a model file with wrong key types gives a status, never an abort.
#include <gtest/gtest.h>

#include "core/model.h"
#include "engine_test_support.h"
#include "loader/loader.h"
#include "modelwriter.h"

namespace {

using engine_test::LogCapture;
using engine_test::TempDir;
using modelwriter::GgufBuilder;
using namespace transcribe;

// Reads a small model file back through the typed key readers. SetUp writes keys of several types,
// with empty arrays among them, and opens the file; the tests then ask for keys under the right
// type, the wrong type and names that do not exist. The plain readers answer with read, absent or
// wrong type, and the checked ones turn that into a status and a log line. Readers that fill
// capabilities and languages run on a second file, which has some keys of the wrong type. ctx is
// borrowed from the loader, so it is valid only while the loader lives.
class Loader : public ::testing::Test {
protected:
    void SetUp() override {
        GgufBuilder b;
        b.str("general.architecture", "engine_test")
            .str("stt.variant", "v2")
            .str("text", "hello")
            .u32("u32", 7)
            .i32("i32", -7)
            .f32("f32", 0.5f)
            .boolean("flag", true)
            .strings("strs", {"en", "de", ""})
            .strings("empty_strs", {})
            .i32s("ints", {1, -2, 3})
            .i32s("empty_ints", {})
            .f32s("floats", {0.25f, 0.5f});
        ASSERT_TRUE(b.write(dir.file("m.gguf")));
        ASSERT_EQ(loader.open(dir.file("m.gguf").c_str()), TRANSCRIBE_STATUS_OK);
        ctx = loader.gguf;
    }
    TempDir dir;
    transcribe::Loader loader;
    const gguf_context * ctx = nullptr;
};

// Only single strings enter kv: the architecture, the variant and "text" make 3, while numbers,
// the flag and the string arrays stay out. A null path and a path with no file give different
// statuses.
TEST_F(Loader, OpenKeepsArchitectureVariantAndStringKeys) {
    EXPECT_EQ(loader.architecture, "engine_test");
    EXPECT_EQ(loader.variant, "v2");
    EXPECT_EQ(loader.kv.size(), 3u);
    EXPECT_EQ(loader.kv.at("text"), "hello");
    EXPECT_NE(loader.meta, nullptr);

    transcribe::Loader other;
    EXPECT_EQ(other.open(nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(other.open(dir.file("absent").c_str()), TRANSCRIBE_STATUS_FILE_NOT_FOUND);
}

TEST_F(Loader, PlainReadersReportAbsentReadOrWrongType) {
    // The targets start with values that the file does not hold, so a reader that reports success
    // without writing is noticed.
    std::string s = "untouched";
    uint32_t u = 99;
    float f = 9.0f;
    int32_t id = 99;
    std::vector<std::string> strs = {"x"};
    std::vector<int32_t> ints = {42};

    const struct {
        const char * label;
        // The readers run in table order, and in each group the good read comes before the failing
        // ones. The values checked after the loop therefore also prove that an absent key or a
        // wrong type leaves the target alone: s is still "hello" after two failed reads.
        std::function<KvResult()> read;
        KvResult want;
    } cases[] = {
        {"string", [&] { return read_string_kv(ctx, "text", s); }, KV_READ},
        {"string absent", [&] { return read_string_kv(ctx, "nope", s); }, KV_ABSENT},
        {"string from u32", [&] { return read_string_kv(ctx, "u32", s); }, KV_WRONG_TYPE},
        {"u32", [&] { return read_uint32_kv(ctx, "u32", u); }, KV_READ},
        {"u32 from i32", [&] { return read_uint32_kv(ctx, "i32", u); }, KV_WRONG_TYPE},
        {"f32", [&] { return read_float32_kv(ctx, "f32", f); }, KV_READ},
        {"f32 from u32", [&] { return read_float32_kv(ctx, "u32", f); }, KV_WRONG_TYPE},
        {"token id from i32", [&] { return read_token_id_kv(ctx, "i32", id); }, KV_READ},
        {"token id from string", [&] { return read_token_id_kv(ctx, "text", id); }, KV_WRONG_TYPE},
        {"string array", [&] { return read_string_array_kv(ctx, "strs", strs); }, KV_READ},
        {"string array from int array", [&] { return read_string_array_kv(ctx, "ints", strs); }, KV_WRONG_TYPE},
        {"string array from string", [&] { return read_string_array_kv(ctx, "text", strs); }, KV_WRONG_TYPE},
        {"int array", [&] { return read_int32_array_kv(ctx, "ints", ints); }, KV_READ},
        {"int array from float array", [&] { return read_int32_array_kv(ctx, "floats", ints); }, KV_WRONG_TYPE},
        {"int array from scalar", [&] { return read_int32_array_kv(ctx, "i32", ints); }, KV_WRONG_TYPE},
        {"null context", [&] { return read_string_kv(nullptr, "text", s); }, KV_ABSENT},
    };
    for (const auto & c : cases) EXPECT_EQ(c.read(), c.want) << c.label;
    EXPECT_EQ(s, "hello");
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(f, 0.5f);
    EXPECT_EQ(id, -7);
    EXPECT_EQ(strs, (std::vector<std::string>{"en", "de", ""}));
    EXPECT_EQ(ints, (std::vector<int32_t>{1, -2, 3}));

    // A token id may be stored signed or unsigned, whereas the plain u32 reader above refuses an
    // i32 key.
    EXPECT_EQ(read_token_id_kv(ctx, "u32", id), KV_READ);
    EXPECT_EQ(id, 7);
    // An empty array counts as read, not as absent, and it replaces the old contents: ints held
    // three numbers until here.
    EXPECT_EQ(read_int32_array_kv(ctx, "empty_ints", ints), KV_READ);
    EXPECT_TRUE(ints.empty());
    EXPECT_EQ(read_string_array_kv(ctx, "empty_strs", strs), KV_READ);
    EXPECT_TRUE(strs.empty());
}

// A required key that is absent and one of the wrong type give the same status and message. An
// optional key falls back to its default only when it is absent; a wrong type is an error even
// though a default exists.
TEST_F(Loader, CheckedReadersLogAndGiveLoadError) {
    LogCapture log;
    uint32_t u = 5;
    EXPECT_EQ(read_required_u32_kv(ctx, "text", "fam", u), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    // The failed read leaves the caller's value as it was.
    EXPECT_EQ(u, 5u);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "fam: required KV \"text\" missing or wrong type"));
    float f = 0;
    EXPECT_EQ(read_required_f32_kv(ctx, "nope", "fam", f), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    std::string s;
    EXPECT_EQ(read_required_string_kv(ctx, "text", "fam", s), TRANSCRIBE_STATUS_OK);

    bool flag = false;
    // The default is the opposite of the value flag starts with, so the check below shows that it
    // was written.
    EXPECT_EQ(read_optional_bool_kv(ctx, "absent", "fam", true, flag), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(flag);
    EXPECT_EQ(read_optional_bool_kv(ctx, "u32", "fam", true, flag), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "fam: optional KV \"u32\" has wrong type"));
    int32_t i = 0;
    EXPECT_EQ(read_optional_int32_kv(ctx, "i32", "fam", 3, i), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(i, -7);
    // No conversion takes place: 7 would fit an int32_t, but the key is stored as u32.
    EXPECT_EQ(read_optional_int32_kv(ctx, "u32", "fam", 3, i), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(read_optional_string_kv(ctx, "absent", "fam", "dflt", s), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s, "dflt");
}

TEST_F(Loader, CapabilityAndLanguageKeys) {
    GgufBuilder b;
    b.str("general.architecture", "x")
        .boolean("stt.capability.translate", true)
        .u32("stt.capability.lang_detect", 1)
        .strings("general.languages", {"en", "fr"})
        .strings("stt.translation.pairs", {"en>de"})
        .u32("stt.translation.target_languages", 3);
    ASSERT_TRUE(b.write(dir.file("caps.gguf")));
    transcribe::Loader l;
    ASSERT_EQ(l.open(dir.file("caps.gguf").c_str()), TRANSCRIBE_STATUS_OK);

    transcribe_capabilities caps{};
    // The file has no key for streaming, so the value set by the caller has to survive the read.
    caps.streaming = true;
    // lang_detect is not BOOL: the status is 4 and translate, read before it, stays written.
    EXPECT_EQ(read_capability_kv(l.gguf, caps), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(caps.translate);
    EXPECT_TRUE(caps.streaming);
    EXPECT_EQ(read_capability_kv(nullptr, caps), TRANSCRIBE_STATUS_INVALID_ARGUMENT);

    transcribe_model m;
    // The call reports an error, yet the two languages are already stored in the model. A caller
    // must not take an error to mean that the model is unchanged.
    EXPECT_EQ(read_languages_kv(l.gguf, m), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(m.caps.n_languages, 2);
    EXPECT_STREQ(m.caps.languages[1], "fr");
    EXPECT_EQ(read_languages_kv(nullptr, m), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

// Once a list is set, only its exact pairs pass, and direction counts: "en>de" does not allow de
// to en. An empty or null language then matches nothing.
TEST(ModelLanguages, TranslationPairs) {
    transcribe_model m;
    EXPECT_TRUE(m.allows_translation_pair("en", "de"));  // an empty list allows every pair
    m.set_translation_pairs({"en>de"});
    EXPECT_TRUE(m.allows_translation_pair("en", "de"));
    EXPECT_FALSE(m.allows_translation_pair("de", "en"));
    EXPECT_FALSE(m.allows_translation_pair("en", ""));
    EXPECT_FALSE(m.allows_translation_pair(nullptr, "de"));

    m.set_languages({"en"});
    EXPECT_EQ(m.caps.n_languages, 1);
    // An empty list resets the pointer as well as the count, so no pointer to the earlier names is
    // left behind.
    m.set_languages({});
    EXPECT_EQ(m.caps.n_languages, 0);
    EXPECT_EQ(m.caps.languages, nullptr);
}

}  // namespace
