// The plain weight load of core_gguf (mapped on the CPU, mapped into a
// device that addresses host memory, or allocated and copied), the filtered
// load, usage marks, release and the two registries.
#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include "core/env_switch.h"
#include "core/gguf_internal.h"
#include "file_open.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"

namespace core_gguf {

namespace testing {
namespace {
// While set, map_file fails at once, which forces the loaders onto allocated buffers filled with
// plain reads.
std::atomic<bool> mappings_fail{false};
}
void fail_mappings(bool fail) { mappings_fail = fail; }
}  // namespace testing

namespace detail {

const char * who(const char * name) { return name ? name : "core_gguf"; }

// Maps the whole file, read-only or copy-on-write. `out` is overwritten without being unmapped, so
// it must not hold a live mapping. On failure it is left empty.
bool map_file(const char * path, bool writable, FileMap & out) {
    out = FileMap{};
    if (testing::mappings_fail) return false;
    const file_open::Opened o = file_open::open_regular(path);
    if (!o.ok()) return false;
    const int fd = o.fd;
    const struct stat & st = o.st;
    // mmap refuses a length of zero, so an empty file counts as one that cannot be mapped.
    if (st.st_size <= 0) {
        ::close(fd);
        return false;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    // With MAP_PRIVATE, a write to the memory goes to a private copy of the page and the file
    // stays as it is. The mapping also outlives the descriptor, which is closed right after.
    void * addr = writable ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0)
                           : ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (addr == MAP_FAILED) return false;
    out.addr = addr;
    out.size = size;
    return true;
}

// Clears the struct afterwards, so a second call does nothing.
void unmap(FileMap & m) {
    if (m.addr) ::munmap(m.addr, m.size);
    m = FileMap{};
}

void advise_will_need(const FileMap & m) {
    if (m.addr) ::posix_madvise(m.addr, m.size, POSIX_MADV_WILLNEED);
}

// Both steps are switched by the environment. The first brings the pages into memory, the second
// asks the system to keep them there.
void preload_and_lock(const FileMap & m, const char * name) {
    if (core_env::on_unless_leading_zero("BRENVOX_GGUF_PRELOAD")) {
        const long page = ::sysconf(_SC_PAGESIZE);
        const size_t step = page > 0 ? static_cast<size_t>(page) : 4096;
        // Reading one byte per page is enough to fault the page in. `volatile` keeps the compiler
        // from dropping the loop, whose result is not used.
        volatile unsigned char sink = 0;
        const auto * p = static_cast<const unsigned char *>(m.addr);
        for (size_t off = 0; off < m.size; off += step) sink = sink + p[off];
        (void) sink;
    }
    if (core_env::on_unless_leading_zero("BRENVOX_MLOCK")) {
        // A refused lock is only reported: the load goes on with pages that may be evicted.
        if (::mlock(m.addr, m.size) != 0) {
            std::fprintf(stderr,
                         "%s: mlock(%zu MiB) failed (errno=%d) — pages may still be evicted under memory pressure. "
                         "Raise RLIMIT_MEMLOCK (`ulimit -l unlimited`) if you want the pin to take effect.\n",
                         who(name), m.size >> 20, errno);
        }
    }
}

namespace {

// The whole mapped range, not just the tensor data, as munmap needs it.
struct Mapping {
    void * start;
    size_t length;
};

// Guards the map returned by mapped(); hold it for as long as an iterator or reference into that
// map is in use.
std::mutex & mapped_lock() {
    static std::mutex m;
    return m;
}
std::map<ggml_backend_buffer_t, Mapping> & mapped() {
    static std::map<ggml_backend_buffer_t, Mapping> r;
    return r;
}
std::mutex & sibling_lock() {
    static std::mutex m;
    return m;
}
// Primary buffer to the further buffers it owns, guarded by sibling_lock(). The two registry locks
// are never held together here, so no lock order has to be kept.
std::map<ggml_backend_buffer_t, std::vector<ggml_backend_buffer_t>> & siblings() {
    static std::map<ggml_backend_buffer_t, std::vector<ggml_backend_buffer_t>> r;
    return r;
}

}  // namespace

// From here on the mapping belongs to `buf`: release_weight_buffer unmaps it, and the caller must
// not.
void register_mapping(ggml_backend_buffer_t buf, void * start, size_t length) {
    std::lock_guard<std::mutex> hold(mapped_lock());
    mapped()[buf] = Mapping{start, length};
}

// Appends to what is already registered, so a primary can gather buffers in several calls. The
// primary then owns them.
void register_siblings(ggml_backend_buffer_t primary, const std::vector<ggml_backend_buffer_t> & more) {
    if (more.empty()) return;
    std::lock_guard<std::mutex> hold(sibling_lock());
    auto & list = siblings()[primary];
    list.insert(list.end(), more.begin(), more.end());
}

// Moves ownership to the caller: the entry is gone afterwards, and releasing `primary` no longer
// frees these buffers.
std::vector<ggml_backend_buffer_t> take_siblings(ggml_backend_buffer_t primary) {
    std::lock_guard<std::mutex> hold(sibling_lock());
    auto it = siblings().find(primary);
    if (it == siblings().end()) return {};
    std::vector<ggml_backend_buffer_t> list = std::move(it->second);
    siblings().erase(it);
    return list;
}

// Returns the metadata together with a context of tensors that have shapes but no data. The caller
// owns both; on failure both are freed and `*ctx` is null.
gguf_context * open_with_tensors(const char * path, const char * name, ggml_context ** ctx) {
    *ctx = nullptr;
    gguf_init_params p = {/*no_alloc =*/true, /*ctx =*/ctx};
    uint64_t size = 0;
    gguf_context * g = read_gguf(path, p, &size);
    const auto fail = [&] {
        if (g) gguf_free(g);
        if (*ctx) ggml_free(*ctx);
        *ctx = nullptr;
        return nullptr;
    };
    if (!g || !*ctx) {
        std::fprintf(stderr, "%s: failed to load tensor metadata from '%s'\n", who(name), path ? path : "");
        return fail();
    }
    // The loaders size their buffers from the tensor table before they read
    // a byte of data: a table whose tensors do not lie inside the file (a
    // damaged or cut-short file) is refused here, before anything is sized
    // from it.
    const uint64_t data = gguf_get_data_offset(g);
    for (int64_t i = 0, n = gguf_get_n_tensors(g); i < n; ++i) {
        const uint64_t off = gguf_get_tensor_offset(g, i), bytes = gguf_get_tensor_size(g, i);
        // Each part is checked by subtraction, because adding up values from a damaged table could
        // wrap around. With a file of 1000 bytes, data at 200 and a tensor at offset 500, 300
        // bytes still fit and 301 are refused.
        if (data > size || off > size - data || bytes > size - data - off) {
            std::fprintf(stderr,
                         "%s: tensor '%s' of '%s' needs bytes %llu to %llu, but the file has %llu: the model file is "
                         "damaged or cut short\n",
                         who(name), gguf_get_tensor_name(g, i), path, static_cast<unsigned long long>(data + off),
                         static_cast<unsigned long long>(data + off + bytes), static_cast<unsigned long long>(size));
            return fail();
        }
    }
    return g;
}

// Brings a load back to empty and can be called again on an empty one. The tensors belong to the
// context, so pointers taken from the map are invalid afterwards.
void reset(WeightLoad & load) {
    release_weight_buffer(load.buf);
    release_weight_buffer(load.buf2);
    // Only the list is cleared: these buffers are registered as siblings and were freed along with
    // their primary just above.
    load.extra.clear();
    if (load.ctx) ggml_free(load.ctx);
    load.ctx = nullptr;
    load.tensors.clear();
}

// Fills the tensors through one staging buffer that grows to the largest of them. On failure it
// leaves the load as it is, and copy_tensors does the cleaning up.
bool read_tensors(FILE * f, gguf_context * g, const std::vector<ggml_tensor *> & order, const char * name) {
    const size_t data_off = gguf_get_data_offset(g);
    std::vector<unsigned char> staging;
    for (ggml_tensor * t : order) {
        const int64_t id = gguf_find_tensor(g, ggml_get_name(t));
        if (id < 0) continue;
        const size_t nbytes = ggml_nbytes(t);
        if (staging.size() < nbytes) staging.resize(nbytes, 0);
        const size_t off = data_off + gguf_get_tensor_offset(g, id);
        bool ok = true;
        // The offset must fit off_t before the cast, or the seek would go to a wrong place.
        if (off > static_cast<size_t>(std::numeric_limits<off_t>::max()) || ::fseeko(f, static_cast<off_t>(off), SEEK_SET) != 0) {
            std::fprintf(stderr, "%s: fseek failed for tensor '%s' — file truncated?\n", who(name), ggml_get_name(t));
            ok = false;
        } else if (std::fread(staging.data(), 1, nbytes, f) != nbytes) {
            std::fprintf(stderr, "%s: short read for tensor '%s' (%zu bytes expected) — file truncated?\n", who(name),
                         ggml_get_name(t), nbytes);
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "%s: legacy loader failed — model file may be truncated or corrupt\n", who(name));
            return false;
        }
        ggml_backend_tensor_set(t, staging.data(), 0, nbytes);
    }
    return true;
}

// Fills tensors that already have memory, from a read-only mapping if possible and otherwise with
// plain reads. A failure resets `load`, but `g` stays with the caller in either case.
bool copy_tensors(const char * path, gguf_context * g, const std::vector<ggml_tensor *> & order, const char * name,
                  const char * bounds_label, WeightLoad & load, bool read_ahead) {
    const size_t data_off = gguf_get_data_offset(g);
    FileMap m;
    if (map_file(path, false, m)) {
        if (read_ahead) advise_will_need(m);
        for (ggml_tensor * t : order) {
            const int64_t id = gguf_find_tensor(g, ggml_get_name(t));
            if (id < 0) continue;
            const size_t off = data_off + gguf_get_tensor_offset(g, id);
            const size_t nbytes = ggml_nbytes(t);
            // open_with_tensors checked the table against an earlier opening of the path. The file
            // is opened anew here and may have become shorter, so the range is checked again
            // before memory is read.
            if (off > m.size || nbytes > m.size - off) {
                std::fprintf(stderr,
                             "%s: %s: tensor '%s' exceeds file bounds (off=%zu + nbytes=%zu > file_size=%zu) — file truncated?\n",
                             who(name), bounds_label, ggml_get_name(t), off, nbytes, m.size);
                unmap(m);
                reset(load);
                return false;
            }
            ggml_backend_tensor_set(t, static_cast<const char *>(m.addr) + off, 0, nbytes);
        }
        // Possible at once because ggml_backend_tensor_set has copied the bytes.
        unmap(m);
        return true;
    }
    FILE * f = file_open::fopen_regular(path);
    if (!f) {
        std::fprintf(stderr, "%s: cannot open '%s' for fread fallback\n", who(name), path);
        reset(load);
        return false;
    }
    const bool ok = read_tensors(f, g, order, name);
    std::fclose(f);
    if (!ok) reset(load);
    return ok;
}

// Returns the names of the tensors the back end says it cannot take, sorted and without
// duplicates. An unreadable file gives an empty list, the same as full support; the load that
// follows is what reports the error.
std::vector<std::string> unsupported_names(const char * path, ggml_backend_t backend) {
    std::vector<std::string> out;
    ggml_context * ctx = nullptr;
    gguf_init_params p = {/*no_alloc =*/true, /*ctx =*/&ctx};
    gguf_context * g = read_gguf(path, p);
    if (g && ctx) {
        std::map<std::string, bool> names;  // ordered by name
        for (ggml_tensor * t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t))
            if (!ggml_backend_supports_op(backend, t)) names[ggml_get_name(t)] = true;
        for (const auto & [n, _] : names) out.push_back(n);
    }
    if (g) gguf_free(g);
    if (ctx) ggml_free(ctx);
    return out;
}

}  // namespace detail

