/*
 * Loading takes two passes over the file. parse_whisper_bin reads the header, mel filters,
 * vocabulary and tensor headers strictly in file order, recording where each payload lies and
 * skipping over it. stream_tensor_data_from_bin later reopens the file and copies payloads into
 * tensors that already have backend buffers. Counts and lengths from the file are range-checked
 * before they size an allocation, and most failures go through fail, which logs and yields one
 * load-error status.
 */
#include "loader/bin_loader.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "file_open.h"
#include "ggml-backend.h"

namespace transcribe::bin_loader {

namespace {

constexpr uint32_t k_magic = 0x67676D6C;
constexpr const char * k_tag = "whisper-bin";

// A read-only file that knows its size, so that no payload is trusted to
// lie inside it without checking.
class File {
public:
    // Measures the file by seeking to its end, then rewinds for the first read. If measuring fails
    // size_ stays 0, and seek then refuses every position but 0.
    explicit File(const char * path) : f_(file_open::fopen_regular(path)) {
        if (f_ && std::fseek(f_, 0, SEEK_END) == 0) {
            const long long end = ftello(f_);
            size_ = end > 0 ? static_cast<uint64_t>(end) : 0;
            std::fseek(f_, 0, SEEK_SET);
        }
    }
    ~File() {
        if (f_) std::fclose(f_);
    }
    // The object owns the handle, and a copy would close it a second time.
    File(const File &) = delete;
    File & operator=(const File &) = delete;

    bool ok() const { return f_ != nullptr; }
    uint64_t size() const { return size_; }
    uint64_t pos() const {
        const long long p = ftello(f_);
        return p > 0 ? static_cast<uint64_t>(p) : 0;
    }
    // Reads exactly n bytes; returns the count read.
    size_t read(void * dst, size_t n) { return std::fread(dst, 1, n, f_); }
    bool read_i32(int32_t & v) { return read(&v, 4) == 4; }
    bool read_u32(uint32_t & v) { return read(&v, 4) == 4; }
    // The end itself is a valid target, reached after the last payload. The size test is needed
    // because fseeko accepts positions beyond the end.
    bool seek(uint64_t to) { return to <= size_ && fseeko(f_, static_cast<off_t>(to), SEEK_SET) == 0; }

private:
    FILE * f_ = nullptr;
    uint64_t size_ = 0;
};

// Gate for type numbers read from the file: parse_whisper_bin calls it before the value is cast to
// ggml_type and used for size and name lookups.
bool known_type(int32_t t) {
    switch (t) {
        case 0: case 1: case 2: case 3: case 6: case 7: case 8:
        case 10: case 11: case 12: case 13: case 14: case 15: case 30: return true;
        default: return false;
    }
}

// Computed payload size: (n / block) x type size; 0 when n is not a multiple
// of the block size or the product does not fit.
uint64_t payload_bytes(int32_t ttype, const int64_t ne[4]) {
    // Q8_0, for example, stores 32 values in 34 bytes, so a 64 x 2 tensor has 128 values, 4 blocks
    // and 136 bytes.
    const auto type = static_cast<ggml_type>(ttype);
    const int64_t block = ggml_blck_size(type);
    const size_t tsize = ggml_type_size(type);
    if (block <= 0 || tsize == 0) return 0;
    uint64_t n = 1;
    for (int i = 0; i < 4; ++i) {
        // Four dimensions of up to 31 bits each can exceed 64 bits, so both products are checked.
        // The 0 returned on overflow can't be mistaken for a size, since the caller rejects empty
        // payloads.
        if (__builtin_mul_overflow(n, static_cast<uint64_t>(ne[i]), &n)) return 0;
    }
    if (n % static_cast<uint64_t>(block) != 0) return 0;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(n / static_cast<uint64_t>(block), static_cast<uint64_t>(tsize), &bytes)) return 0;
    return bytes;
}

// The head counts are tested to be at least 1 before they serve as divisors, so the order of these
// conditions matters.
bool geometry_ok(const WhisperBinHParams & h) {
    const bool vocab = h.n_vocab == 51864 || h.n_vocab == 51865 || h.n_vocab == 51866;
    const bool audio = h.n_audio_ctx >= 1 && h.n_audio_ctx <= 4096 && h.n_audio_head >= 1 && h.n_audio_state >= 1 &&
                       h.n_audio_state % h.n_audio_head == 0 && h.n_audio_layer >= 1 && h.n_audio_layer <= 64;
    const bool text = h.n_text_ctx >= 1 && h.n_text_ctx <= 4096 && h.n_text_head >= 1 && h.n_text_state >= 1 &&
                      h.n_text_state % h.n_text_head == 0 && h.n_text_layer >= 1 && h.n_text_layer <= 64;
    const bool mels = h.n_mels == 80 || h.n_mels == 128;
    // Only the last three decimal digits are checked, so 2008 counts as 8.
    const int32_t f = h.ftype % 1000;
    return vocab && audio && text && mels && f >= 0 && f <= 30;
}

// The separate declaration carries the format attribute, which lets the compiler check arguments
// against the format string.
transcribe_status fail(const char * fmt, ...) __attribute__((format(printf, 1, 2)));
transcribe_status fail(const char * fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_vmsg(TRANSCRIBE_LOG_ERROR, fmt, ap);
    va_end(ap);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace

// `out` is reset first and filled as reading proceeds, so after an error it may hold a partial
// model. Its contents are complete only when the status is OK.
transcribe_status parse_whisper_bin(const char * path, WhisperBinModel & out) {
    out = WhisperBinModel{};
    if (!path) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    std::error_code ec;
    // The path is taken as UTF-8. With an error code passed in, a failed lookup doesn't throw but
    // counts as not found, which keeps a missing file distinct from one that can't be opened.
    if (!std::filesystem::exists(std::filesystem::u8path(path), ec)) return TRANSCRIBE_STATUS_FILE_NOT_FOUND;
    out.path = path;

    File f(path);
    if (!f.ok()) return fail("%s: failed to open %s", k_tag, path);

    uint32_t magic = 0;
    if (!f.read_u32(magic)) return fail("%s: short read on magic", k_tag);
    if (magic != k_magic) {
        return fail("%s: bad magic 0x%08x (expected 0x%08x for legacy whisper.cpp .bin)", k_tag, magic, k_magic);
    }

    WhisperBinHParams & h = out.hparams;
    // The order of these pointers is the order of the fields in the file, so it can't be
    // rearranged.
    int32_t * fields[] = {&h.n_vocab,      &h.n_audio_ctx,  &h.n_audio_state, &h.n_audio_head,
                          &h.n_audio_layer, &h.n_text_ctx,  &h.n_text_state,  &h.n_text_head,
                          &h.n_text_layer, &h.n_mels,       &h.ftype};
    for (int32_t * v : fields) {
        if (!f.read_i32(*v)) return fail("%s: short read on hparams", k_tag);
    }
    if (!geometry_ok(h)) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d n_text_layer=%d n_mels=%d "
                "n_vocab=%d) — refusing to load as Whisper",
                k_tag, h.n_audio_layer, h.n_text_layer, h.n_mels, h.n_vocab);
        // This status differs from the one fail returns, so a caller can tell an unsupported model
        // from a damaged file.
        return TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE;
    }
    out.multilingual = h.n_vocab > 51864;
    // 51864 and 51865 both give 99 languages and 51866 gives 100; the extra 1 is taken off for
    // multilingual vocabularies.
    out.num_languages = h.n_vocab - 51765 - (out.multilingual ? 1 : 0);

