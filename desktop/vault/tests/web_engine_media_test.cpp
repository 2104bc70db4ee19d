// The window's web engine decodes the recordings the vault stores: the page
// puts a stored section back, plays it and grows it again by decoding the
// file in the page (OfflineAudioContext.decodeAudioData), so an engine that
// cannot read AAC leaves every converted recording unplayable and the new
// audio of a continued section unstored.
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "platform/ffmpeg_input.h"
#include "../../platform/tests/temp_dir.h"
#include "vault/folder.h"
#include "vault/recordings.h"

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path & p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One second of a 440 Hz tone at 16 kHz, converted as the vault converts a
// finished section (AAC at 32 kbit/s in an MPEG-4 file).
fs::path stored_recording(const fs::path & dir) {
    const fs::path m4a = dir / "s0.m4a";
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                            "'sine=frequency=440:duration=1:sample_rate=16000' -vn -c:a aac -b:a 32000 "
                            "-aac_pns 0 -cutoff 8000 -f ipod '" +
                            m4a.string() + "'";
    if (std::system(cmd.c_str()) != 0) return {};
    return m4a;
}

struct Answer {
    std::string text;
    bool done = false;
};

void on_message(WebKitUserContentManager *, WebKitJavascriptResult * result, gpointer data) {
    auto * answer = static_cast<Answer *>(data);
    JSCValue * v = webkit_javascript_result_get_js_value(result);
    char * s = jsc_value_to_string(v);
    answer->text = s ? s : "";
    g_free(s);
    answer->done = true;
}

// Runs `script` in a page of the window's web engine; `post(text)` ends it
// with its answer.
std::string answer_of_the_web_engine(const std::string & script) {
    WebKitUserContentManager * ucm = webkit_user_content_manager_new();
    Answer answer;
    g_signal_connect(ucm, "script-message-received::decoded", G_CALLBACK(on_message), &answer);
    webkit_user_content_manager_register_script_message_handler(ucm, "decoded");
    GtkWidget * view = webkit_web_view_new_with_user_content_manager(ucm);
    GtkWidget * window = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);

    const std::string page = "<!doctype html><script>"
                             "const post = (t) => window.webkit.messageHandlers.decoded.postMessage(t);"
                             "try {" +
                             script + "} catch (e) { post('error ' + e); }</script>";
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "http://localhost/");

    // Generous: the web process starts cold on a loaded machine.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!answer.done && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, TRUE);

    gtk_widget_destroy(window);
    g_object_unref(ucm);
    return answer.done ? answer.text : "error no answer from the page";
}

std::string bytes_in_the_page(const std::string & bytes) {
    return "const bytes = Uint8Array.from(atob('" + platform::base64_encode(bytes) + "'), (c) => c.charCodeAt(0));";
}

// What the page's decode gives for the file: "ok <frames>" or "error <reason>".
std::string decode_in_the_web_engine(const std::string & bytes) {
    return answer_of_the_web_engine(bytes_in_the_page(bytes) +
                                    "new OfflineAudioContext(1, 1, 16000).decodeAudioData(bytes.buffer)"
                                    "  .then((b) => post('ok ' + b.length), (e) => post('error ' + e));");
}

TEST(WebEngineMedia, TheWindowDecodesARecordingTheVaultConverted) {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    ossler_test::TempDir dir;
    const fs::path m4a = stored_recording(dir.path());
    ASSERT_FALSE(m4a.empty()) << "ffmpeg could not make the recording";
    const std::string got = decode_in_the_web_engine(read_all(m4a));
    ASSERT_EQ(got.rfind("ok ", 0), 0u) << got;
    // One second at 16 kHz, give or take the coder's frame.
    const long frames = std::stol(got.substr(3));
    EXPECT_GE(frames, 15000);
    EXPECT_LE(frames, 17100);
}

