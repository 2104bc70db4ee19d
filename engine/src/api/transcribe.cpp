// The flat interface: model loading, sessions, runs.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/guard.h"
#include "core/log.h"
#include "core/model.h"
#include "api/init_common.h"
#include "api/prompt_check.h"
#include "core/records.h"
#include "core/registry.h"
#include "file_open.h"
#include "loader/bin_loader.h"
#include "loader/loader.h"
#include "transcribe.h"
#include "transcribe_arch_config.h"

#if TRANSCRIBE_HAS_ARCH_whisper
namespace transcribe::whisper {
transcribe_status load_from_bin(const char * path, const transcribe_model_load_params * params,
                                transcribe_model ** out_model);
}
#endif
#if TRANSCRIBE_HAS_ARCH_silero_vad
namespace transcribe::silero_vad {
transcribe_status load_from_bin(const char * path, const transcribe_model_load_params * params,
                                transcribe_model ** out_model);
}
#endif

namespace transcribe {
namespace {

// Compared with a little-endian read, so a matching file starts with the bytes 6C 6D 67 67.
constexpr uint32_t k_ggml_magic = 0x67676D6C;
constexpr const char * k_load = "transcribe_model_load_file";

transcribe_status load_legacy_whisper(const char * path, const transcribe_model_load_params * params,
                                      transcribe_model ** out) {
#if TRANSCRIBE_HAS_ARCH_whisper
    return whisper::load_from_bin(path, params, out);
#else
    (void)params;
    (void)out;
    // Validate the file so that a damaged one is reported as such, then
    // refuse: this engine has no whisper architecture to run it.
    bin_loader::WhisperBinModel m;
    // The parsed model is a local that is thrown away; only the status of the parse matters here.
    const transcribe_status st = bin_loader::parse_whisper_bin(path, m);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: arch 'whisper' is not built into this engine", k_load);
    return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
#endif
}

transcribe_status load_legacy_vad(const char * path, const transcribe_model_load_params * params,
                                  transcribe_model ** out) {
#if TRANSCRIBE_HAS_ARCH_silero_vad
    return silero_vad::load_from_bin(path, params, out);
#else
    (void)path;
    (void)params;
    (void)out;
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: arch 'silero_vad' is not built into this engine", k_load);
    return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
#endif
}

// Which reader a file goes to, from its first bytes.
enum class FileKind { Gguf, LegacyWhisper, LegacyVad };

// Sets kind only when it returns OK. Gguf is the fallback for any unknown magic, so an unrelated
// file is passed on to the GGUF loader and it is up to that loader to refuse it.
transcribe_status sniff(const char * path, FileKind & kind) {
    FILE * f = file_open::fopen_regular(path);
    if (!f) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    unsigned char b[4];
    // A file shorter than four bytes has no magic to compare and is reported as a load error.
    if (std::fread(b, 1, 4, f) != 4) {
        std::fclose(f);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // The bytes are assembled by hand, so the result does not depend on the host's byte order. The
    // top byte is widened to unsigned before the shift, because 0x80 or more shifted by 24 does
    // not fit in a signed int.
    const uint32_t magic = b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24);
    kind = FileKind::Gguf;
    if (magic == k_ggml_magic) {
        // Whisper is assumed until the voice-activity tag is found, so a file that ends right
        // after the magic still goes to the Whisper reader.
        kind = FileKind::LegacyWhisper;
        unsigned char w[4];
        if (std::fread(w, 1, 4, f) == 4) {
            const uint32_t second = w[0] | (w[1] << 8) | (w[2] << 16) | (uint32_t(w[3]) << 24);
            char tag[10];
            // The second word is the tag's length: the bytes 0A 00 00 00 give 10, and the next ten
            // bytes must then equal the tag. The buffer has no terminating zero, hence memcmp.
            if (second == 10 && std::fread(tag, 1, 10, f) == 10 && std::memcmp(tag, "silero-16k", 10) == 0) {
                kind = FileKind::LegacyVad;
            }
        }
    }
    std::fclose(f);
    return TRANSCRIBE_STATUS_OK;
}

// `model` receives whatever a reader delivers, so that the caller frees it
// on every failure, an exception included.
transcribe_status load_file(const char * path, const transcribe_model_load_params * params,
                            transcribe_model *& model) {
    // The steps run from cheap to costly: parameters, then the kind of file at the path, then its
    // first bytes, and only then a full read by one of the three readers.
    if (!path) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;

    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    if (params) {
        if (params->struct_size < 24) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
        const size_t n = copy_caller_record(p, *params);
        p.no_mmap = caller_flag(params, n, offsetof(transcribe_model_load_params, no_mmap));
    }
    if (p.backend >= 7) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: invalid backend request %d", k_load, p.backend);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }

    // Whatever lies at the name is looked at without waiting: a FIFO, a
    // device or a folder is refused here, before any reader opens it.
    {
        // This descriptor is only a probe and is closed at once; sniff and the readers open the
        // path again themselves.
        const file_open::Opened o = file_open::open_regular(path);
        if (o.ok()) {
            ::close(o.fd);
        } else if (o.error == ENOENT || o.error == ENOTDIR) {
            return TRANSCRIBE_STATUS_FILE_NOT_FOUND;
        } else if (o.not_regular()) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: %s is %s, not a model file", k_load, path, file_open::kind_of(o.st));
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        } else {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: cannot open %s: %s", k_load, path, std::strerror(o.error));
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
    }

    FileKind kind = FileKind::Gguf;
    transcribe_status st = sniff(path, kind);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    if (kind == FileKind::LegacyVad) {
        st = load_legacy_vad(path, &p, &model);
    } else if (kind == FileKind::LegacyWhisper) {
        st = load_legacy_whisper(path, &p, &model);
    } else {
        // The loader lives only in this block, so a model must not keep pointers into it after
        // load returns.
        Loader loader;
        st = loader.open(path);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        // Two refusals are kept apart: an architecture with no table entry is unsupported, while
        // one with an entry but no load function is known and left out of this build.
        const ArchOps * ops = find_arch(loader.architecture.c_str());
        if (!ops) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: unsupported architecture '%s'", k_load, loader.architecture.c_str());
            return TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE;
        }
        if (!ops->load) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: arch '%s' is not built into this engine", k_load,
                    loader.architecture.c_str());
            return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
        }
        st = ops->load(loader, &p, &model);
        // The key-value data is handed over here for GGUF files only; the two legacy paths do not
        // pass through this line.
        if (st == TRANSCRIBE_STATUS_OK && model) model->kv = loader.kv;
    }
    // Runs for all three kinds of file. The roles settled here decide, among other things, whether
    // the voice-activity entry points accept the model. If this fails, model is still set, and the
    // caller has to dispose of it.
    if (st == TRANSCRIBE_STATUS_OK && model) st = resolve_roles(model);
    return st;
}

}  // namespace
}  // namespace transcribe

