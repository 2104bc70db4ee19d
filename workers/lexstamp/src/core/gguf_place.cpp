// The placing loaders of core_gguf: one back end with tensors it cannot run
// moved to the CPU (load_weights), an explicit GPU/CPU split in chunked
// buffers (load_weights_split, load_weights_fit), and the CPU repack load
// that puts matrix weights in the repacking buffer type.
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "core/gguf_internal.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"

namespace core_gguf {

using namespace detail;

namespace {

constexpr size_t kDefaultChunkLimit = 0x60000000;  // 1.5 GiB

// The environment is read on each call. Text that does not start with a number, zero and negative
// values all keep the default; "1048576" gives chunks of 1 MiB.
size_t chunk_limit() {
    if (const char * v = std::getenv("BRENVOX_GGUF_MAX_ALLOC_CHUNK")) {
        const long long n = std::strtoll(v, nullptr, 10);
        if (n > 0) return static_cast<size_t>(n);
    }
    return kDefaultChunkLimit;
}

// Finds a CPU buffer type by its name, CPU_REPACK unless the environment names another. The search
// runs once, on the first call, and its answer is kept even when it is null, so later changes to
// the environment have no effect.
ggml_backend_buffer_type_t extra_buft() {
    static ggml_backend_buffer_type_t found = [] () -> ggml_backend_buffer_type_t {
        const char * want = std::getenv("BRENVOX_GGUF_EXTRA_BUFT");
        if (!want || !*want) want = "CPU_REPACK";
        ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
        if (!dev) return nullptr;
        ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
        // The list of extra buffer types is reached by looking up a function by name in the
        // backend registry, and a CPU backend that does not offer it simply has none.
        auto list = reg ? reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
                              ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"))
                        : nullptr;
        if (!list) return nullptr;
        // The list ends with a null entry.
        for (ggml_backend_buffer_type_t * b = list(dev); b && *b; ++b)
            if (std::strcmp(ggml_backend_buft_name(*b), want) == 0) return *b;
        return nullptr;
    }();
    return found;
}

// `user` is the set of names to keep on the CPU. As the predicate of load_weights_split, true
// sends a tensor to the GPU.
bool not_in_set(const char * name, void * user) {
    return static_cast<const std::set<std::string> *>(user)->count(name) == 0;
}

// Turns a yes/no filter into the codes of apply_weight_usage: 2 asks for the matrix mark, 1 for
// the plain weight mark. It never gives 0, so every tensor ends up with one of the two marks.
int filter_usage(const char * name, void * user) {
    auto * f = static_cast<std::pair<TensorPredicate, void *> *>(user);
    return f->first(name, f->second) ? 2 : 1;
}

// `size` is the end of the last tensor, with the alignment gaps before it counted in, and is later
// the size of the buffer.
struct Chunk {
    std::vector<ggml_tensor *> tensors;
    size_t size = 0;
};

// Allocates `list` on the back end in chunks of at most the limit (a larger
// tensor gets a chunk of its own). The buffers come back in chunk order.
bool alloc_chunks(const std::vector<ggml_tensor *> & list, ggml_backend_t backend, size_t limit, const char * name,
                  std::vector<ggml_backend_buffer_t> & out) {
    out.clear();
    if (list.empty()) return true;
    const size_t a = ggml_backend_get_alignment(backend);
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend);
    std::vector<Chunk> chunks(1);
    for (ggml_tensor * t : list) {
        // The back end may need more room than the packed bytes of the tensor, so its own figure
        // is used rather than ggml_nbytes.
        const size_t sz = ggml_backend_buft_get_alloc_size(buft, t);
        Chunk & cur = chunks.back();
        // With a limit of 100, alignment 32 and sizes 40, 30 and 50, the first ends at 40, the
        // second starts at 64 and ends at 94, and the third would end at 146, so it opens a new
        // chunk of size 50.
        const size_t candidate = align_up(cur.size, a) + sz;
        // The test for an empty chunk lets an oversized first tensor into the initial chunk;
        // without it, that chunk would stay behind with nothing in it.
        if (candidate <= limit || cur.tensors.empty()) {
            cur.tensors.push_back(t);
            cur.size = candidate;
        } else {
            chunks.push_back(Chunk{{t}, sz});
        }
    }
    for (const Chunk & c : chunks) {
        ggml_backend_buffer_t b = ggml_backend_alloc_buffer(backend, c.size);
        if (!b) {
            std::fprintf(stderr, "%s: failed to allocate %zu MiB backend buffer\n", who(name), c.size >> 20);
            // All or nothing: the buffers made so far are given back, so the caller has nothing to
            // free after a failure.
            for (ggml_backend_buffer_t made : out) ggml_backend_buffer_free(made);
            out.clear();
            return false;
        }
        char * base = static_cast<char *>(ggml_backend_buffer_get_base(b));
        // Repeats the arithmetic that sized the chunk. Both loops must round and add in the same
        // way and order, or a tensor would run past the end of its buffer.
        size_t running = 0;
        for (ggml_tensor * t : c.tensors) {
            running = align_up(running, a);
            ggml_backend_tensor_alloc(b, t, base + running);
            running += ggml_backend_buft_get_alloc_size(buft, t);
        }
        out.push_back(b);
    }
    return true;
}

// One buffer of `buft` holding every tensor of the list; null for an empty list.
bool alloc_one(const std::vector<ggml_tensor *> & list, ggml_backend_buffer_type_t buft, const char * name,
               ggml_backend_buffer_t & out) {
    out = nullptr;
    // Success with a null buffer, so callers must test the returned bool and not the pointer.
    if (list.empty()) return true;
    const size_t a = ggml_backend_buft_get_alignment(buft);
    size_t size = 0;
    for (ggml_tensor * t : list) size = align_up(size, a) + ggml_backend_buft_get_alloc_size(buft, t);
    out = ggml_backend_buft_alloc_buffer(buft, size);
    if (!out) {
        std::fprintf(stderr, "%s: failed to allocate %zu MiB %s buffer\n", who(name), size >> 20, ggml_backend_buft_name(buft));
        return false;
    }
    char * base = static_cast<char *>(ggml_backend_buffer_get_base(out));
    size_t running = 0;
    for (ggml_tensor * t : list) {
        running = align_up(running, a);
        ggml_backend_tensor_alloc(out, t, base + running);
        running += ggml_backend_buft_get_alloc_size(buft, t);
    }
    return true;
}

void print_unbindable(const std::vector<std::string> & names, ggml_backend_t backend, const char * name) {
    for (const auto & n : names)
        std::fprintf(stderr, "%s: '%s' exceeds what %s can bind; keeping it on the CPU\n", who(name), n.c_str(),
                     ggml_backend_name(backend));
}

}  // namespace

