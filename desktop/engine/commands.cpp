#include "engine/commands.h"

#include "commands/shell_ops.h"
#include "cpus.h"
#include "engine/activity.h"
#include "engine/decode.h"
#include "platform/base64.h"

namespace engine {

using commands::Json;
using commands::Outcome;
using commands::Request;

Json transcript_json(const Decoded & d) {
    Json words = Json::array();
    for (const auto & w : d.words) {
        Json o = Json::object();
        o["w"] = w.text;
        o["t0"] = w.t0;
        o["t1"] = w.t1;
        words.push_back(std::move(o));
    }
    Json j = Json::object();
    j["text"] = d.text;
    j["words"] = std::move(words);
    return j;
}

void install_commands(commands::Routes & r) {
    r.add("transcribe_chunk", [](Request & rq) {
        const std::string b64 = rq.string("wavB64");
        const std::string lang = rq.string("lang");
        // The browser view names a model file of its own (it has checked
        // that the file exists); the page leaves it out and gets the chosen
        // model.
        std::optional<std::filesystem::path> model;
        if (auto m = rq.opt_string("model")) model = std::filesystem::path(*m);
        auto wav = platform::base64_decode(b64);
        if (!wav) return Outcome::failure(wav.error());
        // A window of live capture (the page's or the browser view's): the
        // engine leaves room for the meeting that is being transcribed.
        cpus::WorkScope live(cpus::Work::live);
        auto decoded = transcribe_wav_with(wav.value(), lang, model);
        if (!decoded) return Outcome::failure(decoded.error());
        return Outcome::success(transcript_json(decoded.value()));
    });
    r.add("capture_alive", [](Request &) {
        note_capture();
        return Outcome::success();
    });
}

}  // namespace engine