using namespace detail;

// Clears both marks and sets at most one. Code 0 leaves the tensor unmarked, 2 asks for the matrix
// mark, and any other code gives the plain weight mark.
void apply_weight_usage(ggml_tensor * t, WeightUsagePolicy policy) {
    if (!t) return;
    t->flags &= ~(kMatrixWeightMark | kWeightMark);
    if (!policy.callback) return;
    const int code = policy.callback(ggml_get_name(t), policy.user);
    if (code == 0) return;
    // A view, or a tensor without exactly two dimensions, gets the plain mark even with code 2.
    // ggml_n_dims ignores trailing dimensions of 1, so a 512 x 1 tensor counts as one-dimensional.
    if (code == 2 && ggml_n_dims(t) == 2 && t->view_src == nullptr) {
        t->flags |= kMatrixWeightMark;
    } else {
        t->flags |= kWeightMark;
    }
}

// Frees a buffer with everything registered under it, in a fixed order: take the registry entries
// out, free the siblings, free the buffer, then unmap the file. The field is set to null, so a
// second call does nothing.
void release_weight_buffer(ggml_backend_buffer_t & buffer) {
    if (!buffer) return;
    Mapping found{nullptr, 0};
    {
        std::lock_guard<std::mutex> hold(mapped_lock());
        auto it = mapped().find(buffer);
        if (it != mapped().end()) {
            found = it->second;
            // The entry must go before the buffer is freed: another thread could be given the same
            // handle for a new buffer, and its registration would then be mixed up with the old
            // one.
            mapped().erase(it);
        }
    }
    std::vector<ggml_backend_buffer_t> list;
    {
        std::lock_guard<std::mutex> hold(sibling_lock());
        auto it = siblings().find(buffer);
        if (it != siblings().end()) {
            list = std::move(it->second);
            siblings().erase(it);
        }
    }
    // Siblings are freed directly, without a look in the registries, so a sibling must not have a
    // mapping or siblings of its own.
    for (ggml_backend_buffer_t s : list) ggml_backend_buffer_free(s);
    ggml_backend_buffer_free(buffer);
    buffer = nullptr;
    // Comes last because the buffer refers to this memory until it is freed.
    if (found.start && found.length) ::munmap(found.start, found.length);
}