// Reads the tensor table, sorts each tensor to one side by the predicate, allocates both sides in
// chunks and then copies the data in. Afterwards `buf` is the first GPU chunk and `buf2` the first
// CPU chunk, and either is null when its side got no tensors. On failure `load` is left empty.
bool load_weights_split(const char * path, ggml_backend_t gpu, ggml_backend_t cpu, TensorPredicate is_gpu, void * user,
                        const char * name, WeightLoad & load, WeightUsagePolicy policy) {
    reset(load);
    if (!gpu || !cpu) {
        std::fprintf(stderr, "%s: load_weights_split requires both gpu and cpu backends\n", who(name));
        return false;
    }
    if (!is_gpu) {
        std::fprintf(stderr, "%s: load_weights_split requires a non-null is_gpu predicate\n", who(name));
        return false;
    }
    gguf_context * g = open_with_tensors(path, name, &load.ctx);
    if (!g) return false;
    std::vector<ggml_tensor *> on_gpu, on_cpu, order;
    size_t gpu_bytes = 0, cpu_bytes = 0;
    for (ggml_tensor * t = ggml_get_first_tensor(load.ctx); t; t = ggml_get_next_tensor(load.ctx, t)) {
        apply_weight_usage(t, policy);
        if (is_gpu(ggml_get_name(t), user)) {
            on_gpu.push_back(t);
            gpu_bytes += ggml_nbytes(t);
        } else {
            on_cpu.push_back(t);
            cpu_bytes += ggml_nbytes(t);
        }
        load.tensors[ggml_get_name(t)] = t;
        // `order` keeps the sequence of the context across both sides, and copy_tensors fills the
        // tensors in that sequence.
        order.push_back(t);
    }
    const size_t limit = chunk_limit();
    std::vector<ggml_backend_buffer_t> gpu_chunks, cpu_chunks;
    if (!alloc_chunks(on_gpu, gpu, limit, name, gpu_chunks)) {
        gguf_free(g);
        reset(load);
        return false;
    }
    if (!alloc_chunks(on_cpu, cpu, limit, name, cpu_chunks)) {
        // Until `adopt` has run, `load` knows nothing of these chunks and reset would not free
        // them, so they are freed by hand.
        for (ggml_backend_buffer_t b : gpu_chunks) ggml_backend_buffer_free(b);
        gguf_free(g);
        reset(load);
        return false;
    }
    // Makes the first chunk the owner of the others: release_weight_buffer on `field` frees its
    // registered siblings too. `extra` only lists them for the holder of the load and must not be
    // used to free them.
    auto adopt = [&](std::vector<ggml_backend_buffer_t> & chunks, ggml_backend_buffer_t & field) {
        if (chunks.empty()) return;
        field = chunks.front();
        std::vector<ggml_backend_buffer_t> rest(chunks.begin() + 1, chunks.end());
        register_siblings(field, rest);
        load.extra.insert(load.extra.end(), rest.begin(), rest.end());
    };
    adopt(gpu_chunks, load.buf);
    adopt(cpu_chunks, load.buf2);
    const bool ok = copy_tensors(path, g, order, name, "split mmap path", load);
    gguf_free(g);
    // copy_tensors has already reset `load` when it fails.
    if (!ok) return false;
    std::fprintf(stderr, "%s: weight residency: gpu=%zu MiB (%zu tensors), cpu=%zu MiB (%zu tensors)\n", who(name),
                 gpu_bytes >> 20, on_gpu.size(), cpu_bytes >> 20, on_cpu.size());
    return true;
}

