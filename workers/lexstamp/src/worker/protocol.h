// The worker's protocol: progress frames and error lines (one JSON object
// per line on the protocol channel), the result line on standard output,
// the strict WAV reader and the argument forms.
#pragma once

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace lexstamp {

// "{"progress":%.3f,"stage":"%s"}\n" and "{"error":"%s"}\n", each written
// with one write loop; a failed write drops the rest of the line.
void write_progress_line(int fd, double progress, const char * stage);
void write_error_line_to(int fd, const char * code);

// A JSON string: tab, newline, carriage return, quote and backslash escaped,
// other bytes below 0x20 as \u00XX, UTF-8 characters unchanged, and each
// byte that is no part of one as U+FFFD.
void print_json_string(FILE * out, const char * text);

struct TimedWord {
    const char * word;
    float start;
    float end;
};
// {"text":…,"words":[{"word":…,"start":%.3f,"end":%.3f},…]}\n, then a
// flush; false when the line did not reach the stream's file (closed, full,
// or nobody reads it any more).
bool print_result_line(FILE * out, const char * text, const std::vector<TimedWord> & words);

// Samples of a RIFF/WAVE file: 16-bit integer PCM or 32-bit float, one
// channel at 16000 Hz, the format chunk before the data chunk. Nothing on
// any other layout, a float sample that is not a finite number, a name
// that holds no regular file (refused without waiting), or a read failure;
// a data chunk cut short by the end of the file gives the samples present.
std::optional<std::vector<float>> read_wav(const char * path);

struct Args {
    const char * model = nullptr;
    const char * audio = nullptr;
    const char * lang = "auto";
    const char * mode = "clean";
};
// The normal form's options in pairs, any order, later pairs override
// earlier ones; nothing on a usage failure.
std::optional<Args> parse_args(int argc, char ** argv);

// Turns the model library's standard-error lines into progress frames: only
// lines starting "cohere_v2: chunk " count; the end of the chunk over the
// audio's duration is the share done, written only when it grows.
class LibraryLines {
public:
    static constexpr const char * kChunk = "cohere_v2: chunk ";
    LibraryLines(int in_fd, int out_fd, double duration) : in_(in_fd), out_(out_fd), duration_(duration) {}
    void set_duration(double seconds) { duration_.store(seconds, std::memory_order_release); }
    // Reads the input until it ends, line by line (each line cut to 48 bytes).
    void pump();
    void take(const std::string & line);

private:
    int in_;
    int out_;
    std::atomic<double> duration_;
    double reached_ = 0.0;
};

}  // namespace lexstamp
