// Status texts, record defaults and size rules, the extension check and the
// engine log.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/log.h"
#include "transcribe.h"

namespace {

// Codes go in as plain ints so the table can step outside the known range: 21 still has its own
// text, while 22, 42 and -1 all fall back to "unknown status".
TEST(FlatInterface, StatusTexts) {
    const struct {
        int code;
        const char * text;
    } cases[] = {
        {0, "ok"},
        {1, "invalid argument"},
        {5, "unsupported architecture"},
        {14, "caller-owned struct missing or has bad struct_size"},
        {18, "output truncated: decode hit the context/generation cap before end-of-stream"},
        {21, "input audio too short"},
        {22, "unknown status"},
        {-1, "unknown status"},
        {42, "unknown status"},
    };
    for (const auto & c : cases) EXPECT_STREQ(transcribe_status_string(c.code), c.text) << c.code;
    EXPECT_STREQ(transcribe_version(), "0.4.1");
}

TEST(FlatInterface, InitialisersWriteDefaults) {
    transcribe_run_params r;
    // Filling the record with 0xAB first makes a field the initialiser skips visible: reserved1[3]
    // would come back non-zero and language would be a wild pointer instead of null.
    std::memset(&r, 0xAB, sizeof r);
    ASSERT_EQ(transcribe_run_params_init(&r), &r);
    // The sizes are written as numbers, not sizeof, so adding a field or changing the padding
    // fails here instead of silently altering the layout callers were built against.
    EXPECT_EQ(r.struct_size, 104u);
    EXPECT_EQ(r.timestamps, TRANSCRIBE_TIMESTAMPS_AUTO);
    EXPECT_EQ(r.draft_tokens, -1);
    EXPECT_EQ(r.language, nullptr);
    EXPECT_EQ(r.reserved1[3], 0);

    transcribe_model_load_params l;
    transcribe_model_load_params_init(&l);
    EXPECT_EQ(l.struct_size, 32u);
    EXPECT_EQ(l.backend, TRANSCRIBE_BACKEND_AUTO);
    EXPECT_FALSE(l.no_mmap);

    transcribe_session_params s;
    transcribe_session_params_init(&s);
    EXPECT_EQ(s.struct_size, 24u);

    // A null record is handed straight back, with nothing written through it.
    EXPECT_EQ(transcribe_run_params_init(nullptr), nullptr);
    EXPECT_EQ(transcribe_segment_init(nullptr), nullptr);

    transcribe_whisper_run_ext w;
    transcribe_whisper_run_ext_init(&w);
    EXPECT_EQ(w.struct_size, 80u);
    // Compares the bytes as they lie in memory, so the tag reads "WHRN" from the lowest address
    // up, whatever integer that makes.
    EXPECT_EQ(std::memcmp(&w.kind, "WHRN", 4), 0);
    EXPECT_EQ(w.max_prompt_tokens, 223);
    EXPECT_FLOAT_EQ(w.temperature_increment, 0.2f);
    EXPECT_FLOAT_EQ(w.compression_ratio_threshold, 2.4f);
    EXPECT_FLOAT_EQ(w.logprob_threshold, -1.0f);
    EXPECT_FLOAT_EQ(w.no_speech_threshold, 0.6f);
    EXPECT_FLOAT_EQ(w.max_initial_timestamp, 1.0f);
    EXPECT_EQ(w.seed, 0u);
}

TEST(FlatInterface, ExtensionCheckOrder) {
    // Starts with the size and kind the check needs, 16 bytes with the pad, then 80 more. The 96
    // bytes in all exceed the largest size claimed below, so each claim is backed by real storage.
    struct Rec {
        uint64_t size;
        uint32_t kind;
        uint32_t pad;
        unsigned char rest[80];
    };
    const struct {
        uint64_t size;
        uint32_t kind;
        // The least size is the caller's choice, not a property of the kind: 16 passes against 16,
        // while 24 fails against 80 even with the right kind.
        uint64_t min;
        transcribe_status want;
    } cases[] = {
        {12, 0, 80, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE},  // too small beats a wrong kind
        {80, 0, 80, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {24, TRANSCRIBE_EXT_KIND_WHRN, 80, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE},
        {80, TRANSCRIBE_EXT_KIND_WHRN, 80, TRANSCRIBE_STATUS_OK},
        {16, TRANSCRIBE_EXT_KIND_WHRN, 16, TRANSCRIBE_STATUS_OK},
    };
    for (const auto & c : cases) {
        Rec r{};
        r.size = c.size;
        r.kind = c.kind;
        EXPECT_EQ(transcribe_ext_check(&r, TRANSCRIBE_EXT_KIND_WHRN, c.min), c.want) << c.size << " " << c.kind;
    }
    // A null extension counts as absent, not as an error.
    EXPECT_EQ(transcribe_ext_check(nullptr, TRANSCRIBE_EXT_KIND_WHRN, 80), TRANSCRIBE_STATUS_OK);
}

struct Captured {
    std::vector<std::pair<int, std::string>> lines;
};

// ud is the pointer given to transcribe_log_set, so it must be a live Captured whenever this
// callback is installed. The text is copied into a string and doesn't depend on msg afterwards.
void capture(transcribe_log_level level, const char * msg, void * ud) {
    static_cast<Captured *>(ud)->lines.emplace_back(level, msg);
}

// Throws an int, which a handler for std::exception alone would let through.
void throwing(transcribe_log_level, const char *, void *) { throw 1; }

TEST(FlatInterface, LogCallbackAndStandardError) {
    Captured c;
    transcribe_log_set(capture, &c);
    transcribe::log_msg(TRANSCRIBE_LOG_DEBUG, "value %d", 7);
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.lines[0].first, TRANSCRIBE_LOG_DEBUG);
    EXPECT_EQ(c.lines[0].second, "value 7");

    // Of 2000 characters 1023 arrive: a long message is cut, not dropped or split.
    const std::string long_text(2000, 'x');
    transcribe::log_msg(TRANSCRIBE_LOG_INFO, "%s", long_text.c_str());
    EXPECT_EQ(c.lines[1].second.size(), 1023u);

    // Installing the disabled callback silences even errors, unlike a null callback, which sends
    // lines to standard error. It also ends the use of the local c.
    transcribe_log_set(transcribe_log_disabled, nullptr);
    testing::internal::CaptureStderr();
    transcribe::log_msg(TRANSCRIBE_LOG_ERROR, "dropped");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // The exception must not leave log_msg; the text survives in a fallback line on standard
    // error.
    transcribe_log_set(throwing, nullptr);
    testing::internal::CaptureStderr();
    transcribe::log_msg(TRANSCRIBE_LOG_ERROR, "boom");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "transcribe: log callback threw; message dropped: boom\n");