    if (!f.read_i32(out.n_mel) || !f.read_i32(out.n_fft)) return fail("%s: short read on mel filter dims", k_tag);
    // geometry_ok has already limited n_mels to 80 or 128. With n_fft fixed at 201 below, the
    // filterbank holds at most 128 * 201 = 25728 floats.
    if (out.n_mel != h.n_mels) {
        return fail("%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", k_tag, out.n_mel, h.n_mels);
    }
    if (out.n_mel < 1 || out.n_fft < 1) {
        return fail("%s: invalid mel filter dims n_mel=%d n_fft=%d", k_tag, out.n_mel, out.n_fft);
    }
    if (out.n_fft != 201) {
        return fail("%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load",
                    k_tag, out.n_fft);
    }
    const size_t n_filters = static_cast<size_t>(out.n_mel) * static_cast<size_t>(out.n_fft);
    out.mel_filters.resize(n_filters);
    if (f.read(out.mel_filters.data(), n_filters * sizeof(float)) != n_filters * sizeof(float)) {
        return fail("%s: short read on mel filterbank (%zu floats)", k_tag, n_filters);
    }

    int32_t n_vocab = 0;
    if (!f.read_i32(n_vocab)) return fail("%s: short read on vocab count", k_tag);
    // The stored count may differ from the hparams value, by at most 64 upwards. Checking it here
    // also bounds the reserve below.
    if (n_vocab < 1 || n_vocab > h.n_vocab + 64) {
        return fail("%s: implausible vocab count %d (hparams n_vocab=%d)", k_tag, n_vocab, h.n_vocab);
    }
    out.vocab.reserve(static_cast<size_t>(n_vocab));
    for (int32_t i = 0; i < n_vocab; ++i) {
        uint32_t len = 0;
        if (!f.read_u32(len)) return fail("%s: short read on vocab token %d length", k_tag, i);
        if (len > 1024) return fail("%s: vocab token %d claims absurd length %u", k_tag, i, len);
        std::string word(len, '\0');
        // Empty tokens are legal and still pushed, which keeps a token's index in vocab equal to
        // its position in the file.
        if (len && f.read(word.data(), len) != len) return fail("%s: short read on vocab token %d body", k_tag, i);
        out.vocab.push_back(std::move(word));
    }