using namespace transcribe;

extern "C" {

transcribe_status transcribe_model_load_file(const char * path, const transcribe_model_load_params * params,
                                             transcribe_model ** out_model) {
    static std::once_flag clock_once;
    // The ggml clock is set up once per process, even when several threads load models at the same
    // time, and before any reader runs.
    std::call_once(clock_once, [] { ggml_time_init(); });
    if (!out_model) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    *out_model = nullptr;
    // The reader's result is collected in a local, so *out_model stays NULL while loading is under
    // way. hand_out then gets the status, the model and the matching free function together.
    transcribe_model * model = nullptr;
    const transcribe_status st = guarded(k_load, [&] { return load_file(path, params, model); });
    return hand_out(st, model, transcribe_model_free, out_model);
}

void transcribe_model_free(transcribe_model * model) {
    if (!model) return;
    guarded_teardown("transcribe_model_free", [&] { delete model; });
}

bool transcribe_model_accepts_ext_kind(const transcribe_model * model, transcribe_ext_slot slot, uint32_t kind) {
    if (!model || !model->ops || !model->ops->accepts_ext_kind) return false;
    // The callback is C++ and this function has C linkage, so an exception is turned into "not
    // accepted" instead of leaving through the interface.
    try {
        return model->ops->accepts_ext_kind(model, slot, kind);
    } catch (...) {
        return false;
    }
}

bool transcribe_model_supports(const transcribe_model * model, uint64_t feature) {
    // Every requested bit must be present: with features 0101, asking for 0011 leaves 0001 and
    // gives false. Asking for 0 is false as well, not trivially true.
    return model && feature && (model->caps.features & feature) == feature;
}

const transcribe_capabilities * transcribe_model_capabilities(const transcribe_model * model) {
    // The result points into the model, so it is valid only until transcribe_model_free.
    return model ? &model->caps : nullptr;
}

}  // extern "C"
