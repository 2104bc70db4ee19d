// The audio converter of transcribe_file: ffmpeg turns any readable audio
// file into the 16 kHz, 16-bit mono WAV the speech engine takes.
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "mcp_tools/tools.h"
#include "platform/atomic_file.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/text.h"

namespace mcp_tools {

namespace fs = std::filesystem;

namespace {

// A converter that hangs must not hold a request of the endpoint forever.
constexpr auto kConvertLimit = std::chrono::minutes(30);
constexpr std::size_t kWavHeader = 44;
constexpr std::size_t kReportChars = 300;

// The temporary file, removed with this object.
class TempWav {
public:
    static platform::Result<TempWav> make() {
        std::error_code ec;
        fs::path dir = fs::temp_directory_path(ec);
        if (ec) return platform::fail(platform::os_error_text(ec.value()));
        std::string name = (dir / "tavelle-mcp-XXXXXX.wav").string();
        const int fd = ::mkstemps(name.data(), 4);
        if (fd < 0) return platform::fail(platform::os_error_text(errno));
        ::close(fd);
        return TempWav(fs::path(name));
    }
    TempWav(TempWav && o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    TempWav(const TempWav &) = delete;
    TempWav & operator=(const TempWav &) = delete;
    ~TempWav() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const fs::path & path() const { return path_; }

private:
    explicit TempWav(fs::path p) : path_(std::move(p)) {}
    fs::path path_;
};

// The last `n` characters of a text.
std::string last_chars(std::string_view text, std::size_t n) {
    std::size_t skip = platform::char_count(text);
    skip = skip > n ? skip - n : 0;
    std::size_t i = 0;
    while (skip-- > 0) platform::next_char(text, i);
    return std::string(text.substr(i));
}

}  // namespace

platform::Result<std::string> to_engine_wav(const fs::path & input) {
    auto temp = TempWav::make();
    if (!temp) return platform::fail(temp.error());
    // "file:" keeps ffmpeg from reading a path as another protocol's address.
    const platform::Command cmd{"ffmpeg",
                                {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", "file:" + input.string(),
                                 "-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", "-bitexact", "-map_metadata",
                                 "-1", "-f", "wav", "file:" + temp->path().string()},
                                {},
                                {}};
    auto run = platform::run_captured(cmd, kConvertLimit);
    if (!run) return platform::fail("could not run ffmpeg: " + run.error());
    if (!run->exited || run->code != 0) {
        const std::string err = platform::lossy_utf8(run->err);
        const std::string_view said = platform::trim_white_space(err);
        if (said.empty()) return platform::fail("Could not decode " + input.string() + " as audio.");
        return platform::fail("Could not decode " + input.string() + " as audio. ffmpeg reported: " +
                              last_chars(said, kReportChars));
    }
    std::error_code ec;
    std::string bytes = platform::read_file(temp->path(), ec);
    if (ec) return platform::fail(platform::os_error_text(ec.value()));
    if (bytes.size() <= kWavHeader) return platform::fail(input.string() + " holds no audio");
    return bytes;
}

}  // namespace mcp_tools
