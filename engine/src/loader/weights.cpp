/*
 * Gets a model's weights from its GGUF file into backend memory. allocate_weights first tries to
 * place tensors directly inside a read-only mapping of the file, then gives those left over a
 * buffer on the primary backend; stream_tensor_data afterwards fills every non-view tensor that is
 * not mapped, so it must run second, as load_weights does. WeightStorage owns the mapping and both
 * buffers and has to outlive the tensors' use. The remaining functions make F32 twins of F16
 * weights for the CPU, read a single F32 tensor into a vector, and check a tensor's type and shape
 * by name.
 */
#include "loader/weights.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/switches.h"
#include "file_open.h"
#include "ggml-alloc.h"

namespace transcribe {

namespace {

constexpr double k_mib = 1048576.0;
// Upper bound of the bounce buffer used for backends whose memory the host cannot write directly:
// 16 MiB.
constexpr size_t k_staging = 16u << 20;

// Takes errno before building the string, because an allocation could change it. With errno at 0
// the text is returned without a suffix.
std::string with_errno(const char * what) {
    const int e = errno;
    std::string s = what;
    if (e) s += std::string(": ") + std::strerror(e);
    return s;
}

// A file opened for reading that knows its size.
struct ReadFile {
    FILE * f = nullptr;
    uint64_t size = 0;
    // A failed open leaves f null, which callers test. If the size cannot be found it stays 0, so
    // the callers' bounds checks then refuse any non-empty read.
    explicit ReadFile(const char * path) {
        f = file_open::fopen_regular(path);
        if (f && fseeko(f, 0, SEEK_END) == 0) {
            const off_t end = ftello(f);
            size = end > 0 ? static_cast<uint64_t>(end) : 0;
            fseeko(f, 0, SEEK_SET);
        }
    }
    ~ReadFile() {
        if (f) std::fclose(f);
    }
    // The destructor closes the handle, so a copy would close it twice.
    ReadFile(const ReadFile &) = delete;
    ReadFile & operator=(const ReadFile &) = delete;
    // Seeks to `at` when `n` bytes from there lie inside the file.
    bool seek_span(uint64_t at, uint64_t n) const {
        return at <= size && n <= size - at && fseeko(f, static_cast<off_t>(at), SEEK_SET) == 0;
    }
};

// Returns 0 for a null path or a failed stat; check_copies_fit then rejects any tensor that has
// bytes to read.
uint64_t file_size_of(const char * path) {
    struct stat st{};
    if (!path || ::stat(path, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace

// ---------------------------------------------------------------- MappedFile

bool MappedFile::supported() { return true; }

// Maps the whole file read-only. On failure the object is left empty and reason, if given, says
// why; any earlier mapping is dropped first, so pointers into it become invalid even when the new
// open fails.
bool MappedFile::open(const char * path, std::string * reason) {
    reset();
    auto why = [&](std::string r) {
        if (reason) *reason = std::move(r);
        return false;
    };
    const file_open::Opened o = file_open::open_regular(path);
    // A system error is reported with its errno text. A refusal without an error code falls
    // through to the check below, which also catches empty files, since mmap rejects a length of
    // 0.
    if (!o.ok() && o.error) {
        errno = o.error;
        return why(with_errno("open failed"));
    }
    const int fd = o.fd;
    const struct stat & st = o.st;
    if (!o.ok() || st.st_size < 1) {
        if (fd >= 0) ::close(fd);
        return why("not a non-empty regular file");
    }
    const size_t len = static_cast<size_t>(st.st_size);
    errno = 0;
    void * m = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        // The message is built before the descriptor is closed, because close may overwrite errno.
        const std::string r = with_errno("mmap failed");
        ::close(fd);
        return why(r);
    }
    constexpr size_t k_gib = size_t(1) << 30;
    // Asks the kernel to read ahead in steps of at most 1 GiB; a 2.5 GiB file gets calls of 1, 1
    // and 0.5 GiB. The advice is only a hint, so its result is not checked.
    for (size_t off = 0; off < len; off += k_gib) {
        ::madvise(static_cast<char *>(m) + off, std::min(k_gib, len - off), MADV_WILLNEED);
    }
    ::close(fd);
    // A mapping stays valid after its descriptor is closed, so only the address and length are
    // kept for munmap.
    map = m;
    length = len;
    return true;
}

// Clearing both fields makes a second call harmless.
void MappedFile::reset() {
    if (map) ::munmap(map, length);
    map = nullptr;
    length = 0;
}

namespace load_common {

// The buffers go before the file, because mapped_buffer wraps the memory that file.reset() unmaps.
// Tensors placed in either buffer must not be used afterwards.
void WeightStorage::reset() {
    safe_buffer_free(mapped_buffer);
    mapped_buffer = nullptr;
    safe_buffer_free(copied_buffer);
    copied_buffer = nullptr;
    file.reset();
}

// Compares buffers rather than addresses, so a tensor counts as mapped only if allocate_weights
// placed it in the wrapped file; copied ones return false and get streamed.
bool WeightStorage::is_mapped(const ggml_tensor * t) const {
    return t && mapped_buffer && t->buffer == mapped_buffer;
}

// ---------------------------------------------------------------- allocation

namespace {

// True for a tensor that still needs memory of its own. A view is excluded because it uses the
// memory of its source.
bool unplaced(const ggml_tensor * t) { return !t->data && !t->buffer && !t->view_src; }

// A tensor that could stay in the file, with the address its bytes have in the mapping.
struct Candidate {
    ggml_tensor * tensor;
    void * addr;
};

// Every tensor still to be copied must have the bytes the file declares for
// it inside the file, so that no size claimed by a damaged file is ever
// allocated or read.
transcribe_status check_copies_fit(const char * path, const gguf_context * gguf, ggml_context * weights,
                                   const char * name) {
    const uint64_t size = file_size_of(path);
    const uint64_t base = gguf_get_data_offset(gguf);
    for (ggml_tensor * t = ggml_get_first_tensor(weights); t; t = ggml_get_next_tensor(weights, t)) {
        if (!unplaced(t)) continue;
        const int64_t id = gguf_find_tensor(gguf, ggml_get_name(t));
        if (id < 0) continue;  // reported when the data is read
        const uint64_t at = base + gguf_get_tensor_offset(gguf, id);
        const uint64_t n = gguf_get_tensor_size(gguf, id);
        // Written as a subtraction after the first test so that neither side can wrap. With a file
        // of 1000 bytes, at = 900 and n = 200, only 100 bytes remain and the tensor is refused.
        if (at > size || n > size - at) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" (%zu bytes) runs past the end of %s", name,
                    ggml_get_name(t), static_cast<size_t>(n), path);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Gives every tensor still without memory a place in one buffer on the primary backend. Tensors
// already mapped have data set and are left alone by ggml's allocator, so this must come after the
// mapping step.
transcribe_status allocate_copied_weights(ggml_context * weights, const BackendPlan & plan, const char * name,
                                          WeightStorage & storage) {
    bool any = false;
    for (ggml_tensor * t = ggml_get_first_tensor(weights); t && !any; t = ggml_get_next_tensor(weights, t)) {
        any = !t->data && !t->view_src;
    }
    // Having nothing to place is a success and leaves copied_buffer null, which later code has to
    // allow for.
    if (!any) return TRANSCRIBE_STATUS_OK;
    // A second allocation would overwrite the only pointer to the first buffer, so it is refused.
    if (storage.copied_buffer || !plan.primary) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: weight storage already allocated or no primary backend", name);
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(weights, plan.primary);
    if (!buf) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", name);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    // Marking the buffer as weights tells ggml's scheduler what it holds, which it uses when
    // choosing the backend for an operation.
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    storage.copied_buffer = buf;
    return TRANSCRIBE_STATUS_OK;
}

// Places every weight but copies no data. Mapping is an optimisation: nearly every obstacle to it
// only sets a reason and falls back to copying, while a tensor rejected by the wrapped buffer, a
// truncated file or a failed allocation ends the load.
transcribe_status allocate_weights(const char * path, const gguf_context * gguf, ggml_context * weights,
                                   const BackendPlan & plan, const transcribe_model_load_params * params,
                                   const char * name, WeightStorage & storage) {
    if (!weights || !gguf || !plan.primary) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (!name) name = "transcribe";

    const std::string device = backend_device_name(plan.primary);
    // Null means mapping is still possible. Each stage below runs only while it is null, and the
    // text ends up in the log line when nothing was mapped.
    const char * reason = nullptr;
    if ((params && params->no_mmap) || switches::no_mmap.on()) {
        reason = "memory mapping disabled";
    } else if (!MappedFile::supported()) {
        reason = "memory mapping unsupported on this platform";
    } else if (!backend_works_in_host_memory(plan.primary) ||
               metal_lacks_simdgroup_mm(plan.primary, plan.primary_kind, device.c_str())) {
        reason = "device keeps weights in its own memory";
    }

    size_t n_mapped = 0, n_converted = 0, n_misaligned = 0, mapped_bytes = 0;
    if (!reason) {
        std::string why;
        if (!storage.file.open(path, &why)) {
            log_msg(TRANSCRIBE_LOG_WARN, "%s: cannot memory-map %s (%s); copying weights instead", name,
                    path ? path : "(null)", why.c_str());
            reason = "memory mapping failed";
        }
    }
    if (!reason) {
        const size_t data_offset = gguf_get_data_offset(gguf);
        // A file that ends before its data section holds no tensor bytes; the mapping is dropped
        // here, and check_copies_fit later reports the tensors that do not fit.
        if (storage.file.length < data_offset) {
            storage.file.reset();
            reason = "no tensor is stored as-is in the file";
        } else {
            std::vector<Candidate> cands;
            size_t largest = 0;
            char * base = static_cast<char *>(storage.file.map);
            for (ggml_tensor * t = ggml_get_first_tensor(weights); t; t = ggml_get_next_tensor(weights, t)) {
                if (!unplaced(t)) continue;
                const int64_t id = gguf_find_tensor(gguf, ggml_get_name(t));
                if (id < 0) continue;
                const size_t size = ggml_nbytes(t);
                // Bytes can be used in place only if the file's type, size and layout equal the
                // tensor's. Anything else is counted and left for the copy.
                if (gguf_get_tensor_type(gguf, id) != t->type || gguf_get_tensor_size(gguf, id) != size ||
                    !ggml_is_contiguous(t)) {
                    ++n_converted;
                    continue;
                }
                // Tensor offsets are relative to the data section: with the section at 4096 and an
                // offset of 512, the tensor starts 4608 bytes into the mapping.
                const size_t at = data_offset + gguf_get_tensor_offset(gguf, id);
                // A tensor reaching past the end is not mapped, since touching pages beyond the
                // file would raise a bus error. It stays unplaced, so check_copies_fit turns it
                // into a load error.
                if (at > storage.file.length || size > storage.file.length - at) continue;
                cands.push_back({t, base + at});
                largest = std::max(largest, size);
            }
            if (cands.empty()) {
                storage.file.reset();
                reason = "no tensor is stored as-is in the file";
            } else {
                // The whole mapping is wrapped as one buffer, so every candidate address lies
                // inside it; largest tells the device the biggest single tensor it must be able to
                // address.
                ggml_backend_dev_t dev = ggml_backend_get_device(plan.primary);
                ggml_backend_buffer_t buf =
                    dev ? ggml_backend_dev_buffer_from_host_ptr(dev, storage.file.map, storage.file.length, largest)
                        : nullptr;
                if (!buf) {
                    log_msg(TRANSCRIBE_LOG_WARN, "%s: %s cannot wrap the memory-mapped file; copying weights instead",
                            name, device.c_str());
                    storage.file.reset();
                    reason = "device could not wrap the mapping";
                } else {
                    const size_t align = ggml_backend_buffer_get_alignment(buf);
                    for (const Candidate & c : cands) {
                        // An alignment of 0 or 1 sets no condition. With 32, an address that
                        // leaves remainder 16 is skipped, and that tensor alone is copied.
                        if (align >= 2 && reinterpret_cast<uintptr_t>(c.addr) % align != 0) {
                            ++n_misaligned;
                            continue;
                        }
                        // A backend that wants more room than the plain bytes, for padding or its
                        // own layout, cannot use the file's bytes as they are.
                        if (ggml_backend_buffer_get_alloc_size(buf, c.tensor) != ggml_nbytes(c.tensor)) {
                            ++n_converted;
                            continue;
                        }
                        if (ggml_backend_tensor_alloc(buf, c.tensor, c.addr) != GGML_STATUS_SUCCESS) {
                            // Earlier candidates may already point into buf, so storage takes
                            // ownership of it before the error return and its reset() frees it
                            // ahead of the mapping.
                            storage.mapped_buffer = buf;
                            log_msg(TRANSCRIBE_LOG_ERROR, "%s: %s rejected memory-mapped tensor \"%s\"", name,
                                    device.c_str(), ggml_get_name(c.tensor));
                            return TRANSCRIBE_STATUS_BACKEND_ERROR;
                        }
                        ++n_mapped;
                        mapped_bytes += ggml_nbytes(c.tensor);
                    }
                    if (n_mapped == 0) {
                        // No tensor uses the buffer, so it is freed, and before the mapping it
                        // wraps. Releasing both keeps the file from staying mapped for nothing.
                        safe_buffer_free(buf);
                        storage.file.reset();
                        reason = n_misaligned ? "tensors misaligned in the file" : "no tensor is stored as-is in the file";
                    } else {
                        ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
                        storage.mapped_buffer = buf;
                    }
                }
            }
        }
    }

    // The rest is copied onto the primary.
    size_t n_copied = 0, copied_bytes = 0;
    // Counted before the allocation below, which sets data and would make these tensors look
    // placed.
    for (ggml_tensor * t = ggml_get_first_tensor(weights); t; t = ggml_get_next_tensor(weights, t)) {
        if (!t->data && !t->view_src) {
            ++n_copied;
            copied_bytes += ggml_nbytes(t);
        }
    }
    // Runs before any memory is requested, so a damaged file fails without a large allocation.
    transcribe_status st = check_copies_fit(path, gguf, weights, name);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    st = allocate_copied_weights(weights, plan, name, storage);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    if (n_mapped > 0 && n_copied == 0) {
        log_msg(TRANSCRIBE_LOG_INFO, "%s: weights memory-mapped: %.1f MiB in %s", name, mapped_bytes / k_mib,
                ggml_backend_buffer_name(storage.mapped_buffer));
    } else if (n_mapped > 0) {
        char why[128];
        // Both counts are given only when both causes occurred, for example "3 converted at load,
        // 2 misaligned in the file"; with one cause its name is enough, as the log line already
        // has the total.
        if (n_converted && n_misaligned) {
            std::snprintf(why, sizeof why, "%zu converted at load, %zu misaligned in the file", n_converted, n_misaligned);
        } else {
            std::snprintf(why, sizeof why, "%s", n_misaligned ? "misaligned in the file" : "converted at load");
        }
        log_msg(TRANSCRIBE_LOG_INFO, "%s: weights memory-mapped: %.1f MiB in %s; %zu tensors (%.1f MiB) copied (%s)",
                name, mapped_bytes / k_mib, ggml_backend_buffer_name(storage.mapped_buffer), n_copied,
                copied_bytes / k_mib, why);
    } else {
        // There may be no copied buffer when no tensor needed memory, so size and name have
        // fallbacks.
        const double size = storage.copied_buffer ? ggml_backend_buffer_get_size(storage.copied_buffer) / k_mib : 0.0;
        log_msg(TRANSCRIBE_LOG_INFO, "%s: weights copied: %.1f MiB in %s (%s)", name, size,
                storage.copied_buffer ? ggml_backend_buffer_name(storage.copied_buffer) : "-",
                reason ? reason : "no tensor is stored as-is in the file");
    }
    return TRANSCRIBE_STATUS_OK;
}

// Fills each tensor that is neither mapped nor a view from its place in the file. It needs the
// buffers from allocate_weights. An error stops at that tensor, leaving later ones without their
// data.
transcribe_status stream_tensor_data(const char * path, const gguf_context * gguf, ggml_context * weights,
                                     const char * name, WeightStorage & storage) {
    if (!name) name = "transcribe";
    ReadFile f(path);
    if (!f.f) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to reopen %s for tensor data", name, path ? path : "(null)");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const uint64_t base = gguf_get_data_offset(gguf);
    std::vector<unsigned char> staging;
    for (ggml_tensor * t = ggml_get_first_tensor(weights); t; t = ggml_get_next_tensor(weights, t)) {
        // Mapped tensors already show the file's bytes, and their pages are read-only, so writing
        // to them would crash. Views get their content through their source.
        if (storage.is_mapped(t) || t->view_src) continue;
        const size_t size = ggml_nbytes(t);
        if (size == 0) continue;
        const char * tname = ggml_get_name(t);
        const int64_t id = gguf_find_tensor(gguf, tname);
        if (id < 0) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" not in gguf data", name, tname);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        const uint64_t at = base + gguf_get_tensor_offset(gguf, id);
        if (!t->buffer) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has no buffer to receive its data", name, tname);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        // Testing the start first keeps f.size - at below from wrapping to a huge value when at
        // lies past the end.
        if (at > f.size || fseeko(f.f, static_cast<off_t>(at), SEEK_SET) != 0) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: seek failed for tensor \"%s\"", name, tname);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        if (size > f.size - at) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", name, tname, size);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        // Host memory is read into directly, which saves the staging copy.
        if (ggml_backend_buffer_is_host(t->buffer)) {
            if (std::fread(t->data, 1, size, f.f) != size) {
                log_msg(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", name, tname, size);
                return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            }
            continue;
        }
        // Sized to the smaller of the tensor and 16 MiB, so a 40 MiB tensor goes over in pieces of
        // 16, 16 and 8 MiB. The vector is reused between tensors.
        staging.resize(std::min(size, k_staging));
        for (size_t done = 0; done < size;) {
            const size_t n = std::min(staging.size(), size - done);
            if (std::fread(staging.data(), 1, n, f.f) != n) {
                log_msg(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", name, tname, size);
                return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            }
            // done is both the progress and the byte offset in the tensor; the file position
            // advances with it through the sequential reads.
            ggml_backend_tensor_set(t, staging.data(), done, n);
            done += n;
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

// After an error storage keeps whatever was already allocated or mapped, and releasing it is left
// to the storage's owner.
transcribe_status load_weights(const char * path, const gguf_context * gguf, ggml_context * weights,
                               const BackendPlan & plan, const transcribe_model_load_params * params,
                               const char * name, WeightStorage & storage) {
    const transcribe_status st = allocate_weights(path, gguf, weights, plan, params, name, storage);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    return stream_tensor_data(path, gguf, weights, name, storage);
}

// Builds an F32 twin for each slot and points the slot's ref at it. On success the caller receives
// the context and buffer and must keep both while the twins are in use. The early returns leave
// both outputs unwritten, so they should be null beforehand, even for an OK status.
transcribe_status promote_conv_pw_f16_to_f32_on_cpu(const BackendPlan & plan, std::vector<ConvPwF32Slot> & slots,
                                                    const char * name, ggml_context ** out_ctx,
                                                    ggml_backend_buffer_t * out_buffer) {
    if (plan.primary_kind != BACKEND_KIND_CPU || slots.empty() || !plan.primary) return TRANSCRIBE_STATUS_OK;
    if (!name) name = "transcribe";
    // The last field is no_alloc: the context holds only tensor headers, and the data comes from
    // the backend buffer allocated below.
    ggml_init_params ip = {slots.size() * ggml_tensor_overhead() + 256, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    if (!ctx) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    std::vector<ggml_tensor *> twins;
    for (const ConvPwF32Slot & s : slots) {
        if (!s.tensor) {
            ggml_free(ctx);
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
        // Twins are added in slot order, one for each slot, so twins[i] belongs to slots[i] in the
        // conversion loop.
        ggml_tensor * t = ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, s.tensor->ne);
        if (!t) {
            ggml_free(ctx);
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
        ggml_set_name(t, ggml_get_name(s.tensor));
        twins.push_back(t);
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, plan.primary);
    if (!buf) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: conv_pw f32 promotion buffer alloc failed", name);
        ggml_free(ctx);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const auto * traits = ggml_get_type_traits(GGML_TYPE_F16);
    // Without a converter the refs have not been touched yet, so the model can go on with its F16
    // tensors; the new memory is given back and this counts as success.
    if (!traits || !traits->to_float) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s: no f16 to_float trait — skipping conv pw promotion", name);
        safe_buffer_free(buf);
        ggml_free(ctx);
        return TRANSCRIBE_STATUS_OK;
    }
    std::vector<ggml_fp16_t> half;
    std::vector<float> full;
    for (size_t i = 0; i < slots.size(); ++i) {
        ggml_tensor * src = slots[i].tensor;
        const int64_t n = ggml_nelements(src);
        // The conversion reads a flat run of halves, so other types and non-contiguous tensors are
        // passed over and their refs keep the original tensor.
        if (src->type != GGML_TYPE_F16 || !ggml_is_contiguous(src)) continue;
        half.resize(static_cast<size_t>(n));
        full.resize(static_cast<size_t>(n));
        ggml_backend_tensor_get(src, half.data(), 0, ggml_nbytes(src));
        traits->to_float(half.data(), full.data(), n);
        ggml_backend_tensor_set(twins[i], full.data(), 0, ggml_nbytes(twins[i]));
        // The ref is switched only after the twin has its data.
        if (slots[i].ref) *slots[i].ref = twins[i];
    }
    *out_ctx = ctx;
    *out_buffer = buf;
    log_msg(TRANSCRIBE_LOG_INFO, "%s: promoted %zu conv pointwise weights from F16 → F32 for CPU backend", name,
            slots.size());
    return TRANSCRIBE_STATUS_OK;
}

// Reads one F32 tensor straight from the file, without a ggml context or backend. out is cleared
// first and filled only on success. A tensor that cannot be found returns INVALID_ARGUMENT without
// a log line, leaving the message to the caller.
transcribe_status read_f32_tensor_checked(const gguf_context * gguf, const char * path, const char * tensor_name,
                                          size_t expected_elements, const char * name, std::vector<float> & out) {
    out.clear();
    if (!name) name = "transcribe";
    const int64_t id = (gguf && tensor_name) ? gguf_find_tensor(gguf, tensor_name) : -1;
    if (id < 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const ggml_type type = gguf_get_tensor_type(gguf, id);
    if (type != GGML_TYPE_F32) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has type %d, expected F32 (%d)", name, tensor_name,
                static_cast<int>(type), 0);
        return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
    }
    const size_t bytes = gguf_get_tensor_size(gguf, id);
    if (bytes == 0 || bytes % sizeof(float) != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", name, tensor_name,
                bytes, sizeof(float));
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const size_t n = bytes / sizeof(float);
    // An expected count of 0 turns this check off. With 320 bytes n is 80, so an expected 128
    // would fail.
    if (expected_elements && n != expected_elements) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has %zu elements, expected %zu", name, tensor_name, n,
                expected_elements);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    ReadFile f(path);
    if (!f.f) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to open %s for tensor \"%s\"", name, path ? path : "(null)",
                tensor_name);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const uint64_t at = gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, id);
    if (at > f.size || fseeko(f.f, static_cast<off_t>(at), SEEK_SET) != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: seek failed for tensor \"%s\"", name, tensor_name);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // A size the file cannot hold is a short read, found before allocating.
    const size_t avail = static_cast<size_t>(std::min<uint64_t>(f.size - at, bytes));
    if (avail < bytes) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", name, tensor_name,
                avail, bytes);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    out.resize(n);
    const size_t got = std::fread(out.data(), 1, bytes, f.f);
    if (got != bytes) {
        // Drops the partly read values, so a caller never sees a half-filled vector.
        out.clear();
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", name, tensor_name, got,
                bytes);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace load_common

namespace weights {

// Returns the tensor only if its type is in the list and its shape matches; otherwise it logs the
// first mismatch and returns null. The context keeps ownership of the tensor.
ggml_tensor * find_tensor(ggml_context * ctx, const char * tensor_name, const std::vector<ggml_type> & types,
                          const std::vector<int64_t> & expected_ne, const char * name) {
    if (!name) name = "transcribe";
    ggml_tensor * t = (ctx && tensor_name) ? ggml_get_tensor(ctx, tensor_name) : nullptr;
    if (!t) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: missing tensor \"%s\"", name, tensor_name ? tensor_name : "(null)");
        return nullptr;
    }
    if (std::find(types.begin(), types.end(), t->type) == types.end()) {
        std::string allowed;
        for (size_t i = 0; i < types.size(); ++i) {
            if (i) allowed += ",";
            allowed += ggml_type_name(types[i]);
        }
        // Keeps the list of type names in the message to a bounded length.
        if (allowed.size() > 191) allowed.resize(191);
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", name,
                tensor_name, allowed.c_str(), ggml_type_name(t->type));
        return nullptr;
    }
    // ggml tensors have four dimensions, so a longer list would index past ne, and an empty one
    // would check no stated size.
    if (expected_ne.empty() || expected_ne.size() > 4) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: bad expected_ne size %zu for \"%s\"", name, expected_ne.size(), tensor_name);
        return nullptr;
    }
    for (size_t i = 0; i < expected_ne.size(); ++i) {
        if (t->ne[i] != expected_ne[i]) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", name,
                    tensor_name, i, static_cast<long long>(expected_ne[i]), static_cast<long long>(t->ne[i]));
            return nullptr;
        }
    }
    // Dimensions the caller did not list must be 1. For an expected {512}, a shape of 512,1,1,1
    // passes and 512,2,1,1 is refused, although its first dimension matches.
    for (size_t i = expected_ne.size(); i < 4; ++i) {
        if (t->ne[i] != 1) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", name,
                    tensor_name, i, static_cast<long long>(t->ne[i]));
            return nullptr;
        }
    }
    return t;
}

}  // namespace weights

}  // namespace transcribe
