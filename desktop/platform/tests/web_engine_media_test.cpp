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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/base64.h"
#include "temp_dir.h"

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

// What the page's decode gives for the file: "ok <frames>" or "error <reason>".
std::string decode_in_the_web_engine(const std::string & bytes) {
    WebKitUserContentManager * ucm = webkit_user_content_manager_new();
    Answer answer;
    g_signal_connect(ucm, "script-message-received::decoded", G_CALLBACK(on_message), &answer);
    webkit_user_content_manager_register_script_message_handler(ucm, "decoded");
    GtkWidget * view = webkit_web_view_new_with_user_content_manager(ucm);
    GtkWidget * window = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);

    const std::string page =
        "<!doctype html><script>"
        "const post = (t) => window.webkit.messageHandlers.decoded.postMessage(t);"
        "try {"
        "  const bytes = Uint8Array.from(atob('" +
        platform::base64_encode(bytes) +
        "'), (c) => c.charCodeAt(0));"
        "  new OfflineAudioContext(1, 1, 16000).decodeAudioData(bytes.buffer)"
        "    .then((b) => post('ok ' + b.length), (e) => post('error ' + e));"
        "} catch (e) { post('error ' + e); }"
        "</script>";
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "http://localhost/");

    // Generous: the web process starts cold on a loaded machine.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!answer.done && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, TRUE);

    gtk_widget_destroy(window);
    g_object_unref(ucm);
    return answer.done ? answer.text : "error no answer from the page";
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

}  // namespace
