// A live meeting in the real window, as a user holds it: the page the program
// serves, the microphone from a private PulseAudio server whose default
// source plays a short spoken meeting, and the real speech model. The live
// lines must arrive in the window's meeting and be mostly right, and the
// recording must be kept in the vault.
#include <glib.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "../../../engine/tests/word_errors.h"
#include "../../../workers/tapwell/tests/child_process.h"
#include "../../../workers/tapwell/tests/pulse_daemon.h"
#include "../../platform/tests/temp_dir.h"
#include "i18n/i18n.h"
#include "platform/process.h"
#include "root/run.h"
#include "tray/tray.h"
#include "window_driver.h"
#include "zederazi/bridge.h"

namespace {

using namespace std::chrono_literals;
using shell_test::Driver;
using shell_test::Json;

const std::vector<std::string> kSaid = {
    "Good morning, this is the weekly planning call.",
    "Please send the report by Friday morning.",
};

using speech_test::word_error_rate;

// Where setup leaves the converted speech models.
std::filesystem::path models_dir() {
    if (const char * c = std::getenv("OSSLER_CACHE"); c && *c) return std::filesystem::path(c) / "models";
    if (const char * c = std::getenv("XDG_CACHE_HOME"); c && *c) return std::filesystem::path(c) / "ossler" / "models";
    const char * home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/") / ".cache" / "ossler" / "models";
}

std::string run_tool(const std::string & program, const std::vector<std::string> & args) {
    auto r = platform::run_captured({program, args, {}, {}}, 30s);
    if (!r) return program + ": " + r.error();
    if (!r->exited || r->code != 0) return program + " failed: " + r->err;
    return "";
}

// The meeting as one 48 kHz mono WAV: a second of silence, each sentence
// spoken by espeak-ng with 1.5 s after it, and 3 s of silence at the end.
std::string write_meeting(const std::filesystem::path & dir, const std::filesystem::path & out) {
    const std::vector<std::string> format = {"-r", "48000", "-c", "1", "-b", "16"};
    std::vector<std::string> parts;
    const auto silence = [&](const std::string & name, const char * seconds) {
        const auto f = (dir / name).string();
        std::vector<std::string> a = {"-n"};
        a.insert(a.end(), format.begin(), format.end());
        a.insert(a.end(), {f, "trim", "0", seconds});
        parts.push_back(f);
        return run_tool("sox", a);
    };
    if (auto e = silence("lead.wav", "1"); !e.empty()) return e;
    for (std::size_t i = 0; i < kSaid.size(); ++i) {
        const auto raw = (dir / ("said" + std::to_string(i) + "-raw.wav")).string();
        const auto f = (dir / ("said" + std::to_string(i) + ".wav")).string();
        if (auto e = run_tool("espeak-ng", {"-v", "en-us", "-s", "160", "-w", raw, kSaid[i]}); !e.empty()) return e;
        std::vector<std::string> a = {"-D", raw};
        a.insert(a.end(), format.begin(), format.end());
        a.push_back(f);
        if (auto e = run_tool("sox", a); !e.empty()) return e;
        parts.push_back(f);
        if (auto e = silence("gap" + std::to_string(i) + ".wav", i + 1 == kSaid.size() ? "3" : "1.5"); !e.empty()) return e;
    }
    parts.push_back(out.string());
    return run_tool("sox", parts);
}

// Script that waits in the page until `cond` holds (at most `ms`), then
// answers `result`.
std::string until(const std::string & cond, int ms, const std::string & result = "true") {
    return "const end = Date.now() + " + std::to_string(ms) + ";\n"
           "while (!(" + cond + ") && Date.now() < end) await new Promise((r) => setTimeout(r, 50));\n"
           "return (" + cond + ") ? " + result + " : false;";
}

// Helpers the scripts below use, put in the page once it loaded.
const char * kHelpers = R"js(
window.q = (s) => document.querySelector(s);
window.click = (s) => { const e = q(s); if (!e) throw new Error('missing ' + s); e.click(); };
)js";

class LiveWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = shell_test::window_unavailable()) GTEST_SKIP() << *why;
        model_ = models_dir() / "moonshine-tiny-en.gguf";
        ASSERT_TRUE(std::filesystem::exists(model_)) << model_ << " is missing: scripts/setup makes it";
        shell_test::use_home(home_.path());
        std::filesystem::create_directories(home_ / "vault" / ".tavelle");
        ::setenv("TAVELLE_OSSLER_VAULT_DIR", (home_ / "vault").c_str(), 1);
        ::setenv("TRANSCRIBE_MODEL", model_.c_str(), 1);
        i18n::set_active("en");
    }

    void TearDown() override { tray::testing::reset(); }

    int run(std::function<void(Driver &)> steps) {
        std::thread driver;
        shell::RunOptions o;
        o.on_started = [&](platform::WebShell & web, const commands::AppHandle & app) {
            driver = std::thread([&web, app, steps] {
                Driver d{web, app};
                steps(d);
                if (!d.done) app->exit(99);
            });
        };
        const int code = shell::run(o);
        if (driver.joinable()) driver.join();
        return code;
    }

    // The one session's sidecar in the vault.
    Json sidecar() {
        std::error_code ec;
        for (const auto & e : std::filesystem::directory_iterator(home_ / "vault" / ".tavelle", ec)) {
            const auto name = e.path().filename().string();
            if (!name.ends_with(".json") || name.find(".refine") != std::string::npos) continue;
            std::ifstream f(e.path());
            return Json::parse(f, nullptr, false);
        }
        return nullptr;
    }

    std::string mic_text() {
        const Json doc = sidecar();
        std::string out;
        if (!doc.is_object() || !doc.contains("sections")) return out;
        for (const auto & s : doc["sections"])
            for (const auto & e : s.value("entries", Json::array()))
                if (e.value("src", "") == "mic") {
                    if (!out.empty()) out += ' ';
                    out += e.value("text", "");
                }
        return out;
    }

    ossler_test::TempDir home_;
    std::filesystem::path model_;
};

// The window's audio setup: the computer's speakers are a silent sink of
// their own (an online meeting records them as the remote people); with
// `microphone`, the room is another sink whose sound a microphone picks up
// (a source of its own, the default one). Without, the server has only the
// speakers' monitor, as a computer without a microphone does.
std::string sound_setup(const tapwell_test::PulseDaemon & pulse, bool microphone) {
    const std::string server = "--server=" + pulse.server();
    std::vector<std::vector<std::string>> steps = {{server, "set-default-sink", "speakers"}};
    if (microphone) {
        steps.push_back({server, "load-module", "module-null-sink", "sink_name=room", "rate=48000", "channels=1"});
        steps.push_back({server, "load-module", "module-remap-source", "master=room.monitor", "source_name=mic"});
        steps.push_back({server, "set-default-source", "mic"});
    }
    for (const auto & args : steps)
        if (auto e = run_tool("pactl", args); !e.empty()) return e;
    ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
    // The system audio of an online meeting comes from the tapwell built beside the program.
    zederazi::testing::set_program_dir(std::filesystem::path(OSSLER_BIN_DIR));
    return "";
}

