#include "vault/shell_link.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>

extern char ** environ;

namespace vault::shell {

namespace {

std::optional<fs::path> absolute_env(const char * name) {
    const char * v = std::getenv(name);
    if (v == nullptr || v[0] != '/') return std::nullopt;
    return fs::path(v);
}

}  // namespace

std::optional<fs::path> launch_vault_dir() {
    static const std::optional<fs::path> value = absolute_env("TAVELLE_OSSLER_VAULT_DIR");
    return value;
}

std::optional<fs::path> launch_data_dir() {
    static const std::optional<fs::path> value = absolute_env("TAVELLE_OSSLER_DATA_DIR");
    return value;
}

fs::path data_dir() {
    if (auto d = launch_data_dir()) return *d;
    const char * xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / "com.tavelle.ossler";
    const char * home = std::getenv("HOME");
    return fs::path(home ? home : "") / ".local/share/com.tavelle.ossler";
}

std::string text(std::string_view key) {
    static const std::map<std::string_view, std::string_view> en = {
        {"native.launch.fixed",
         "The Ossler started with this value ({variable}). To change it here, start the Ossler without that variable."},
        {"native.refine.invalidRecord", "The Ossler could not save the progress of this transcript."},
        {"native.vault.cannotRead", "The Ossler cannot read the recording."},
        {"native.vault.cannotWrite", "The Ossler cannot write the session file."},
        {"native.vault.deleteBusy", "The Ossler works on this session now. Wait until it stops, then delete it."},
        {"native.vault.diskFull", "The disk is full."},
        {"native.vault.folderMissing", "The session folder is missing."},
        {"native.vault.noLocation", "No vault location is configured, and the Documents folder is unavailable."},
        {"native.vault.noRecording", "The recording was not found."},
        {"native.vault.noSession", "The session was not found. It is possible that it was deleted."},
        {"native.vault.notAbsolute", "The vault path must be absolute."},
        {"native.vault.settingFailed", "The Ossler cannot save the session folder setting."},
        {"native.vault.trashFailed",
         "The Ossler cannot move the session files to the Trash. It did not delete the session."},
        {"native.vault.writeDenied", "The Ossler cannot write to the session folder."},
    };
    auto it = en.find(key);
    return it == en.end() ? std::string(key) : std::string(it->second);
}

std::string fill(std::string text, std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    for (const auto & [name, value] : values) {
        std::string marker(1, '{');
        marker.append(name);
        marker.push_back('}');
        for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
            text.replace(at, marker.size(), value);
        }
    }
    return text;
}

std::error_code write_atomically(const fs::path & path, std::string_view bytes) {
    static std::atomic<unsigned long> counter{0};
    const fs::path tmp = path.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return {errno, std::generic_category()};
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::error_code(err, std::generic_category());
    };
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return {err, std::generic_category()};
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return {err, std::generic_category()};
    }
    return {};
}

std::optional<int> run_and_wait(const std::vector<std::string> & argv) {
    std::vector<char *> args;
    for (const auto & a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return std::nullopt;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

}  // namespace vault::shell
