#include "vault/staged.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "vault/files.h"
#include "vault/folder.h"

namespace vault {

namespace {

std::atomic<uint64_t> next_staged{0};
std::mutex swept_lock;
std::set<fs::path> & swept() {
    static std::set<fs::path> s;
    return s;
}

}  // namespace

fs::path staging_dir(const fs::path & vault) { return hidden_dir(vault) / "tmp"; }

Result<Staged> Staged::make(const fs::path & vault, std::string_view stem) {
    const fs::path dir = staging_dir(vault);
    {
        std::lock_guard<std::mutex> g(swept_lock);
        if (swept().insert(dir).second) {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    }
    if (auto e = files::make_folders(dir)) return write_failed("make", dir, e);
    if (!files::Within(vault).holds(dir)) return write_failed("make", dir, files::leads_out());
    // The files go into a folder of their own with a name no one can guess
    // and that only this user may enter: in a vault that others may write
    // (a synced or shared folder), a link left at a predictable name would
    // have the note, or ffmpeg's output, written through it.
    const uint64_t n = next_staged.fetch_add(1);
    std::string pattern =
        (dir / (std::string(stem) + "." + std::to_string(::getpid()) + "." + std::to_string(n) + ".XXXXXX")).native();
    if (::mkdtemp(pattern.data()) == nullptr) return write_failed("make", dir, std::error_code(errno, std::generic_category()));
    return Staged(pattern, (fs::path(pattern) / std::string(stem)).native());
}

Staged::Staged(Staged && other) noexcept : folder_(std::move(other.folder_)), base_(std::move(other.base_)) {
    other.folder_.clear();
    other.base_.clear();
}

Staged::~Staged() {
    if (base_.empty()) return;
    for (const char * ext : {"wav", "m4a", "md", "json"}) {
        ::unlink(file(ext).c_str());
    }
    ::rmdir(folder_.c_str());
}

fs::path Staged::file(std::string_view extension) const { return fs::path(base_ + "." + std::string(extension)); }

}  // namespace vault