    // The loop has no tensor count to go by and runs until the file ends at a header boundary.
    for (;;) {
        int32_t n_dims = 0;
        const size_t got = f.read(&n_dims, 4);
        // Zero bytes here is the normal end, provided at least one tensor was seen. One to three
        // bytes mean a cut header and fail below.
        if (got == 0) {
            if (out.tensors.empty()) return fail("%s: file declares no tensors", k_tag);
            return TRANSCRIBE_STATUS_OK;
        }
        int32_t name_len = 0, ttype = 0;
        if (got != 4 || !f.read_i32(name_len) || !f.read_i32(ttype)) {
            return fail("%s: truncated tensor header (after %zu tensors)", k_tag, out.tensors.size());
        }
        if (n_dims < 1 || n_dims > 4) return fail("%s: tensor n_dims=%d out of range", k_tag, n_dims);
        if (name_len < 1 || name_len > 256) return fail("%s: tensor name_len=%d out of range", k_tag, name_len);
        if (!known_type(ttype)) return fail("%s: unknown ttype %d", k_tag, ttype);
        BinTensorEntry e;
        e.ttype = ttype;
        e.n_dims = n_dims;
        // Dimensions past n_dims keep the initial values of BinTensorEntry, and payload_bytes
        // multiplies all four.
        for (int32_t d = 0; d < n_dims; ++d) {
            int32_t v = 0;
            if (!f.read_i32(v)) return fail("%s: truncated tensor dims", k_tag);
            if (v < 1) return fail("%s: tensor dim ne[%d]=%d non-positive", k_tag, d, v);
            e.ne[d] = v;
        }
        e.name.assign(static_cast<size_t>(name_len), '\0');
        if (f.read(e.name.data(), e.name.size()) != e.name.size()) return fail("%s: truncated tensor name", k_tag);
        e.nbytes = payload_bytes(ttype, e.ne);
        if (e.nbytes == 0) {
            return fail("%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block size)",
                        k_tag, e.name.c_str(), ggml_type_name(static_cast<ggml_type>(ttype)),
                        static_cast<long long>(e.ne[0]), static_cast<long long>(e.ne[1]),
                        static_cast<long long>(e.ne[2]), static_cast<long long>(e.ne[3]));
        }
        // The payload begins directly after the name, with no padding skipped.
        e.offset = f.pos();
        // Comparing with the bytes left avoids the overflow that offset + nbytes could have. In a
        // file of 1000 bytes with offset 900, a payload of 101 is refused, while 100 seeks to 1000
        // and the next header read finds the end.
        if (e.nbytes > f.size() - std::min(e.offset, f.size()) || !f.seek(e.offset + e.nbytes)) {
            return fail("%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) — file is truncated",
                        k_tag, e.name.c_str(), static_cast<unsigned long long>(e.offset),
                        static_cast<unsigned long long>(e.nbytes));
        }
        out.tensors.push_back(std::move(e));
    }
}

// Slots are handled in the given order and the first failure stops the work, leaving earlier
// tensors already written.
transcribe_status stream_tensor_data_from_bin(const char * path, const std::vector<BinStreamSlot> & slots,
                                              const char * name) {
    if (slots.empty()) return TRANSCRIBE_STATUS_OK;
    if (!name) name = k_tag;
    // A null path becomes an empty string so that File can be constructed; the next line then
    // reports it.
    File f(path ? path : "");
    if (!path || !f.ok()) return fail("%s: failed to reopen %s for tensor data", name, path ? path : "(null)");
    std::vector<unsigned char> host;
    for (const BinStreamSlot & s : slots) {
        if (!s.dst) return fail("%s: stream slot has null dst tensor", name);
        if (!s.dst->buffer) return fail("%s: tensor \"%s\" has no buffer to receive its data", name, ggml_get_name(s.dst));
        const size_t want = ggml_nbytes(s.dst);
        // The bytes are copied without conversion, so the recorded size has to equal what the
        // destination's type and shape require.
        if (s.nbytes != want) {
            return fail("%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)", name,
                        ggml_get_name(s.dst), static_cast<unsigned long long>(s.nbytes), want);
        }
        if (!f.seek(s.offset)) return fail("%s: seek failed for tensor \"%s\"", name, ggml_get_name(s.dst));
        // The successful seek has shown that offset is no larger than the size, so this
        // subtraction can't wrap.
        if (s.nbytes > f.size() - s.offset) return fail("%s: short read for tensor \"%s\"", name, ggml_get_name(s.dst));
        // The buffer only grows and is reused, ending at the size of the largest tensor.
        if (host.size() < want) host.resize(want);
        if (f.read(host.data(), want) != want) return fail("%s: short read for tensor \"%s\"", name, ggml_get_name(s.dst));
        // Goes through the backend, not a direct memory write, because the destination buffer may
        // not be host memory.
        ggml_backend_tensor_set(s.dst, host.data(), 0, want);
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::bin_loader
