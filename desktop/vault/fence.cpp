/*
 * Holds two tables for the whole process, fences and floors, both keyed by path as it is spelled.
 * A floor is only the starting value for a fence made later; once a fence exists, its own value
 * decides, so a deletion has to raise both. Entries are not removed, which keeps an old write
 * refused after its file is gone.
 */
#include "vault/fence.h"

#include <map>

namespace vault {

namespace {

// The registry map is always taken before the floors, never the other way.
std::mutex fence_map_lock;
std::map<fs::path, FenceRef> & fence_map() {
    static std::map<fs::path, FenceRef> m;
    return m;
}

std::mutex floors_lock;
std::map<fs::path, uint64_t> & floors() {
    static std::map<fs::path, uint64_t> m;
    return m;
}

uint64_t floor_for(const fs::path & path) {
    std::lock_guard<std::mutex> g(floors_lock);
    uint64_t v = 0;
    auto & f = floors();
    if (auto it = f.find(path); it != f.end()) v = std::max(v, it->second);
    // Looks one level up only: a floor on a folder covers the files directly in it, not those in
    // its subfolders.
    if (auto it = f.find(path.parent_path()); it != f.end()) v = std::max(v, it->second);
    return v;
}

}  // namespace

FenceRef fence_of(const fs::path & path) {
    std::lock_guard<std::mutex> g(fence_map_lock);
    auto & m = fence_map();
    if (auto it = m.find(path); it != m.end()) return it->second;
    auto fence = std::make_shared<Fence>();
    fence->value = floor_for(path);
    m.emplace(path, fence);
    return fence;
}

bool fence_admits(const fs::path & path, std::optional<uint64_t> generation) {
    if (!generation) return true;
    FenceRef f = fence_of(path);
    // The lock is released on return, so the answer holds for that moment only.
    std::lock_guard<std::mutex> g(f->lock);
    return *generation >= f->value;
}

void raise_floor(const fs::path & path, uint64_t g) {
    std::lock_guard<std::mutex> l(floors_lock);
    uint64_t & v = floors()[path];
    v = std::max(v, g);
}

std::vector<FenceRef> fences_in(const fs::path & folder) {
    std::vector<FenceRef> out;
    std::lock_guard<std::mutex> g(fence_map_lock);
    for (const auto & [path, fence] : fence_map()) {
        if (path.parent_path() == folder) out.push_back(fence);
    }
    return out;
}

}  // namespace vault