// A 16-bit WAV at 16 kHz, two seconds long, silent but for 40 ms bursts of a
// 1 kHz tone starting at the given sample frames, one list per channel.
std::string wav_with_bursts(const std::vector<std::vector<long>> & bursts) {
    constexpr long kFrames = 32000;
    const auto channels = static_cast<uint16_t>(bursts.size());
    std::vector<int16_t> pcm(static_cast<std::size_t>(kFrames) * channels, 0);
    for (std::size_t c = 0; c < bursts.size(); ++c)
        for (long at : bursts[c])
            for (long i = 0; i < 640 && at + i < kFrames; ++i)
                pcm[static_cast<std::size_t>(at + i) * channels + c] =
                    static_cast<int16_t>(16000.0 * std::sin(2 * 3.14159265358979 * 1000.0 * i / 16000.0));
    std::string out;
    auto put = [&](uint32_t v, int n) {
        for (int k = 0; k < n; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
    };
    const uint32_t data = static_cast<uint32_t>(pcm.size() * 2);
    out += "RIFF";
    put(36 + data, 4);
    out += "WAVEfmt ";
    put(16, 4);
    put(1, 2);
    put(channels, 2);
    put(16000, 4);
    put(16000u * 2 * channels, 4);
    put(2u * channels, 2);
    put(16, 2);
    out += "data";
    put(data, 4);
    for (int16_t v : pcm) put(static_cast<uint16_t>(v), 2);
    return out;
}

// The WAV converted with the arguments the vault uses for a finished section.
fs::path converted_as_the_vault_does(const fs::path & dir, const std::string & wav) {
    const fs::path src = dir / "s0.wav";
    const fs::path m4a = dir / "s0.m4a";
    std::ofstream(src, std::ios::binary) << wav;
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y";
    for (const auto & a : platform::ffmpeg_wav_input(src.string())) cmd += " '" + a + "'";
    cmd += " -vn -c:a aac -b:a 32000 -aac_pns 0 -cutoff 8000 -f ipod '" + m4a.string() + "'";
    if (std::system(cmd.c_str()) != 0) return {};
    return m4a;
}

// The page's decode of the file, as "ok <frames> | <onsets of channel 0> | ..."
// where an onset is the first loud sample after a quiet stretch.
std::string burst_onsets_in_the_web_engine(const std::string & bytes) {
    return answer_of_the_web_engine(
        bytes_in_the_page(bytes) +
        "new OfflineAudioContext(1, 1, 16000).decodeAudioData(bytes.buffer).then((b) => {"
        "  let text = 'ok ' + b.length;"
        "  for (let c = 0; c < b.numberOfChannels; c++) {"
        "    const x = b.getChannelData(c); const on = []; let loud = -100000;"
        "    for (let i = 0; i < x.length; i++) {"
        "      if (Math.abs(x[i]) > 0.1) { if (i - loud > 1600) on.push(i); loud = i; }"
        "    }"
        "    text += ' | ' + on.join(' ');"
        "  }"
        "  post(text);"
        "}, (e) => post('error ' + e));");
}

// Each channel's onsets from the answer.
std::vector<std::vector<long>> onsets_of(const std::string & answer) {
    std::vector<std::vector<long>> out;
    std::istringstream in(answer.substr(answer.find('|')));
    std::string word;
    while (in >> word) {
        if (word == "|")
            out.emplace_back();
        else if (!out.empty())
            out.back().push_back(std::stol(word));
    }
    return out;
}

// A continued section is put back from its decoded recording and the new
// audio is added after it: the decoded audio must stand where it was
// recorded and be as long, or every word after the seam is timed wrong.
TEST(WebEngineMedia, AConvertedRecordingDecodesAtItsPlaceInTimeAndLength) {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    const struct {
        const char * name;
        std::vector<std::vector<long>> bursts;
    } cases[] = {
        {"one channel", {{4800, 14400, 24000}}},
        {"two channels", {{4800, 14400, 24000}, {9600, 19200, 28000}}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        ossler_test::TempDir dir;
        const fs::path m4a = converted_as_the_vault_does(dir.path(), wav_with_bursts(c.bursts));
        ASSERT_FALSE(m4a.empty()) << "ffmpeg could not make the recording";
        const std::string got = burst_onsets_in_the_web_engine(read_all(m4a));
        ASSERT_EQ(got.rfind("ok ", 0), 0u) << got;
        // The coder's frame is 1,024 samples: within it at the end, and the
        // bursts within 10 ms of where they were recorded.
        const long frames = std::stol(got.substr(3));
        EXPECT_GE(frames, 32000 - 1024) << got;
        EXPECT_LT(frames, 32000 + 1024) << got;
        const auto onsets = onsets_of(got);
        ASSERT_EQ(onsets.size(), c.bursts.size()) << got;
        for (std::size_t ch = 0; ch < c.bursts.size(); ++ch) {
            ASSERT_EQ(onsets[ch].size(), c.bursts[ch].size()) << got;
            for (std::size_t k = 0; k < c.bursts[ch].size(); ++k)
                EXPECT_NEAR(onsets[ch][k], c.bursts[ch][k], 160) << "channel " << ch << ": " << got;
        }
    }
}

// The window's decoder drops the coder's last frame when it is only partly
// filled (the file marks it short): up to 64 ms at a section's end. Where the
// page decodes a converted recording (to put a section back or transcribe it
// again) it asks the vault for it decoded, and that WAV reads whole in the
// window, the burst at its very end included.
TEST(WebEngineMedia, TheEndOfAConvertedRecordingDecodesInTheWindowAsTheVaultGivesIt) {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    ossler_test::TempDir dir;
    vault::Environment env;
    env.launch_vault = dir.path() / "vault";
    env.data_dir = dir.path() / "data";
    fs::create_directories(env.data_dir);
    vault::testing::set_environment(env);
    struct Restore {
        ~Restore() { vault::testing::set_environment(std::nullopt); }
    } restore;
    // The burst ends 60 samples before the end, inside the last, partly filled frame.
    const auto saved = vault::save_audio("m", "s0", wav_with_bursts({{4800, 31300}}), std::nullopt);
    ASSERT_TRUE(saved && *saved && **saved == "m4a");
    const auto loaded = vault::vault_load_audio("m", "s0", true);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->mime, "audio/wav");
    const auto wav = platform::base64_decode(loaded->b64);
    ASSERT_TRUE(wav);
    const std::string got = burst_onsets_in_the_web_engine(*wav);
    ASSERT_EQ(got.rfind("ok ", 0), 0u) << got;
    EXPECT_GE(std::stol(got.substr(3)), 32000) << got;
    const auto onsets = onsets_of(got);
    ASSERT_EQ(onsets.size(), 1u) << got;
    ASSERT_EQ(onsets[0].size(), 2u) << got;
    EXPECT_NEAR(onsets[0][1], 31300, 160) << got;
}

}  // namespace