// From home to a new meeting whose Listen was pressed and agreed to, as the
// meeting starts by default. The page's microphone requests are watched:
// window.__mic holds what was asked, what the track reports and whether the
// blocks came from the audio worklet.
void start_listening(Driver & d) {
    ASSERT_TRUE(d.wait_for([&] { return d.js("return !!document.querySelector('[data-testid=\"app-root\"]');") == Json(true); }, 30s))
        << d.js("return location.href;").dump();
    const Json home = d.js(std::string(kHelpers) + R"js(
window.__mic = { asked: null, settings: null, error: null, worklet: typeof AudioWorkletNode !== 'undefined', processor: false };
if (navigator.mediaDevices) {
  const open = MediaDevices.prototype.getUserMedia;
  MediaDevices.prototype.getUserMedia = async function (c) {
    window.__mic.asked = c;
    try {
      const s = await open.call(this, c);
      const t = s.getAudioTracks()[0];
      window.__mic.settings = t ? t.getSettings() : null;
      return s;
    } catch (e) { window.__mic.error = `${e && e.name}: ${e && e.message}`; throw e; }
  };
}
const make = AudioContext.prototype.createScriptProcessor;
AudioContext.prototype.createScriptProcessor = function (...a) { window.__mic.processor = true; return make.apply(this, a); };
)js" + until("/ready/.test(q('[data-testid=\"status-chip\"]')?.textContent ?? '') && q('[data-testid=\"record-locally\"]')", 15000));
    ASSERT_EQ(home, Json(true)) << "the engine is ready at home: " << d.js("return document.body.innerText;").dump();
    ASSERT_EQ(d.js("click('[data-testid=\"record-locally\"]');\n" + until("q('[data-testid=\"prep-title\"]')", 10000)), Json(true));
    const Json live = d.js(R"js(
const input = q('[data-testid="prep-title"]');
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, 'Window meeting');
input.dispatchEvent(new Event('input', { bubbles: true }));
click('[data-testid="prep-start"]');
)js" + until("q('[data-testid=\"session-page\"][data-phase=\"live\"]') && q('[data-testid=\"record-button\"]:not([disabled])')", 15000));
    ASSERT_EQ(live, Json(true)) << d.js("return document.body.innerText;").dump();
    ASSERT_EQ(d.js("click('[data-testid=\"record-button\"]');\n" + until("q('[data-testid=\"agree-record\"]')", 10000)), Json(true));
    ASSERT_EQ(d.js("click('[data-testid=\"agree-record\"]'); return true;"), Json(true));
}

std::string page_text(Driver & d) {
    const Json t = d.js("return document.body.innerText;");
    return t.is_string() ? t.get<std::string>() : t.dump();
}

