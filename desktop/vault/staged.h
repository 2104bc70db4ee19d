// A staged write: files named by stem in a fresh private folder of
// V/.tavelle/tmp (named by stem, process id, a per-process counter and a
// random part), moved into place by rename. Whatever is left of them, and
// the folder, is removed when the Staged goes away; leftovers of an earlier
// run are swept once per process and folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vault/result.h"

namespace vault {

namespace fs = std::filesystem;

class Staged {
public:
    static Result<Staged> make(const fs::path & vault, std::string_view stem);

    Staged(Staged && other) noexcept;
    Staged & operator=(Staged &&) = delete;
    Staged(const Staged &) = delete;
    ~Staged();

    // base + "." + extension.
    fs::path file(std::string_view extension) const;
    const std::string & base() const { return base_; }

private:
    Staged(std::string folder, std::string base) : folder_(std::move(folder)), base_(std::move(base)) {}
    std::string folder_;
    std::string base_;
};

fs::path staging_dir(const fs::path & vault);

}  // namespace vault
