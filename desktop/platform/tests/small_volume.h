// A small volume of its own for tests of a disk that fills up: a tmpfs
// mounted on an empty folder (only root may mount; CI runs the tests as
// root), with a filler file that takes all of its room but so many bytes.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace ossler_test {

class SmallVolume {
public:
    // Mounts a volume of `bytes` on `dir`, an empty folder, with `more`
    // tmpfs options if any ("nr_inodes=16"); problem() tells why when that
    // did not work.
    SmallVolume(uint64_t bytes, std::filesystem::path dir, const std::string & more = {}) : dir_(std::move(dir)) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755" + (more.empty() ? "" : "," + more);
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            problem_ = std::string("cannot mount a tmpfs volume: ") + std::strerror(errno);
    }
    ~SmallVolume() {
        if (problem_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallVolume(const SmallVolume &) = delete;
    SmallVolume & operator=(const SmallVolume &) = delete;

    const std::string & problem() const { return problem_; }
    const std::filesystem::path & dir() const { return dir_; }

    // Fills the volume so that only `left` bytes stay free.
    void leave(uint64_t left) {
        unfill();
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        static const std::string zeros(65536, '\0');
        uint64_t written = 0;
        for (;;) {
            const ssize_t n = ::write(fd, zeros.data(), zeros.size());
            if (n <= 0) break;
            written += static_cast<uint64_t>(n);
        }
        // Whole pages: the volume counts its room in them.
        const uint64_t give_back = (left + 4095) / 4096 * 4096;
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(written > give_back ? written - give_back : 0)), 0);
        ::close(fd);
    }
    // Gives all of the room back.
    void unfill() { ::unlink(filler().c_str()); }
    // The name of the filler file in the volume's top folder.
    static const char * filler_name() { return "filler"; }

private:
    std::filesystem::path filler() const { return dir_ / filler_name(); }
    std::filesystem::path dir_;
    std::string problem_;
};

}  // namespace ossler_test