void free_weights(WeightLoad & load) { reset(load); }

// Tells the system that the mapped weights will be read in no particular order. It does nothing
// for a buffer without a registered mapping, such as one filled by copying.
void mmap_advise_random(ggml_backend_buffer_t buffer) {
    if (!buffer) return;
    Mapping m{nullptr, 0};
    {
        std::lock_guard<std::mutex> hold(mapped_lock());
        auto it = mapped().find(buffer);
        if (it == mapped().end()) return;
        m = it->second;
    }
    ::posix_madvise(m.start, m.length, POSIX_MADV_RANDOM);
}

namespace {

// Maps `path` copy-on-write for paths A and B and checks that the file holds
// its GGUF data offset: 1 mapped (`data_off` set), 0 when it cannot be
// mapped (fall back to path C), -1 after the message of a truncated file.
int map_weights(const char * path, gguf_context * g, const char * name, FileMap & m, size_t & data_off) {
    if (!map_file(path, true, m)) return 0;
    data_off = gguf_get_data_offset(g);
    // An offset equal to the file size passes: it means an empty data section. The check also
    // keeps the later `m.size - data_off` from wrapping around.
    if (data_off > m.size) {
        std::fprintf(stderr, "%s: GGUF data offset %zu exceeds file size %zu - file truncated?\n", who(name), data_off, m.size);
        unmap(m);
        return -1;
    }
    return 1;
}

// Places every tensor of the file at its offset from `base`, the start of
// the mapped data in `buf`, and lists every tensor of the context by name.
void bind_mapped(gguf_context * g, ggml_backend_buffer_t buf, char * base, WeightLoad & load) {
    for (ggml_tensor * t = ggml_get_first_tensor(load.ctx); t; t = ggml_get_next_tensor(load.ctx, t)) {
        // Listed before the lookup, so a tensor of the context that the file does not hold still
        // appears in the map, but without data.
        load.tensors[ggml_get_name(t)] = t;
        const int64_t id = gguf_find_tensor(g, ggml_get_name(t));
        if (id < 0) continue;
        ggml_backend_tensor_alloc(buf, t, base + gguf_get_tensor_offset(g, id));
    }
}

// Reads the mapping ahead and holds it in memory, unless only some tensors
// are wanted from it.
void warm_up(const FileMap & m, bool filtered, const char * name) {
    if (filtered) return;
    advise_will_need(m);
    preload_and_lock(m, name);
}

// Hands the mapping `m` to `load` as its buffer `buf` and binds every tensor
// the file holds in place, once `fits(tensor, offset, bytes)` passes for each
// (it says why a tensor does not): 1 bound, 0 with the buffer given back so
// that the load falls back to path C.
template <class Fits>
int bind_when_all_fit(gguf_context * g, ggml_backend_buffer_t buf, const FileMap & m, size_t data_off, WeightLoad & load,
                      Fits fits) {
    // Registering first hands the mapping over to the buffer, so the release further down also
    // unmaps the file. Callers must not unmap `m` once they have come this far.
    register_mapping(buf, m.addr, m.size);
    load.buf = buf;
    // All tensors are checked before any is bound. The allocator of path C passes over tensors
    // that already have data, so one bound here before a fallback would keep pointing into the
    // unmapped file.
    for (ggml_tensor * t = ggml_get_first_tensor(load.ctx); t; t = ggml_get_next_tensor(load.ctx, t)) {
        const int64_t id = gguf_find_tensor(g, ggml_get_name(t));
        if (id < 0) continue;
        if (!fits(t, gguf_get_tensor_offset(g, id), ggml_nbytes(t))) {
            release_weight_buffer(load.buf);
            return 0;
        }
    }
    bind_mapped(g, buf, static_cast<char *>(m.addr) + data_off, load);
    return 1;
}

// Path A: the CPU back end uses the file's copy-on-write mapping in place.
// The buffer wraps the whole mapping (so its base is page-aligned whatever
// the file's own alignment) and releasing it unmaps the file. Returns 1 on
// success, 0 to fall back to path C, -1 on a failure that ends the load.
int load_cpu_mapped(const char * path, gguf_context * g, bool filtered, const char * name, WeightLoad & load) {
    FileMap m;
    size_t data_off = 0;
    if (const int mapped = map_weights(path, g, name, m, data_off); mapped != 1) return mapped;
    warm_up(m, filtered, name);
    ggml_backend_buffer_t buf = ggml_backend_cpu_buffer_from_ptr(m.addr, m.size);
    if (!buf) {
        std::fprintf(stderr, "%s: failed to wrap mmap in backend buffer\n", who(name));
        unmap(m);
        // No fallback here: failing to wrap the memory ends the load, whereas path B treats the
        // same case as a reason to copy.
        return -1;
    }
    // Tensor offsets count from the start of the data section, so the limit is what remains of the
    // file behind it.
    const size_t buf_size = m.size - data_off;
    return bind_when_all_fit(g, buf, m, data_off, load, [&](const ggml_tensor * t, size_t off, size_t nbytes) {
        if (off <= buf_size && nbytes <= buf_size - off) return true;
        std::fprintf(stderr,
                     "%s: mmap bounds check failed for tensor '%s' (off=%zu + nbytes=%zu > buf_size=%zu) - falling back to legacy loader\n",
                     who(name), ggml_get_name(t), off, nbytes, buf_size);
        return false;
    });
}

// Path B: a device that can address host memory gets the mapping itself as
// its buffer. Same return convention as path A.
int load_device_mapped(const char * path, gguf_context * g, ggml_backend_t backend, bool filtered, const char * name,
                       WeightLoad & load) {
    FileMap m;
    size_t data_off = 0;
    if (const int mapped = map_weights(path, g, name, m, data_off); mapped != 1) return mapped;
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    ggml_backend_buffer_t buf = dev ? ggml_backend_dev_buffer_from_host_ptr(dev, m.addr, m.size, 0) : nullptr;
    if (!buf) {
        // The mapping is not registered yet, so it has to be unmapped by hand.
        unmap(m);
        return 0;
    }
    warm_up(m, filtered, name);
    ggml_backend_buffer_type_t buft = ggml_backend_buffer_get_type(buf);
    return bind_when_all_fit(g, buf, m, data_off, load, [&](const ggml_tensor * t, size_t off, size_t nbytes) {
        // The file holds the tensors packed. If the device wants, say, 1088 bytes for a tensor of
        // 1024, the extra bytes would lie over the next tensor or past the end, so the data has to
        // be copied into a buffer of its own.
        if (ggml_backend_buft_get_alloc_size(buft, t) != nbytes) {
            std::fprintf(stderr, "%s: backend pads '%s' beyond its packed size — mmap binding impossible, using legacy loader\n",
                         who(name), ggml_get_name(t));
            return false;
        }
        if (data_off + off > m.size || nbytes > m.size - data_off - off) {
            std::fprintf(stderr,
                         "%s: GPU mmap bounds check failed for tensor '%s' (data_off=%zu + off=%zu + nbytes=%zu > file_size=%zu) — falling back to legacy loader\n",
                         who(name), ggml_get_name(t), data_off, off, nbytes, m.size);
            return false;
        }
        return true;
    });
}

// Path C: one buffer of the back end, filled from a read-only mapping or
// with plain reads.
bool load_copied(const char * path, gguf_context * g, ggml_backend_t backend, bool filtered, const char * name,
                 WeightLoad & load) {
    // Allocates for the tensors in the context, so after filter_tensors only the chosen ones take
    // up memory.
    load.buf = ggml_backend_alloc_ctx_tensors(load.ctx, backend);
    if (!load.buf) {
        ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend);
        // Added up only for the message, as the failed allocation does not say how much it asked
        // for.
        double total = 0;
        for (ggml_tensor * t = ggml_get_first_tensor(load.ctx); t; t = ggml_get_next_tensor(load.ctx, t))
            total += static_cast<double>(ggml_backend_buft_get_alloc_size(buft, t));
        std::fprintf(stderr, "%s: failed to allocate %.2f GB on '%s' for the model weights.\n", who(name), total / 1e9,
                     ggml_backend_name(backend));
        std::fprintf(stderr, "  If this is a GPU, the model does not fit in VRAM. Try a smaller quantization\n");
        std::fprintf(stderr, "  (--model-quant q4_k), or run on CPU with --no-gpu.\n");
        return false;
    }
    std::vector<ggml_tensor *> order;
    for (ggml_tensor * t = ggml_get_first_tensor(load.ctx); t; t = ggml_get_next_tensor(load.ctx, t)) {
        load.tensors[ggml_get_name(t)] = t;
        order.push_back(t);
    }
    // Read-ahead covers the whole file, so it is left out when only some of the tensors are
    // wanted.
    return copy_tensors(path, g, order, name, "mmap legacy path", load, !filtered);
}