    // Null brings back standard error output, which later tests then get too. The newline is added
    // after the cut, so 1023 characters still end in one.
    transcribe_log_set(nullptr, nullptr);
    testing::internal::CaptureStderr();
    transcribe::log_msg(TRANSCRIBE_LOG_INFO, "%s", long_text.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), long_text.substr(0, 1023) + "\n");
}

// The first character decides: "0yes" is off because it starts with 0, " 0" is on because it
// starts with a space, and "no" is on too. Unset and empty are both off.
TEST(FlatInterface, EnvironmentFlag) {
    const struct {
        const char * value;  // null: unset
        bool flag;
    } cases[] = {
        {nullptr, false}, {"", false}, {"0", false}, {"0yes", false}, {"1", true}, {" 0", true}, {"no", true},
    };
    for (const auto & c : cases) {
        if (c.value) {
            setenv("TRANSCRIBE_TEST_SWITCH", c.value, 1);
        } else {
            unsetenv("TRANSCRIBE_TEST_SWITCH");
        }
        EXPECT_EQ(transcribe::env::flag("TRANSCRIBE_TEST_SWITCH"), c.flag) << (c.value ? c.value : "(unset)");
    }
    // An empty value reads as null, so callers needn't tell it from an unset variable.
    setenv("TRANSCRIBE_TEST_SWITCH", "", 1);
    EXPECT_EQ(transcribe::env::str("TRANSCRIBE_TEST_SWITCH"), nullptr);
    unsetenv("TRANSCRIBE_TEST_SWITCH");
}

}  // namespace

namespace {

// Forcing wins when both switches are on, and "0" leaves the starting value alone. Rows that
// expect a change start from the opposite value, so a call that did nothing would fail them.
TEST(FlatInterface, FlashSwitches) {
    const struct {
        const char * no_flash;
        const char * force_flash;
        bool start;
        bool want;
    } cases[] = {
        {nullptr, nullptr, true, true}, {"1", nullptr, true, false}, {nullptr, "1", false, true},
        {"1", "1", false, true},        {"0", nullptr, true, true},  {nullptr, "0", false, false},
    };
    for (const auto & c : cases) {
        // Each row sets or clears both variables, so neither the previous row nor the surrounding
        // environment leaks in.
        if (c.no_flash) setenv("TRANSCRIBE_NO_FLASH", c.no_flash, 1); else unsetenv("TRANSCRIBE_NO_FLASH");
        if (c.force_flash) setenv("TRANSCRIBE_FORCE_FLASH", c.force_flash, 1); else unsetenv("TRANSCRIBE_FORCE_FLASH");
        // Both flags are changed in place and must move together.
        bool enc = c.start, dec = c.start;
        transcribe::flash::apply_env_overrides(enc, dec);
        EXPECT_EQ(enc, c.want);
        EXPECT_EQ(dec, c.want);
    }
    unsetenv("TRANSCRIBE_NO_FLASH");
    unsetenv("TRANSCRIBE_FORCE_FLASH");
}

}  // namespace
