// vad-score MODEL WAV
//
// Prints the speech probability of every frame of a recording, one number a
// line, through the voice-activity table of the model (a voice-activity GGUF
// file or a legacy .bin file). The WAV must be 16 kHz mono 16-bit PCM. A
// last partial frame is scored padded with silence.
//
// Exit codes: 0 done; 1 the model or the recording was refused (one line on
// standard error says why); 2 wrong usage.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/model.h"
#include "engine/wav.h"
#include "transcribe.h"

namespace {

// Engine messages: only errors reach standard error.
void log_errors(transcribe_log_level level, const char * message, void *) {
    if (level == TRANSCRIBE_LOG_ERROR) std::fprintf(stderr, "%s\n", message);
}

int refuse(const std::string & message) {
    std::fprintf(stderr, "vad-score: %s\n", message.c_str());
    return 1;
}

struct ModelFree {
    void operator()(transcribe_model * m) const { transcribe_model_free(m); }
};

}  // namespace

int main(int argc, char ** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vad-score MODEL WAV\n"
                             "  prints one speech probability per frame of a 16 kHz mono 16-bit WAV\n");
        return 2;
    }
    const std::string model_path = argv[1], wav_path = argv[2];
    transcribe_log_set(log_errors, nullptr);

    std::error_code ec;
    if (!std::filesystem::is_regular_file(model_path, ec)) return refuse("no model file at " + model_path);
    transcribe_model * raw = nullptr;
    const transcribe_status st = transcribe_model_load_file(model_path.c_str(), nullptr, &raw);
    std::unique_ptr<transcribe_model, ModelFree> model(raw);
    if (st != TRANSCRIBE_STATUS_OK) {
        return refuse("cannot load " + model_path + ": " + transcribe_status_string(st));
    }
    const transcribe::VadOps * ops = model->ops ? model->ops->vad_ops : nullptr;
    if (!(model->roles & TRANSCRIBE_ROLE_VAD) || !ops) {
        return refuse(model_path + " is not a voice-activity model");
    }

    std::ifstream in(wav_path, std::ios::binary);
    if (!in) return refuse("cannot read " + wav_path);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto samples = engine::read_wav(bytes);
    if (!samples) return refuse(wav_path + ": " + samples.error() + "; a 16 kHz mono 16-bit PCM WAV is needed");

    const int32_t frame = ops->frame_samples(model.get());
    if (frame < 1) return refuse(model_path + " has no frame size");
    std::vector<float> pcm = std::move(*samples);
    const int64_t frames = (static_cast<int64_t>(pcm.size()) + frame - 1) / frame;
    pcm.resize(static_cast<size_t>(frames * frame), 0.0f);

    transcribe_vad_session * s = nullptr;
    if (ops->new_session(model.get(), &s) != TRANSCRIBE_STATUS_OK || !s) return refuse("cannot start a session");
    std::unique_ptr<transcribe_vad_session> session(s);
    ops->reset(session.get());
    std::vector<float> probs;
    const transcribe_status scored = ops->score(session.get(), pcm.data(), frames, probs);
    if (scored != TRANSCRIBE_STATUS_OK) return refuse(std::string("scoring failed: ") + transcribe_status_string(scored));
    for (float p : probs) std::printf("%.6f\n", p);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
