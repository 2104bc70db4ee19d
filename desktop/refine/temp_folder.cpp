#include "refine/temp_folder.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/os_error.h"

namespace refine {

namespace fs = std::filesystem;

platform::Result<TempFolder> TempFolder::make() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return platform::fail(platform::os_error_text(ec.value()));
    std::string pattern = (base / "ossler-refine-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return platform::fail(platform::os_error_text(errno));
    return TempFolder(fs::path(pattern));
}

TempFolder::~TempFolder() {
    if (!path_) return;
    std::error_code ec;
    fs::remove_all(*path_, ec);
}

}  // namespace refine
