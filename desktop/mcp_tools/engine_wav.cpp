// The audio converter of transcribe_file: ffmpeg turns an opened audio file
// into the 16 kHz, 16-bit mono samples the speech engine takes.
//
// ffmpeg gets the file as its standard input and opens it again through
// /dev/stdin, which on Linux is the same open file (so it can seek, as the
// MPEG-4 reader needs), never another file by that name. Only the file
// protocol and the audio readers of platform/ffmpeg_input.h are allowed, so
// a file that names other files or addresses (a concat list, a playlist) is
// refused.
// The samples come back through a pipe and are counted as they arrive: past
// the length limit the converter is stopped, so a small file that decodes
// to hours of audio never fills the memory.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <poll.h>

#include "mcp_tools/steps.h"
#include "platform/ffmpeg_input.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/wav_header.h"

namespace mcp_tools {

namespace {

using Clock = std::chrono::steady_clock;

// A converter that hangs must not hold a request of the endpoint forever.
constexpr auto kConvertLimit = std::chrono::minutes(30);
constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kMaxSampleBytes = std::size_t{kMaxAudioSeconds} * kRate * 2;
constexpr std::size_t kReportChars = 300;
constexpr std::size_t kKeptReport = 64 * 1024;  // the tail of ffmpeg's standard error that is kept

// The last `n` characters of a text.
std::string last_chars(std::string_view text, std::size_t n) {
    std::size_t skip = platform::char_count(text);
    skip = skip > n ? skip - n : 0;
    std::size_t i = 0;
    while (skip-- > 0) platform::next_char(text, i);
    return std::string(text.substr(i));
}

// How the converter's run ended.
enum class Ended { Exited, TooLong, OutOfTime, Failed };

// The started converter and its pipes. Whatever way the run is left (a
// throw while the samples are collected as well), the pipes are closed and
// the converter is ended, unless it ended by itself, and reaped.
class Converter {
public:
    explicit Converter(const platform::ChildPipes & child) : pid_(child.pid), fds_{{child.out, POLLIN, 0}, {child.err, POLLIN, 0}} {}
    ~Converter() {
        if (pid_ > 0) finish(true);
    }
    Converter(const Converter &) = delete;
    Converter & operator=(const Converter &) = delete;

    pollfd * fds() { return fds_; }
    // Closes what is still open, kills the converter when `stop` and reaps
    // it: its wait status.
    int finish(bool stop) {
        for (auto & p : fds_)
            if (p.fd >= 0) {
                ::close(p.fd);
                p.fd = -1;
            }
        if (stop) ::kill(pid_, SIGKILL);
        const int status = platform::reap(pid_);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_;
    pollfd fds_[2];
};

}  // namespace

platform::Result<std::string> to_engine_wav(int fd, const std::string & shown, Deadline deadline) {
    const Deadline until = std::min(deadline, Clock::now() + kConvertLimit);
    std::vector<std::string> args{"-nostdin", "-hide_banner", "-loglevel", "error"};
    std::ranges::copy(platform::ffmpeg_audio_input("/dev/stdin"), std::back_inserter(args));
    args.insert(args.end(), {"-vn", "-sn", "-dn", "-ac", "1", "-ar", std::to_string(kRate), "-c:a", "pcm_s16le", "-bitexact",
                             "-map_metadata", "-1", "-f", "s16le", "pipe:1"});
    const platform::Command cmd{"ffmpeg", std::move(args), {}, {}};
    platform::ChildOptions options;
    options.input_fd = fd;
    auto child = platform::spawn_child(cmd, options);
    if (!child) return platform::fail("could not run ffmpeg: " + child.error());

    Converter converter(*child);
    std::string samples = platform::wav_header(1, 0);
    std::string report;
    Ended ended = Ended::Exited;
    pollfd * fds = converter.fds();
    int open_pipes = 2;
    char buf[65536];
    while (open_pipes > 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
            ended = Ended::OutOfTime;
            break;
        }
        const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (n < 0 && errno != EINTR) {
            ended = Ended::Failed;
            break;
        }
        if (n <= 0) continue;
        for (pollfd * it = fds; it != fds + 2; ++it) {
            pollfd & p = *it;
            if (p.fd < 0 || p.revents == 0) continue;
            const ssize_t got = ::read(p.fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                ::close(p.fd);
                p.fd = -1;
                --open_pipes;
                continue;
            }
            if (&p == &fds[1]) {
                report.append(buf, static_cast<std::size_t>(got));
                if (report.size() > 2 * kKeptReport) report.erase(0, report.size() - kKeptReport);
                continue;
            }
            if (samples.size() - 44 + static_cast<std::size_t>(got) > kMaxSampleBytes) {
                ended = Ended::TooLong;
                break;
            }
            samples.append(buf, static_cast<std::size_t>(got));
        }
        if (ended != Ended::Exited) break;
    }
    const int status = converter.finish(ended != Ended::Exited);

    if (ended == Ended::OutOfTime) return platform::fail(out_of_time(shown));
    if (ended == Ended::TooLong)
        return platform::fail(shown + " holds more than " + std::to_string(kMaxAudioSeconds / 60) +
                              " minutes of audio, which exceeds this tool's limit of " + std::to_string(kMaxAudioSeconds) +
                              " seconds. Split the recording or transcribe the section you need.");
    if (ended == Ended::Failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string said_text = platform::lossy_utf8(report);
        const std::string_view said = platform::trim_white_space(said_text);
        if (said.empty()) return platform::fail("Could not decode " + shown + " as audio.");
        return platform::fail("Could not decode " + shown + " as audio. ffmpeg reported: " + last_chars(said, kReportChars));
    }
    const std::size_t data = (samples.size() - 44) & ~std::size_t{1};
    if (data == 0) return platform::fail(shown + " holds no audio");
    samples.resize(44 + data);
    samples.replace(0, 44, platform::wav_header(1, data));
    return samples;
}

}  // namespace mcp_tools
