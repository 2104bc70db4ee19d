// A fresh folder under the system's temporary folder, removed at the end,
// and the private root of a whole test process.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace ossler_test {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ossler-test-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path & path() const { return path_; }
    std::filesystem::path operator/(const std::string & name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Makes `home` the user's home, with the data folders below its data/.
inline void use_as_home(const TempDir & home) {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
}

// A new private root for a test process below the system's temporary
// folder, named after `prefix`: HOME is its home/, XDG_DATA_HOME its
// data-home/ (so the Trash is private too) and XDG_CONFIG_HOME home/.config.
// Make it before anything asks GLib for the user's folders.
inline std::filesystem::path make_private_root(const std::string & prefix) {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    fs::path r(tmpl);
    fs::create_directories(r / "home");
    fs::create_directories(r / "data-home");
    ::setenv("HOME", (r / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (r / "data-home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (r / "home" / ".config").c_str(), 1);
    return r;
}

// A folder that the process which made it removes when it ends; a forked
// child leaves it alone.
struct OwnedFolder {
    std::filesystem::path path;
    pid_t owner = ::getpid();
    ~OwnedFolder() {
        if (::getpid() != owner) return;
        std::error_code e;
        std::filesystem::remove_all(path, e);
    }
};

}  // namespace ossler_test
