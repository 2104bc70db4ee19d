// How ffmpeg is handed an audio file: only the file protocol and the audio
// readers below may open it, so a file that names other files or addresses
// (a concat list, a playlist) is refused instead of followed, and the path
// is given as "file:<path>" so that no part of it reads as a protocol.
#pragma once

#include <string>
#include <vector>

namespace platform {

// ffmpeg's demuxer names of the audio files the program reads.
inline constexpr const char * kAudioDemuxers = "wav,aiff,caf,mov,mp3,aac,flac,ogg,matroska,asf";

// The ffmpeg input arguments ("-i" and what limits it) that read `path`.
inline std::vector<std::string> ffmpeg_audio_input(const std::string & path) {
    return {"-protocol_whitelist", "file", "-format_whitelist", kAudioDemuxers, "-i", "file:" + path};
}

// The input arguments that read `path` as a WAV file and as nothing else:
// for a file the program wrote as WAV itself, whatever stands there now.
inline std::vector<std::string> ffmpeg_wav_input(const std::string & path) {
    return {"-protocol_whitelist", "file", "-f", "wav", "-i", "file:" + path};
}

}  // namespace platform
