// transcribe_file: an audio file of this machine through the resident speech
// model, converted to 16 kHz mono first. One decode at a time: the engine
// waits for the process-wide decode turn.
//
// The path is looked at before anything opens it (links followed): only a
// regular file goes on. It is then opened once without waiting, and what was
// opened is checked again and read: a FIFO or a device put there in the
// meantime answers at once and is refused as no file, and the converter
// reads the opened descriptor, so a name that is swapped for something else
// after the checks changes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "engine/decode.h"
#include "engine/resolve.h"
#include "file_open.h"
#include "mcp_tools/steps.h"
#include "platform/os_error.h"
#include "platform/owned_fd.h"
#include "platform/text.h"

namespace mcp_tools {

namespace fs = std::filesystem;

namespace {

// "~/name" in the home folder; anything else as it is.
fs::path expand_home(const std::string & text) {
    if (!text.starts_with("~/")) return fs::path(text);
    const char * home = std::getenv("HOME");
    if (!home) return fs::path(text);
    return fs::path(home) / text.substr(2);
}

bool readable_extension(const fs::path & path) {
    std::string ext = path.extension().string();
    if (ext.size() < 2 || !platform::valid_utf8(ext)) return false;
    ext.erase(0, 1);
    for (char & c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::find(kAudioExtensions.begin(), kAudioExtensions.end(), ext) != kAudioExtensions.end();
}

std::string megabytes(std::uint64_t bytes) {
    char out[32];
    std::snprintf(out, sizeof out, "%.0f", static_cast<double>(bytes) / 1048576.0);
    return out;
}

}  // namespace

Json transcribe_file(const Json & arguments, Deadline deadline) {
    const auto given = text_arg(arguments, "path");
    if (!given) return err("transcribe_file requires a \"path\". Give an absolute path to an audio file on this machine.");
    const fs::path path = expand_home(*given);
    const std::string shown = path.string();
    if (!path.is_absolute()) return err("transcribe_file requires an absolute path. \"" + *given + "\" is relative.");
    const std::string no_file = "There is no file at " + shown + ".";
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return err(no_file);
    if (!readable_extension(path))
        return err(shown + " is not an audio file this tool reads (" + audio_extension_list() +
                   "). Convert it first, or point at the recording itself.");
    const file_open::Opened opened = file_open::open_regular(path.c_str());
    if (opened.not_regular()) return err(no_file);
    if (!opened.ok()) return err("Could not read " + shown + ": " + platform::os_error_text(opened.error));
    const int fd = opened.fd;
    const platform::OwnedFd file(fd);
    const auto size = static_cast<std::uint64_t>(opened.st.st_size);
    if (size > kMaxAudioBytes)
        return err(shown + " is " + megabytes(size) + " MB, which exceeds this tool's " + std::to_string(kMaxAudioMb) +
                   " MB limit. Split the recording or transcribe the section you need. The Ossler processes one "
                   "transcription call at a time.");
    if (size == 0) return err(shown + " is empty.");
    const std::string language = text_arg(arguments, "language").value_or("auto");

    auto wav = to_engine_wav(fd, shown, deadline);
    if (!wav) return err(wav.error());
    auto decoded = engine::transcribe_wav_with(*wav, language, std::nullopt, deadline);
    if (!decoded) {
        if (std::chrono::steady_clock::now() >= deadline) return err(out_of_time(shown));
        return err("Could not transcribe " + shown + ": " + decoded.error());
    }
    const auto engine = engine::resolve();
    return ok(Json{{"ok", true},
                   {"path", shown},
                   {"language", language},
                   {"engine", engine ? engine->flavor : std::string("none")},
                   {"text", decoded->text},
                   {"words", decoded->words.size()},
                   {"seconds", decoded->words.empty() ? Json(nullptr)
                                                      : Json(static_cast<double>(decoded->words.back().t1) / 1000.0)},
                   {"note", "Transcribed by the Ossler's own engine on this machine; the audio was not uploaded anywhere."}});
}

std::string out_of_time(const std::string & shown) {
    return "Could not transcribe " + shown +
           " within the time this request has. Transcribe a shorter recording, or the section you need.";
}

}  // namespace mcp_tools