// Reports whether the device can use memory of the host as a buffer, which is what path B needs.
bool host_memory_device(ggml_backend_t backend) {
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    if (!dev) return false;
    ggml_backend_dev_props props{};
    ggml_backend_dev_get_props(dev, &props);
    return props.caps.buffer_from_host_ptr;
}

// Restricts ctx to the tensors the predicate accepts; false after the message.
bool filter_tensors(const char * path, TensorPredicate predicate, void * user, const char * name, WeightLoad & load) {
    size_t count = 0;
    // A counting pass, because the size of the new context has to be known when it is made. The
    // predicate must give the same answers in the second pass, or the context could run out of
    // room.
    for (ggml_tensor * t = ggml_get_first_tensor(load.ctx); t; t = ggml_get_next_tensor(load.ctx, t))
        if (predicate(ggml_get_name(t), user)) ++count;
    if (count == 0) {
        std::fprintf(stderr, "%s: tensor filter selected no weights from '%s'\n", who(name), path);
        return false;
    }
    const size_t overhead = ggml_tensor_overhead();
    // Checked by division, so that the product in the size below cannot overflow.
    if (count > (std::numeric_limits<size_t>::max() - 1024) / overhead) {
        std::fprintf(stderr, "%s: filtered tensor metadata size overflow\n", who(name));
        return false;
    }
    ggml_init_params ip = {count * overhead + 1024, nullptr, /*no_alloc =*/true};
    ggml_context * sub = ggml_init(ip);
    if (!sub) {
        std::fprintf(stderr, "%s: failed to create filtered tensor context\n", who(name));
        return false;
    }
    for (ggml_tensor * t = ggml_get_first_tensor(load.ctx); t; t = ggml_get_next_tensor(load.ctx, t)) {
        if (!predicate(ggml_get_name(t), user)) continue;
        ggml_tensor * d = ggml_dup_tensor(sub, t);
        if (!d) {
            std::fprintf(stderr, "%s: failed to duplicate filtered tensor metadata for '%s'\n", who(name), ggml_get_name(t));
            ggml_free(sub);
            return false;
        }
        // ggml_dup_tensor copies type and shape but not the name, and the later lookups in the
        // file go by name.
        ggml_set_name(d, ggml_get_name(t));
    }
    // The swap comes after the last step that can fail, so until then `load.ctx` is the full
    // context and the caller's reset frees it.
    ggml_free(load.ctx);
    load.ctx = sub;
    return true;
}

}  // namespace

