// Real speech through the program's transcription with the English model
// that setup converts (moonshine tiny): sentences spoken by espeak-ng
// (converted to 16 kHz mono 16-bit by sox without dither) after or before
// 1.5 s and 3 s of silence and 2 s of low white noise, and two sentences
// with a pause between them. Each must come back with a word error rate of
// at most 0.25, never empty: once as one recording, and once cut into
// windows the way the live page cuts a stream and sent as transcribe_chunk.
// Both ways of finding the speech run: the voice-activity model that setup
// converts beside the speech model (Silero v6), and the level rule (the
// speech model linked into a folder of its own).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <sys/stat.h>

#include <filesystem>

#include "../../../engine/tests/word_errors.h"
#include "../../commands/tests/harness.h"
#include "engine/wav.h"
#include "fixtures.h"
#include "platform/base64.h"
#include "platform/process.h"

namespace engine_test {
namespace {

// The converted model, found as setup makes it.
const std::string k_model = converted_model_file("moonshine-tiny-en.gguf");
const std::string k_vad = std::filesystem::path(k_model).parent_path() / "silero-vad-v6.gguf";

const char * const k_sentences[] = {
    "Please send the report by Friday morning.",
    "The children are playing in the garden.",
    "She opened the window and looked outside.",
    "The meeting has been moved to next week.",
};

using speech_test::word_error_rate;

using Pcm = std::vector<int16_t>;

Pcm silence(double seconds) { return Pcm(static_cast<std::size_t>(seconds * 16000), 0); }

// White noise with an RMS of 0.01 (-40 dBFS): a quiet room, but above the
// live page's speech threshold (0.008), so a window opens on it.
Pcm low_noise(double seconds) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Pcm out(static_cast<std::size_t>(seconds * 16000));
    for (auto & v : out) v = static_cast<int16_t>(u(rng) * 0.01f * std::sqrt(3.0f) * 32767.0f);
    return out;
}

Pcm join(std::initializer_list<Pcm> parts) {
    Pcm out;
    for (const Pcm & p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Cuts a stream into windows as the live page does (0.25 s frames, speech
// above an RMS of 0.008, a tick every 0.8 s, a window ends after 1.1 s of
// trailing silence or at 18 s, a silent window is dropped after 4 s, a
// partial decode that already covers the speech becomes the line) and
// transcribes each with transcribe_chunk. Time passes with the audio; a
// decode takes no time. A failed partial decode leaves the window open; a
// failed final one falls back to the last partial text.
class LiveCut {
public:
    std::vector<std::string> lines;

    void run(const Pcm & stream) {
        const std::size_t block = 4096, tick = 12800;
        std::size_t fed = 0, next_tick = tick;
        for (std::size_t at = 0; at < stream.size(); at += block) {
            const std::size_t end = std::min(stream.size(), at + block);
            for (std::size_t i = at; i < end; ++i) append(static_cast<float>(stream[i]) / 32768.0f);
            fed = end;
            while (fed >= next_tick) {
                this->tick();
                next_tick += tick;
            }
        }
        commit();  // the page flushes when listening stops
    }

private:
    static constexpr std::size_t kFrame = 4000;
    static constexpr float kSpeech = 0.008f;
    Pcm window_;
    double frame_sum_ = 0.0;
    std::size_t frame_fill_ = 0;
    std::vector<float> energy_;
    bool dirty_ = false;
    std::optional<std::pair<std::size_t, std::string>> last_decoded_;
    std::string last_partial_;

    void append(float v) {
        window_.push_back(static_cast<int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
        dirty_ = true;
        frame_sum_ += static_cast<double>(v) * v;
        if (++frame_fill_ == kFrame) {
            energy_.push_back(static_cast<float>(std::sqrt(frame_sum_ / kFrame)));
            frame_sum_ = 0.0;
            frame_fill_ = 0;
        }
    }
    double seconds() const { return static_cast<double>(window_.size()) / 16000.0; }
    bool has_speech(bool open_frame) const {
        if (std::any_of(energy_.begin(), energy_.end(), [](float e) { return e > kSpeech; })) return true;
        return open_frame && frame_fill_ > 0 && std::sqrt(frame_sum_ / static_cast<double>(frame_fill_)) > kSpeech;
    }
    double trailing_silence() const {
        std::size_t n = 0;
        for (auto it = energy_.rbegin(); it != energy_.rend() && *it <= kSpeech; ++it) ++n;
        return static_cast<double>(n) * 0.25;
    }
    bool covers_speech() const {
        const auto speech_end = window_.size() - static_cast<std::size_t>(trailing_silence() * 16000);
        return last_decoded_ && last_decoded_->first >= speech_end;
    }
    void reset() {
        window_.clear();
        frame_sum_ = 0.0;
        frame_fill_ = 0;
        energy_.clear();
        dirty_ = false;
        last_decoded_.reset();
    }
    std::optional<std::string> decode() {
        const auto args = commands::Payload::object(
            {{"wavB64", platform::base64_encode(wav({.samples = window_}))}, {"lang", "en"}});
        const auto a = ossler_test::call(commands::main_dispatcher(), "transcribe_chunk", args);
        if (!a.ok) return std::nullopt;
        std::string text = commands::Json::parse(a.json).value("text", "");
        last_decoded_ = {window_.size(), text};
        return text;
    }
    void tick() {
        if (seconds() < 0.6) return;
        if (!has_speech(false)) {
            if (seconds() > 4.0) reset();
            return;
        }
        if (trailing_silence() >= 1.1 || seconds() >= 18.0) {
            commit();
        } else if (dirty_ && !covers_speech()) {
            dirty_ = false;
            if (auto text = decode()) last_partial_ = *text;
        }
    }
    void commit() {
        if (window_.empty()) return;
        if (!has_speech(true)) {
            reset();
            return;
        }
        const std::string text = covers_speech() ? last_decoded_->second : decode().value_or(last_partial_);
        reset();
        last_partial_.clear();
        if (!text.empty()) lines.push_back(text);
    }
};

enum class Finder { VoiceActivity, Level };

class RealSpeech : public EngineTest, public ::testing::WithParamInterface<Finder> {
protected:
    static void SetUpTestSuite() {
        dir_ = new ossler_test::TempDir;
        for (const char * s : k_sentences) {
            Pcm pcm = spoken_sentence(dir_->path(), s);
            if (pcm.empty()) return;
            spoken_.push_back(std::move(pcm));
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        spoken_.clear();
    }
    void SetUp() override {
        EngineTest::SetUp();
        struct stat st {};
        for (const std::string & m : {k_model, k_vad})
            ASSERT_EQ(::stat(m.c_str(), &st), 0) << "the converted model " << m << " is missing: run scripts/setup (it makes it)";
        ASSERT_EQ(spoken_.size(), std::size(k_sentences)) << "espeak-ng and sox must be installed (scripts/setup)";
        if (GetParam() == Finder::VoiceActivity) {
            use_model(k_model);
        } else {
            const auto alone = home_ / "alone";
            std::filesystem::create_directories(alone);
            std::filesystem::create_symlink(k_model, alone / "moonshine.gguf");
            use_model(alone / "moonshine.gguf");
        }
    }

    struct Clip {
        std::string name;
        Pcm pcm;
        std::string said;
    };

    // Every sentence with every surrounding, and pairs of sentences with a
    // pause between them; a shorter list (each surrounding and each pause
    // once, the sentences taking turns) for the live windows, which cost a
    // decode at every tick.
    static std::vector<Clip> clips(bool every) {
        using Surround = std::pair<std::string, std::function<Pcm(const Pcm &)>>;
        const std::vector<Surround> around = {
            {"1.5 s of silence, then sentence ", [](const Pcm & s) { return join({silence(1.5), s}); }},
            {"3 s of silence, then sentence ", [](const Pcm & s) { return join({silence(3), s}); }},
            {"2 s of low noise, then sentence ", [](const Pcm & s) { return join({low_noise(2), s}); }},
            {"1.5 s of silence after sentence ", [](const Pcm & s) { return join({s, silence(1.5)}); }},
            {"3 s of silence after sentence ", [](const Pcm & s) { return join({s, silence(3)}); }},
            {"2 s of low noise after sentence ", [](const Pcm & s) { return join({s, low_noise(2)}); }},
        };
        std::vector<Clip> out;
        for (std::size_t k = 0; k < around.size(); ++k) {
            for (std::size_t i = 0; i < spoken_.size(); ++i) {
                if (!every && i != k % spoken_.size()) continue;
                out.push_back({around[k].first + std::to_string(i), around[k].second(spoken_[i]), k_sentences[i]});
            }
        }
        const double pauses[] = {0.7, 1.5, 3.0};
        for (std::size_t k = 0; k < std::size(pauses); ++k) {
            for (std::size_t i = 0; i + 1 < spoken_.size(); ++i) {
                if (every ? i % 2 != 0 : i != k % (spoken_.size() - 1)) continue;
                std::ostringstream name;
                name << "sentences " << i << " and " << i + 1 << " with a pause of " << pauses[k] << " s";
                out.push_back({name.str(), join({silence(1), spoken_[i], silence(pauses[k]), spoken_[i + 1]}),
                               std::string(k_sentences[i]) + " " + k_sentences[i + 1]});
            }
        }
        return out;
    }

    static ossler_test::TempDir * dir_;
    static std::vector<Pcm> spoken_;
};

ossler_test::TempDir * RealSpeech::dir_ = nullptr;
std::vector<Pcm> RealSpeech::spoken_;

TEST_P(RealSpeech, SilenceAndNoiseAroundSpeechNeverSwallowIt) {
    for (const Clip & c : clips(true)) {
        auto r = engine::transcribe_wav_with(wav({.samples = c.pcm}), "en");
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        const double wer = word_error_rate(c.said, r->text);
        EXPECT_FALSE(r->text.empty()) << c.name;
        EXPECT_LE(wer, 0.25) << c.name << ": \"" << r->text << "\"";
    }
}

TEST_P(RealSpeech, LiveWindowsOfTheSameSpeechAreTranscribed) {
    for (const Clip & c : clips(false)) {
        LiveCut cut;
        cut.run(join({c.pcm, silence(2)}));
        std::string text;
        for (const auto & line : cut.lines) text += (text.empty() ? "" : " ") + line;
        const double wer = word_error_rate(c.said, text);
        EXPECT_FALSE(cut.lines.empty()) << c.name;
        EXPECT_LE(wer, 0.25) << c.name << ": \"" << text << "\" in " << cut.lines.size() << " lines";
    }
}

TEST_P(RealSpeech, WordsKeepTheirPlaceInTheRecording) {
    // A sentence after 3 s of silence: its words lie where it was spoken.
    const Pcm & s = spoken_[0];
    auto r = engine::transcribe_wav_with(wav({.samples = join({silence(3), s, silence(1)})}), "en");
    ASSERT_TRUE(r) << r.error();
    ASSERT_FALSE(r->words.empty());
    const int64_t spoken_ms = static_cast<int64_t>(s.size() / 16);
    EXPECT_GE(r->words.front().t0, 3000);
    EXPECT_LE(r->words.back().t1, 3000 + spoken_ms);
    EXPECT_GT(r->words.back().t1, 3000 + spoken_ms / 2);
}

TEST_P(RealSpeech, SilenceAndNoiseAloneGiveNoText) {
    // The voice-activity model hears that there is nothing to transcribe;
    // the level rule cannot tell, so the model hears it and must not fail.
    for (const Pcm & pcm : {silence(3), low_noise(3)}) {
        auto r = engine::transcribe_wav_with(wav({.samples = pcm}), "en");
        ASSERT_TRUE(r) << r.error();
        if (GetParam() == Finder::VoiceActivity) {
            EXPECT_EQ(r->text, "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Finders, RealSpeech, ::testing::Values(Finder::VoiceActivity, Finder::Level),
                         [](const auto & info) { return info.param == Finder::Level ? "LevelRule" : "VoiceActivityModel"; });

}  // namespace
}  // namespace engine_test