// Asks the back end beforehand which tensors it cannot take. With none, this is the plain load;
// otherwise a split load keeps those tensors on a temporary CPU back end, and the result is folded
// so that the caller sees a single owning buffer.
bool load_weights(const char * path, ggml_backend_t backend, const char * name, WeightLoad & load,
                  WeightUsagePolicy policy) {
    std::set<std::string> keep_on_cpu;
    // The variable only has to exist to turn the check off; even an empty value or "0" does so.
    if (backend && !ggml_backend_is_cpu(backend) && !std::getenv("BRENVOX_GGUF_NO_FIT")) {
        for (auto & n : unsupported_names(path, backend)) keep_on_cpu.insert(n);
    }
    if (keep_on_cpu.empty()) return load_weights_impl(path, backend, nullptr, nullptr, name, load, policy);
    print_unbindable(std::vector<std::string>(keep_on_cpu.begin(), keep_on_cpu.end()), backend, name);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    if (!cpu) {
        reset(load);
        return false;
    }
    const bool ok = load_weights_split(path, backend, cpu, not_in_set, &keep_on_cpu, name, load, policy);
    ggml_backend_free(cpu);
    if (!ok) return false;
    // Fold: the whole load becomes owned by buf.
    if (load.buf2) {
        // Both sides hold tensors, so the CPU buffer and its own siblings all become siblings of
        // `buf`. They have to be taken out of the CPU entry first, because release_weight_buffer
        // frees siblings directly and does not look up siblings of siblings.
        if (load.buf) {
            std::vector<ggml_backend_buffer_t> more{load.buf2};
            for (ggml_backend_buffer_t b : take_siblings(load.buf2)) more.push_back(b);
            register_siblings(load.buf, more);
        } else {
            // No tensor went to the device. The siblings are registered under the buffer handle,
            // so they follow it into the other field without any change.
            load.buf = load.buf2;
        }
        load.buf2 = nullptr;
    }
    return true;
}

// Like load_weights, but with the caller's CPU back end, and `buf` and `buf2` stay apart. With one
// back end missing, or the same one given twice, everything is loaded into the one there is.
bool load_weights_fit(const char * path, ggml_backend_t gpu, ggml_backend_t cpu, const char * name, WeightLoad & load,
                      int * cpu_count, WeightUsagePolicy policy) {
    if (cpu_count) *cpu_count = 0;
    if (!gpu || !cpu || gpu == cpu) return load_weights_impl(path, gpu ? gpu : cpu, nullptr, nullptr, name, load, policy);
    const std::vector<std::string> names = unsupported_names(path, gpu);
    print_unbindable(names, gpu, name);
    // Set before the load runs, so the count is filled in even when the load then fails.
    if (cpu_count) *cpu_count = static_cast<int>(names.size());
    if (names.empty()) return load_weights_impl(path, gpu, nullptr, nullptr, name, load, policy);
    std::set<std::string> keep_on_cpu(names.begin(), names.end());
    return load_weights_split(path, gpu, cpu, not_in_set, &keep_on_cpu, name, load, policy);
}

// Finds the answer by trial: it allocates one tensor of this type and shape in the extra buffer
// type and looks at the outcome. That costs a real allocation, which is why load_weights_repack
// remembers the answers.
bool repack_buft_accepts(ggml_type type, int64_t ne0, int64_t ne1) {
    ggml_backend_buffer_type_t buft = extra_buft();
    if (ne0 <= 0 || ne1 <= 0 || !buft) return false;
    ggml_init_params ip = {2 * ggml_tensor_overhead(), nullptr, /*no_alloc =*/true};
    ggml_context * ctx = ggml_init(ip);
    if (!ctx) return false;
    ggml_tensor * t = ggml_new_tensor_2d(ctx, type, ne0, ne1);
    ggml_backend_buffer_t b = ggml_backend_alloc_ctx_tensors_from_buft(ctx, buft);
    // A buffer alone is not enough: the repacking buffer type sets `extra` on a tensor only when
    // it has a repacked layout for it.
    const bool accepted = b && t->extra != nullptr;
    if (b) ggml_backend_buffer_free(b);
    ggml_free(ctx);
    return accepted;
}