// The common core of the loads into one back end: read the tensor table, narrow it by the
// predicate, mark the tensors, then try to map in place and copy if that is not possible. `load`
// is emptied first, and again on any failure.
bool detail::load_weights_impl(const char * path, ggml_backend_t backend, TensorPredicate predicate, void * user,
                       const char * name, WeightLoad & load, WeightUsagePolicy policy) {
    reset(load);
    if (!backend) {
        std::fprintf(stderr, "%s: no ggml backend available to load '%s' into.\n", who(name), path ? path : "");
        std::fprintf(stderr, "%s: if this is a packaged (dynamic-backend) build, the shipped libggml-cpu\n", who(name));
        std::fprintf(stderr, "%s: modules may all require CPU features this host lacks — use the\n", who(name));
        std::fprintf(stderr, "%s: brenvox-*-cpu-legacy artifact or build from source on this machine.\n", who(name));
        return false;
    }
    gguf_context * g = open_with_tensors(path, name, &load.ctx);
    if (!g) return false;
    const bool filtered = predicate != nullptr;
    bool ok = true;
    if (filtered) ok = filter_tensors(path, predicate, user, name, load);
    // Runs after the filter, because the duplicated tensors do not carry over marks set on the
    // originals.
    if (ok && policy.callback)
        for (ggml_tensor * t = ggml_get_first_tensor(load.ctx); t; t = ggml_get_next_tensor(load.ctx, t))
            apply_weight_usage(t, policy);
    if (ok) {
        const char * mmap_switch = std::getenv("BRENVOX_GGUF_MMAP");
        // Only a value starting with "0" turns mapping off. An unset variable or any other text
        // leaves it on.
        const bool mapping = !(mmap_switch && mmap_switch[0] == '0');
        // Starts as 0, the code for falling back, so a load for which no mapping applies goes
        // straight to the copy.
        int done = 0;
        if (mapping && ggml_backend_is_cpu(backend)) {
            done = load_cpu_mapped(path, g, filtered, name, load);
        } else if (mapping && host_memory_device(backend)) {
            done = load_device_mapped(path, g, backend, filtered, name, load);
        }
        if (done == 0) {
            // Drops whatever an abandoned mapping attempt may have listed; load_copied fills the
            // map again.
            load.tensors.clear();
            ok = load_copied(path, g, backend, filtered, name, load);
        } else {
            ok = done > 0;
        }
    }
    gguf_free(g);
    // May follow a reset already done by copy_tensors, which is harmless since an empty load stays
    // empty.
    if (!ok) reset(load);
    return ok;
}

// Insists on a predicate, since load_weights_impl takes a null one to mean the whole file. Even
// when it refuses, it empties `load`, so a previous load held there is gone.
bool load_weights_filtered(const char * path, ggml_backend_t backend, TensorPredicate predicate, void * user,
                           const char * name, WeightLoad & load, WeightUsagePolicy policy) {
    if (!predicate) {
        std::fprintf(stderr, "%s: load_weights_filtered requires a non-null tensor predicate\n", who(name));
        reset(load);
        return false;
    }
    return load_weights_impl(path, backend, predicate, user, name, load, policy);
}

}  // namespace core_gguf
