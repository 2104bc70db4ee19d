/*
 * Handles what goes in and out of the worker: option pairs, a mono 16 kHz WAV file, and JSON lines
 * for progress, errors and the result. Progress and error lines are formatted in a small buffer
 * and written straight to a descriptor, while the result goes through a stdio stream and reports
 * whether it got out. LibraryLines::pump splits the captured library output into lines, and take
 * turns those that announce a chunk into progress lines.
 */
#include "worker/protocol.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "file_open.h"

namespace lexstamp {

namespace {

// A short write goes on from where it stopped. An error ends the loop silently, so callers cannot
// tell that a line was lost.
void write_all(int fd, const char * buf, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, buf, n);
        if (w <= 0) return;
        buf += w;
        n -= static_cast<size_t>(w);
    }
}

// The length of the UTF-8 character that starts at `p` (at most `left`
// bytes), or 0 when none does: no overlong form, no surrogate, nothing
// above U+10FFFF.
size_t utf8_char_at(const unsigned char * p, size_t left) {
    const unsigned char c = p[0];
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (len > left) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (p[k] & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return len;
}

}  // namespace

// stage goes into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters; the same goes for code below.
void write_progress_line(int fd, double progress, const char * stage) {
    char buf[96];
    const int n = std::snprintf(buf, sizeof buf, "{\"progress\":%.3f,\"stage\":\"%s\"}\n", progress, stage);
    // snprintf returns the length it wanted, not the length it stored. A wish for 120 is cut to
    // 95, the bytes that are really there before the terminator.
    if (n > 0) write_all(fd, buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

void write_error_line_to(int fd, const char * code) {
    char buf[96];
    const int n = std::snprintf(buf, sizeof buf, "{\"error\":\"%s\"}\n", code);
    if (n > 0) write_all(fd, buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

// A null text prints as an empty string.
void print_json_string(FILE * out, const char * text) {
    std::fputc('"', out);
    const auto * p = reinterpret_cast<const unsigned char *>(text ? text : "");
    for (size_t left = std::strlen(reinterpret_cast<const char *>(p)); left > 0;) {
        const unsigned char c = *p;
        size_t used = 1;
        switch (c) {
            case '\t': std::fputs("\\t", out); break;
            case '\n': std::fputs("\\n", out); break;
            case '\r': std::fputs("\\r", out); break;
            case '"': std::fputs("\\\"", out); break;
            case '\\': std::fputs("\\\\", out); break;
            default:
                if (c < 0x20) {
                    std::fprintf(out, "\\u%04x", c);
                } else if (c < 0x80) {
                    std::fputc(c, out);
                } else if ((used = utf8_char_at(p, left)) > 0) {
                    std::fwrite(p, 1, used, out);
                } else {
                    // Byte tokens can decode to bytes that form no character;
                    // a JSON reader refuses those, so each becomes U+FFFD.
                    used = 1;
                    std::fputs("\xEF\xBF\xBD", out);
                }
        }
        p += used;
        left -= used;
    }
    std::fputc('"', out);
}

bool print_result_line(FILE * out, const char * text, const std::vector<TimedWord> & words) {
    std::fputs("{\"text\":", out);
    print_json_string(out, text);
    std::fputs(",\"words\":[", out);
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) std::fputc(',', out);
        std::fputs("{\"word\":", out);
        print_json_string(out, words[i].word);
        std::fprintf(out, ",\"start\":%.3f,\"end\":%.3f}", words[i].start, words[i].end);
    }
    std::fputs("]}\n", out);
    const bool flushed = std::fflush(out) == 0;
    // The stream's error flag is sticky, so it also reports a write that failed earlier, when the
    // last flush had nothing wrong.
    return flushed && !std::ferror(out);
}

namespace {

bool read_exact(FILE * f, void * dst, size_t n) { return std::fread(dst, 1, n, f) == n; }

// The top byte is widened to unsigned first; as a signed int, 0x80 << 24 would overflow.
uint32_t le32(const unsigned char * b) { return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24; }
uint16_t le16(const unsigned char * b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }

bool skip(FILE * f, uint64_t n) {
    while (n > 0) {
        // fseek takes a long, which may have 32 bits, so large distances go in steps of 1 GiB: 3
        // GiB takes three.
        const long step = static_cast<long>(std::min<uint64_t>(n, 1u << 30));
        // Seeking past the end of a file can succeed, so success here does not prove that the
        // bytes exist; read_open tests that with a one-byte look-ahead.
        if (std::fseek(f, step, SEEK_CUR) != 0) return false;
        n -= static_cast<uint64_t>(step);
    }
    return true;
}

// Walks the chunks and returns at the first data chunk, ignoring what follows it. The format chunk
// must come earlier, because the zero-initialised fields match neither accepted format. An empty
// data chunk gives an empty vector, not a failure.
std::optional<std::vector<float>> read_open(FILE * f) {
    unsigned char head[12];
    if (!read_exact(f, head, 12) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return std::nullopt;
    if (std::feof(f)) return std::nullopt;
    uint16_t tag = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    for (;;) {
        unsigned char ch[8];
        if (!read_exact(f, ch, 8)) return std::nullopt;
        const uint32_t size = le32(ch + 4);
        if (std::memcmp(ch, "fmt ", 4) == 0) {
            // The body is read in pieces so that a huge declared size costs nothing.
            unsigned char body[16];
            const size_t first = std::min<uint32_t>(size, 16);
            if (!read_exact(f, body, first)) return std::nullopt;
            // A shorter format chunk leaves the fields as they were.
            if (size >= 16) {
                tag = le16(body);
                channels = le16(body + 2);
                rate = le32(body + 4);
                bits = le16(body + 14);
            }
            if (size > 16) {
                // The rest of the body must be present.
                std::vector<unsigned char> rest(std::min<uint32_t>(size - 16, 1u << 16));
                for (uint32_t left = size - 16; left > 0;) {
                    const size_t n = std::min<size_t>(left, rest.size());
                    if (!read_exact(f, rest.data(), n)) return std::nullopt;
                    left -= static_cast<uint32_t>(n);
                }
            }
            // RIFF chunks are padded to an even length: a body of 17 bytes has one more byte
            // behind it that is not in its size.
            if (size % 2 == 1 && !skip(f, 1)) return std::nullopt;
        } else if (std::memcmp(ch, "data", 4) == 0) {
            // Format tag 1 is integer PCM and tag 3 is IEEE float. There is no resampling or
            // mixing down, so other rates and channel counts are refused.
            const bool pcm16 = tag == 1 && bits == 16 && channels == 1 && rate == 16000;
            const bool float32 = tag == 3 && bits == 32 && channels == 1 && rate == 16000;
            if (!pcm16 && !float32) return std::nullopt;
            const size_t width = pcm16 ? 2 : 4;
            // Bytes that do not fill a sample are left out: 7 bytes of 16-bit data give 3 samples.
            const uint64_t wanted = size / width;
            // Grows with the data actually read; reserving by the declared size would let a small
            // file claim gigabytes.
            std::vector<float> samples;
            std::vector<unsigned char> block(64 * 1024 * width);
            for (uint64_t done = 0; done < wanted;) {
                const size_t want = static_cast<size_t>(std::min<uint64_t>(wanted - done, block.size() / width));
                const size_t got = std::fread(block.data(), width, want, f);
                for (size_t i = 0; i < got; ++i) {
                    const unsigned char * b = block.data() + i * width;
                    if (pcm16) {
                        // Maps to -1.0 up to just under 1.0: -32768 gives -1.0 and 16384 gives
                        // 0.5.
                        samples.push_back(static_cast<float>(static_cast<int16_t>(le16(b))) / 32768.0f);
                    } else {
                        float v;
                        std::memcpy(&v, b, 4);
                        // A sample that is no finite number is no sound; the
                        // model would carry it through every layer.
                        if (!std::isfinite(v)) return std::nullopt;
                        samples.push_back(v);
                    }
                }
                done += got;
                if (got < want) break;  // the file ends inside the data chunk
            }
            return samples;
        } else if (!skip(f, static_cast<uint64_t>(size) + (size % 2))) {
            return std::nullopt;
        }
        // After a format chunk or a skipped chunk the file must go on.
        const int next = std::fgetc(f);
        if (next == EOF) return std::nullopt;
        std::ungetc(next, f);
    }
}

}  // namespace

std::optional<std::vector<float>> read_wav(const char * path) {
    // Only a regular file: a FIFO without a writer would stall the open.
    FILE * f = path ? file_open::fopen_regular(path) : nullptr;
    if (!f) return std::nullopt;
    auto out = read_open(f);
    std::fclose(f);
    return out;
}

std::optional<Args> parse_args(int argc, char ** argv) {
    if (argc < 2) return std::nullopt;
    Args a;
    // Options come strictly in pairs, so a last option without a value fails. If one is repeated,
    // the later value wins.
    for (int i = 1; i < argc; i += 2) {
        const std::string opt = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const char * value = argv[i + 1];
        if (opt == "--model") {
            a.model = value;
        } else if (opt == "--audio") {
            a.audio = value;
        } else if (opt == "--lang") {
            a.lang = value;
        } else if (opt == "--mode") {
            a.mode = value;
        } else {
            return std::nullopt;
        }
    }
    if (!a.model || !a.audio) return std::nullopt;
    return a;
}

void LibraryLines::pump() {
    std::string line;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(in_, buf, sizeof buf);
        // A signal can interrupt the read; treating that as the end would stop draining the pipe.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                take(line);
                line.clear();
            } else if (line.size() < 48) {
                // Only the first 48 bytes of a line are kept, which bounds memory on endless
                // lines; the rest is read and dropped up to the newline.
                line.push_back(buf[i]);
            }
        }
    }
    // Text after the last newline still counts as a line.
    take(line);
}

void LibraryLines::take(const std::string & line) {
    const size_t k = std::strlen(kChunk);
    if (line.size() < k || line.compare(0, k, kChunk) != 0) return;
    double a = 0, b = 0;
    if (std::sscanf(line.c_str(), "cohere_v2: chunk %lf-%lf s", &a, &b) < 2) return;
    if (b < a) return;
    const double D = duration_.load(std::memory_order_acquire);
    // Written as a negation so that NaN is refused along with zero and negative durations.
    if (!(D > 0)) return;
    const double f = b >= D ? 1.0 : b / D;
    // Progress only rises: a chunk that ends no later than an earlier one writes nothing.
    if (!(f > reached_)) return;
    reached_ = f;
    // Maps the fraction to 0.05 up to 0.99: a chunk ending at 30 s of 60 s gives 0.5 * 0.94 + 0.05
    // = 0.52.
    write_progress_line(out_, std::fma(f, 0.94, 0.05), "transcribing");
}

}  // namespace lexstamp
