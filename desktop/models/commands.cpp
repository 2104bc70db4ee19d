/*
 * Registers the speech-model commands as handlers that call the model functions and wrap a value
 * or an error in an Outcome.
 */
#include "models/commands.h"

#include "models/speech.h"

namespace models {

void install_commands(commands::Routes & r) {
    using commands::Outcome;
    r.add("speech_model_status", [](commands::Request &) { return Outcome::success(status(SPEECH).to_json()); });
    // Success here means only that the call returned.
    r.add("speech_model_download", [](commands::Request &) {
        speech_model_download();
        return Outcome::success();
    });
    r.add("speech_model_remove", [](commands::Request &) {
        auto s = speech_model_remove();
        return s ? Outcome::success(s->to_json()) : Outcome::failure(s.error());
    });
}

}  // namespace models
