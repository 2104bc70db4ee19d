// Generation fences and deletion floors. Every vault write from the
// interface carries a generation; a write below its file's fence is
// refused, and a deletion raises a floor that later fences start from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vault {

namespace fs = std::filesystem;

struct Fence {
    std::mutex lock;
    uint64_t value = 0;  // guarded by lock
    // For a note's fence: the digest of the sidecar this process last put in
    // place, so that a sidecar another program brought since (a sync client,
    // a checkout) is told apart; none before the first commit. Guarded by lock.
    std::optional<std::string> placed;
};
using FenceRef = std::shared_ptr<Fence>;

// The fence of a path, created on first use at max(floor of the path,
// floor of its parent folder).
FenceRef fence_of(const fs::path & path);
// True without a generation; else generation >= the fence's value.
bool fence_admits(const fs::path & path, std::optional<uint64_t> generation);

// floor(path) = max(floor(path), g).
void raise_floor(const fs::path & path, uint64_t g);
// The fences that exist for paths directly inside a folder.
std::vector<FenceRef> fences_in(const fs::path & folder);

}  // namespace vault
