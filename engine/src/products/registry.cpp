/*
 * Keeps a process-wide table from the address of a weight's original bytes to its packed forms. A
 * PackedSet owns the forms through items_ and the table only borrows them, so entries leave the
 * table before their form is freed. Lookups take g_mutex shared, changes take it exclusively. A
 * pointer returned by find() outlasts the lock, so the owning set must live as long as a graph
 * uses it.
 */
#include "products/registry.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/switches.h"
#include "products/int8_range.h"

namespace transcribe::products {

namespace {

// One entry per packed form: the same bytes may be packed in more than one
// shape.
std::shared_mutex g_mutex;
std::unordered_multimap<const void *, const PackedWeight *> g_by_data;

}  // namespace

bool enabled() { return !switches::no_int8.on(); }

bool bf16_enabled() { return !switches::no_bf16.on(); }

Kind f16_kind() {
    return bf16_native() && !switches::f16_as_f32.on() ? Kind::bf16 : Kind::f32;
}

PackedSet::~PackedSet() {
    std::unique_lock<std::shared_mutex> lock(g_mutex);
    for (const Item & it : items_) {
        auto [first, last] = g_by_data.equal_range(it.data);
        // Matches on the packed pointer, as another set may hold a form of the same bytes. An
        // entry that adopt() has already replaced is just not found.
        for (auto found = first; found != last; ++found) {
            if (found->second == it.packed.get()) {
                g_by_data.erase(found);
                break;
            }
        }
    }
}

bool PackedSet::add(const ggml_tensor * w, int64_t k, int64_t n, std::string & error, Kind kind) {
    std::unique_ptr<PackedWeight> p = pack_weight(w, k, n, kind, error);
    if (!p) return false;
    adopt(w, std::move(p));
    return true;
}

void PackedSet::adopt(const ggml_tensor * w, std::unique_ptr<PackedWeight> packed) {
    {
        std::unique_lock<std::shared_mutex> lock(g_mutex);
        // A form of the same shape packed before gives way to this one.
        auto [first, last] = g_by_data.equal_range(w->data);
        for (auto found = first; found != last; ++found) {
            if (found->second->k == packed->k && found->second->n == packed->n) {
                // Only the table entry goes: the replaced form stays in its owner's items_, so
                // pointers handed out earlier remain good.
                g_by_data.erase(found);
                break;
            }
        }
        g_by_data.emplace(w->data, packed.get());
    }
    items_.push_back({w->data, ggml_nbytes(w), std::move(packed)});
}

void release_pages(const void * data, size_t bytes) {
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<uintptr_t>(data);
    // Rounds the start up and the end down, so bytes of neighbouring data are never dropped. With
    // 4096-byte pages, 10000 bytes at address 5000 give first = 8192 and last = 12288: one page.
    const uintptr_t first = (begin + page - 1) / page * page;
    const uintptr_t last = (begin + bytes) / page * page;
    if (last > first) ::madvise(reinterpret_cast<void *>(first), last - first, MADV_DONTNEED);
}

size_t PackedSet::packed_bytes() const {
    size_t total = 0;
    for (const Item & it : items_) total += it.packed->panel_bytes * static_cast<size_t>(it.packed->panel_count());
    return total;
}

bool is_packed(const ggml_tensor * w) {
    if (!w || !w->data) return false;
    std::shared_lock<std::shared_mutex> lock(g_mutex);
    return g_by_data.count(w->data) != 0;
}

bool custom_fun_is(const ggml_tensor * t, ggml_custom_op_t fun) {
    // ggml keeps the operation's function in the first word of the node's
    // parameters.
    if (!t || t->op != GGML_OP_CUSTOM) return false;
    ggml_custom_op_t f = nullptr;
    std::memcpy(&f, t->op_params, sizeof f);
    return f == fun;
}

const PackedWeight * find(const ggml_tensor * w) {
    if (!w || !w->data) return nullptr;
    std::shared_lock<std::shared_mutex> lock(g_mutex);
    if (g_by_data.empty()) return nullptr;
    if (!ggml_is_contiguous(w)) return nullptr;
    auto [first, last] = g_by_data.equal_range(w->data);
    for (auto it = first; it != last; ++it) {
        const PackedWeight * p = it->second;
        // The element count rejects partial views: for k = 512, n = 100, a view of the first 50
        // rows has 25600 values, not 51200.
        if (w->ne[0] == p->k && ggml_nelements(w) == p->k * p->n) return p;
    }
    return nullptr;
}

}  // namespace transcribe::products
