/*
 * Multiplies blocks of activation rows by packed weight panels with oneDNN matmul primitives,
 * which are kept in one process-wide table keyed by reduction width and kind. prepare_width fills
 * an entry once, pack_panel reorders plain columns into that entry's layout, and run_tile executes
 * the primitive for the block's row class on such a panel. A width must therefore be prepared
 * before it is packed or run. The table is shared under a mutex, while streams, scratch buffers
 * and bound memory handles belong to each thread.
 */
#include "products/tile_product.h"

#include <omp.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "products/packed_weight.h"

namespace transcribe::products {

namespace {

using dt = dnnl::memory::data_type;
using tag = dnnl::memory::format_tag;

// Multiples of 16 up to a whole block: a tail pads to at most 15 rows more.
constexpr std::array<int64_t, 16> kClasses = {16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240, 256};
static_assert(kClasses.back() == kRowBlock);

// Everything a product of reduction width k runs with.
struct Width {
    dnnl::memory::desc plain;   // one panel's columns as given to pack_panel
    dnnl::memory::desc packed;  // one panel's weight layout
    dnnl::reorder pack;         // plain -> packed, made once: making it per panel dominated loading
    dnnl::memory::desc pack_scratch;
    // Entry i here and in the arrays below serves kClasses[i] rows. All entries take the same
    // packed layout, so a panel packed once works for every row class.
    std::array<dnnl::matmul, kClasses.size()> prims;
    std::array<dnnl::memory::desc, kClasses.size()> src, dst, scratch;
};

dnnl::engine & cpu_engine() {
    static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

// Guards the table, not the entries: an entry is complete before it is inserted, and the
// unique_ptr keeps its address fixed while the map grows, so find_width can return a pointer that
// is used after the lock is released.
std::mutex g_mutex;
std::map<std::pair<int64_t, Kind>, std::unique_ptr<Width>> g_widths;

struct Types {
    dt src, wei, dst;
};

Types types_of(Kind kind) {
    switch (kind) {
        case Kind::int8: return {dt::u8, dt::s8, dt::s32};
        case Kind::bf16: return {dt::bf16, dt::bf16, dt::f32};
        case Kind::f32: break;
    }
    return {dt::f32, dt::f32, dt::f32};
}

// Picks the smallest class that holds the rows: 17 rows give index 1, the 32-row class. Anything
// above 256 also lands on the last class, so longer inputs must be cut into blocks first.
size_t class_index(int64_t rows) {
    for (size_t i = 0; i < kClasses.size(); ++i)
        if (rows <= kClasses[i]) return i;
    return kClasses.size() - 1;
}

const Width * find_width(int64_t k, Kind kind) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_widths.find({k, kind});
    return it == g_widths.end() ? nullptr : it->second.get();
}

}  // namespace

// The OpenMP thread count is a setting of the calling thread, so each worker has to make the call
// itself; the flag limits it to once per thread.
void single_threaded_here() {
    thread_local bool done = false;
    if (!done) {
        omp_set_num_threads(1);
        done = true;
    }
}

size_t value_bytes(Kind kind) { return kind == Kind::int8 ? 1 : kind == Kind::bf16 ? 2 : 4; }

int64_t row_class(int64_t rows) { return kClasses[class_index(rows)]; }

// For 300 rows: one whole block of 256, then a tail of 44 that rounds up to 48, giving 304. An
// exact multiple of 256 must skip row_class, which would add 16 rows for an empty tail.
int64_t padded_rows(int64_t rows) {
    const int64_t whole = rows / kRowBlock * kRowBlock;
    const int64_t tail = rows - whole;
    return whole + (tail > 0 ? row_class(tail) : 0);
}

bool prepare_width(int64_t k, Kind kind, size_t & panel_bytes, std::string & error) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_widths.find({k, kind});
    if (it != g_widths.end()) {
        panel_bytes = it->second->packed.get_size();
        return true;
    }
    single_threaded_here();
    const Types t = types_of(kind);
    try {
        auto w = std::make_unique<Width>();
        dnnl::primitive_attr attr;
        // The caller supplies the working memory, so several threads can execute one shared
        // primitive at the same time, each with its own buffer.
        attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
        // The largest class picks the weight layout; the others must take it.
        for (size_t i = kClasses.size(); i-- > 0;) {
            const int64_t rows = kClasses[i];
            w->src[i] = dnnl::memory::desc({rows, k}, t.src, tag::ab);
            w->dst[i] = dnnl::memory::desc({rows, kPanel}, t.dst, tag::ab);
            const dnnl::memory::desc wd =
                i + 1 == kClasses.size() ? dnnl::memory::desc({k, kPanel}, t.wei, tag::any) : w->packed;
            dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(w->src[i], wd, w->dst[i]), attr, cpu_engine());
            if (i + 1 == kClasses.size()) w->packed = pd.weights_desc();
            w->scratch[i] = pd.scratchpad_desc();
            w->prims[i] = dnnl::matmul(pd);
        }
        w->plain = dnnl::memory::desc({k, kPanel}, t.wei, tag::ba);
        const dnnl::reorder::primitive_desc rpd(cpu_engine(), w->plain, cpu_engine(), w->packed, attr);
        w->pack_scratch = rpd.scratchpad_desc();
        w->pack = dnnl::reorder(rpd);
        panel_bytes = w->packed.get_size();
        // Reached only once all classes and the reorder exist. A oneDNN error before this drops
        // the half-built entry, so a later call for the same width tries again.
        g_widths.emplace(std::make_pair(k, kind), std::move(w));
        return true;
    } catch (const dnnl::error & e) {
        error = e.what();
        return false;
    }
}