// Puts the matrix weights the extra buffer type accepts into `buf` and the remaining tensors into
// `buf2`. Without a filter, with the switch off, without such a buffer type or on a back end other
// than the CPU, it is an ordinary load_weights and the count stays 0.
bool load_weights_repack(const char * path, ggml_backend_t backend, TensorPredicate filter, void * user,
                         const char * name, WeightLoad & load, int * repacked_count) {
    if (repacked_count) *repacked_count = 0;
    if (!backend) {
        std::fprintf(stderr, "%s: load_weights_repack requires a backend\n", who(name));
        reset(load);
        return false;
    }
    // The policy points at this local pair, so it is valid only during this call and must not be
    // stored.
    std::pair<TensorPredicate, void *> adapter{filter, user};
    const WeightUsagePolicy adapted = filter ? WeightUsagePolicy{filter_usage, &adapter} : WeightUsagePolicy{};
    const char * sw = std::getenv("BRENVOX_GGUF_REPACK");
    const bool disabled = sw && (sw[0] == '0' || sw[0] == 'N' || sw[0] == 'n');
    ggml_backend_buffer_type_t buft = extra_buft();
    if (!filter || disabled || !buft || !ggml_backend_is_cpu(backend))
        return load_weights(path, backend, name, load, adapted);

    reset(load);
    gguf_context * g = open_with_tensors(path, name, &load.ctx);
    if (!g) return false;
    // Keyed by type and the two dimensions: layers repeat the same shapes, and each shape needs
    // just one trial allocation.
    std::map<std::tuple<int, int64_t, int64_t>, bool> answers;
    std::vector<ggml_tensor *> repack, plain, order;
    size_t repack_bytes = 0, plain_bytes = 0;
    for (ggml_tensor * t = ggml_get_first_tensor(load.ctx); t; t = ggml_get_next_tensor(load.ctx, t)) {
        apply_weight_usage(t, adapted);
        bool accepted = false;
        // The mark comes from apply_weight_usage just above, so a tensor is tried only if the
        // filter chose it and it is a plain two-dimensional one.
        if (ggml_n_dims(t) == 2 && (t->flags & kMatrixWeightMark)) {
            const auto key = std::make_tuple(static_cast<int>(t->type), t->ne[0], t->ne[1]);
            auto it = answers.find(key);
            if (it == answers.end()) it = answers.emplace(key, repack_buft_accepts(t->type, t->ne[0], t->ne[1])).first;
            accepted = it->second;
        }
        if (accepted) {
            repack.push_back(t);
            repack_bytes += ggml_nbytes(t);
        } else {
            plain.push_back(t);
            plain_bytes += ggml_nbytes(t);
        }
        load.tensors[ggml_get_name(t)] = t;
        order.push_back(t);
    }
    // Nothing can be repacked, so the metadata is dropped and load_weights starts afresh; unlike
    // the copying done below, it can use the file mapping in place.
    if (repack.empty()) {
        gguf_free(g);
        ggml_free(load.ctx);
        load.ctx = nullptr;
        load.tensors.clear();
        return load_weights(path, backend, name, load, adapted);
    }
    // A failure of the second allocation leaves the first buffer in `load.buf`, where reset
    // releases it.
    if (!alloc_one(repack, buft, name, load.buf) || !alloc_one(plain, ggml_backend_get_default_buffer_type(backend), name, load.buf2)) {
        gguf_free(g);
        reset(load);
        return false;
    }
    // The data has to go in through copy_tensors, since the repacking buffer type converts a
    // tensor when its bytes are set.
    const bool ok = copy_tensors(path, g, order, name, "repack path", load);
    gguf_free(g);
    if (!ok) return false;
    if (repacked_count) *repacked_count = static_cast<int>(repack.size());
    std::fprintf(stderr, "%s: extra buffer type '%s': %zu MiB (%zu tensors) repacked, %zu MiB (%zu tensors) default\n",
                 who(name), ggml_backend_buft_name(buft), repack_bytes >> 20, repack.size(), plain_bytes >> 20, plain.size());
    return true;
}

}  // namespace core_gguf