TEST_F(LiveWindow, AMeetingThroughTheMicrophoneIsHeardAndKept) {
    const auto meeting = home_ / "meeting.wav";
    ASSERT_EQ(write_meeting(home_.path(), meeting), "");
    tapwell_test::PulseDaemon pulse("sink_name=speakers rate=48000 channels=2");
    ASSERT_TRUE(pulse.ok()) << pulse.why();
    ASSERT_EQ(sound_setup(pulse, true), "");
    std::string said;
    for (const auto & s : kSaid) {
        if (!said.empty()) said += ' ';
        said += s;
    }

    const int code = run([&](Driver & d) {
        start_listening(d);
        if (::testing::Test::HasFatalFailure()) return;
        const Json mic = d.js(until("window.__mic.settings || window.__mic.error", 15000, "window.__mic"));
        ASSERT_TRUE(mic.is_object()) << page_text(d);
        ASSERT_TRUE(mic["error"].is_null()) << mic.dump() << "\n" << page_text(d);
        // The microphone as it is: no echo cancellation (WebKitGTK would apply
        // it unasked), and neither automatic gain nor noise suppression, which
        // WebKitGTK does not offer at all.
        EXPECT_EQ(mic["asked"], Json::parse(R"({"audio":{"echoCancellation":false,"noiseSuppression":false,"autoGainControl":false}})"));
        EXPECT_EQ(mic["settings"].value("echoCancellation", true), false) << mic.dump();
        EXPECT_FALSE(mic["settings"].contains("noiseSuppression") && mic["settings"]["noiseSuppression"] == Json(true)) << mic.dump();
        EXPECT_FALSE(mic["settings"].contains("autoGainControl") && mic["settings"]["autoGainControl"] == Json(true)) << mic.dump();
        ASSERT_EQ(d.js(until("/Pause/.test(q('[data-testid=\"record-button\"]')?.textContent ?? '')", 10000)), Json(true)) << page_text(d);

        // The meeting is spoken in the room; its last words still become lines after it.
        tapwell_test::ChildProcess player("/usr/bin/paplay", {"--device=room", meeting.string()}, {"PULSE_SERVER=" + pulse.server()});
        ASSERT_NE(player.wait_status(30s), -1) << "paplay did not finish: " << player.err();
        d.wait_for([&] { return word_error_rate(said, mic_text()) <= 0.25; }, 15s);
        // The lines are the window's: its transcript shows them.
        const Json shown = d.js(until("q('[data-testid=\"session-page\"]')", 1000, "q('[data-testid=\"session-page\"]').innerText"));
        const Json doc_live = sidecar();
        ASSERT_TRUE(doc_live.is_object() && !doc_live["sections"].empty() && !doc_live["sections"][0]["entries"].empty()) << doc_live.dump();
        const std::string line = doc_live["sections"][0]["entries"][0].value("text", "");
        EXPECT_TRUE(shown.is_string() && shown.get<std::string>().find(line) != std::string::npos) << line << "\n" << shown.dump();
        const Json worklet = d.js("return window.__mic;");
        EXPECT_EQ(worklet["worklet"], Json(true));
        EXPECT_EQ(worklet["processor"], Json(false)) << "the blocks came from a script processor, not the audio worklet";

        ASSERT_EQ(d.js("click('[data-testid=\"session-end\"]');\n" +
                       until("q('[role=\"alertdialog\"] .kit-dialog-actions button.danger')", 10000) +
                       ";"),
                  Json(true));
        ASSERT_EQ(d.js("click('[role=\"alertdialog\"] .kit-dialog-actions button.danger'); return true;"), Json(true));
        // The ended note, its lines settled, with its recording.
        std::string lines;
        auto settled = std::chrono::steady_clock::now();
        const bool done = d.wait_for(
            [&] {
                const Json doc = sidecar();
                if (!doc.is_object() || doc.value("phase", "") != "done" || doc.value("audio", Json::array()).empty()) return false;
                // The converted recording replaces the WAV only once it is proven whole, which takes a while.
                const auto m4a = home_ / "vault" / (doc.value("id", "") + ".audio") / "s0.m4a";
                if (!std::filesystem::is_regular_file(m4a)) return false;
                const std::string now = mic_text();
                if (now != lines) {
                    lines = now;
                    settled = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - settled > 3s;
            },
            30s);
        ASSERT_TRUE(done) << sidecar().dump();
        const double rate = word_error_rate(said, lines);
        std::fprintf(stderr, "live lines (word error rate %.3f): %s\n", rate, lines.c_str());
        EXPECT_LE(rate, 0.25) << "heard: " << lines;
        const Json doc = sidecar();
        const std::string id = doc.value("id", "");
        EXPECT_TRUE(std::filesystem::is_regular_file(home_ / "vault" / (id + ".audio") / "s0.m4a")) << doc.dump();
        double kept = 0;
        for (const auto & r : doc["audioRanges"].value("s0", Json::array())) kept += r.value("to", 0.0) - r.value("from", 0.0);
        EXPECT_GE(kept, 8.0) << "seconds of the meeting in the recording: " << doc["audioRanges"].dump();
        d.done = true;
        d.app->exit(0);
    });
    EXPECT_EQ(code, 0);
}

TEST_F(LiveWindow, WithoutAMicrophoneTheWindowSaysNoneWasFound) {
    tapwell_test::PulseDaemon pulse("sink_name=speakers rate=48000 channels=2");
    ASSERT_TRUE(pulse.ok()) << pulse.why();
    ASSERT_EQ(sound_setup(pulse, false), "");
    const int code = run([&](Driver & d) {
        start_listening(d);
        if (::testing::Test::HasFatalFailure()) return;
        const Json shown = d.js(until("window.__mic.error && /Listen/.test(q('[data-testid=\"record-button\"]')?.textContent ?? '')", 15000,
                                      "document.body.innerText"));
        ASSERT_TRUE(shown.is_string()) << page_text(d);
        const std::string text = shown.get<std::string>();
        EXPECT_NE(text.find("No microphone was found. Connect one. Then press Listen again."), std::string::npos) << text;
        EXPECT_EQ(text.find("not available any more"), std::string::npos) << text;
        d.done = true;
        d.app->exit(0);
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
