/*
 * Creates a uniquely named folder and deletes it at most once.
 */
#include "desk/run_folder.h"

#include <stdlib.h>

#include <system_error>

namespace desk {

RunFolder::RunFolder(const std::filesystem::path & parent) {
    std::string pattern = (parent / ".tmpXXXXXX").string();
    // `mkdtemp` writes the final name into the buffer; on failure the path stays empty.
    if (::mkdtemp(pattern.data())) path_ = pattern;
}

RunFolder::~RunFolder() { remove(); }

void RunFolder::remove() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    path_.clear();
}

}  // namespace desk