bool pack_panel(const void * plain, int64_t k, Kind kind, void * packed, std::string & error) {
    const Width * w = find_width(k, kind);
    if (!w) {
        error = "no product prepared for this width";
        return false;
    }
    single_threaded_here();
    try {
        thread_local std::unique_ptr<dnnl::stream> stream;
        if (!stream) stream = std::make_unique<dnnl::stream>(cpu_engine());
        dnnl::memory from(w->plain, cpu_engine(), const_cast<void *>(plain));
        dnnl::memory to(w->packed, cpu_engine(), packed);
        thread_local std::vector<uint8_t> scratch;
        if (scratch.size() < w->pack_scratch.get_size()) scratch.resize(w->pack_scratch.get_size());
        dnnl::memory pad(w->pack_scratch, cpu_engine(), scratch.data());
        w->pack.execute(*stream, {{DNNL_ARG_FROM, from}, {DNNL_ARG_TO, to}, {DNNL_ARG_SCRATCHPAD, pad}});
        stream->wait();
        return true;
    } catch (const dnnl::error & e) {
        error = e.what();
        return false;
    }
}

void run_tile(const void * a, int64_t rows, int64_t k, Kind kind, const void * panel, void * out) {
    // Widths are only ever added, so the pointer stays valid.
    thread_local int64_t last_k = -1;
    thread_local Kind last_kind = Kind::int8;
    thread_local const Width * last = nullptr;
    if (k != last_k || kind != last_kind) {
        // The result is used below without a check, so prepare_width must have succeeded for this
        // k and kind before a thread runs a tile of it. Consecutive tiles of the same width skip
        // the lock.
        last = find_width(k, kind);
        last_k = k;
        last_kind = kind;
    }
    single_threaded_here();
    const size_t c = class_index(rows);
    // The memory handles and argument list of each primitive, made once per
    // thread: only their data pointers change from tile to tile (making them
    // per tile cost about a tenth of a product).
    struct Bound {
        dnnl::memory src, wei, dst, pad;
        std::unordered_map<int, dnnl::memory> args;
    };
    thread_local std::map<std::pair<const Width *, size_t>, Bound> bound;
    thread_local std::vector<uint8_t> scratch;
    thread_local std::unique_ptr<dnnl::stream> stream;
    if (!stream) stream = std::make_unique<dnnl::stream>(cpu_engine());
    auto it = bound.find({last, c});
    if (it == bound.end()) {
        dnnl::engine & eng = cpu_engine();
        Bound b;
        b.src = dnnl::memory(last->src[c], eng, DNNL_MEMORY_NONE);
        b.wei = dnnl::memory(last->packed, eng, DNNL_MEMORY_NONE);
        b.dst = dnnl::memory(last->dst[c], eng, DNNL_MEMORY_NONE);
        b.pad = dnnl::memory(last->scratch[c], eng, DNNL_MEMORY_NONE);
        b.args = {{DNNL_ARG_SRC, b.src}, {DNNL_ARG_WEIGHTS, b.wei}, {DNNL_ARG_DST, b.dst}, {DNNL_ARG_SCRATCHPAD, b.pad}};
        it = bound.emplace(std::make_pair(last, c), std::move(b)).first;
    }
    // The buffer only grows and serves all the primitives this thread runs. Growing can move it,
    // so its address is bound again on each call.
    if (scratch.size() < last->scratch[c].get_size()) scratch.resize(last->scratch[c].get_size());
    Bound & b = it->second;
    // Copies of a dnnl::memory refer to one underlying object, so setting the pointer here also
    // reaches the copies held in args.
    b.src.set_data_handle(const_cast<void *>(a));
    b.wei.set_data_handle(const_cast<void *>(panel));
    b.dst.set_data_handle(out);
    b.pad.set_data_handle(scratch.data());
    last->prims[c].execute(*stream, b.args);
}

}  // namespace transcribe::products
