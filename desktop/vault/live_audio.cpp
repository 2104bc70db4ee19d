#include "vault/live_audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/atomic_file.h"
#include "platform/base64.h"
#include "platform/file_stamp.h"
#include "platform/owned_fd.h"
#include "platform/wav_header.h"
#include "vault/changes.h"
#include "vault/commit.h"
#include "vault/fence.h"
#include "vault/files.h"
#include "vault/folder.h"
#include "vault/ids.h"
#include "vault/recordings.h"
#include "vault/staged.h"

namespace vault {

namespace {

constexpr std::size_t kHeader = 44;
constexpr uint32_t kRate = 16000;
// The RIFF size field holds 36 + data bytes in 32 bits.
constexpr uint64_t kMaxData = 0xFFFFFFFFull - 36;

testing::AppendHook g_hook = nullptr;
void step(testing::AppendStep s) {
    if (g_hook) g_hook(s);
}

std::error_code os_error(int e) { return {e, std::generic_category()}; }

uint32_t le(const std::string & b, std::size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

struct Head {
    uint32_t channels = 1;
    uint64_t data = 0;  // committed data bytes: the header's size, at most what the file holds
};

// The growing file's header, when it is the canonical header of 16 kHz
// 16-bit PCM; the data size is cut to whole frames the file holds.
std::optional<Head> read_head(int fd) {
    std::string h(kHeader, '\0');
    if (::pread(fd, h.data(), kHeader, 0) != static_cast<ssize_t>(kHeader)) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    const uint32_t ch = le(h, 22, 2);
    // Everything between the two sizes (the format chunk, the data chunk's
    // name) as the program writes it for that many channels.
    const bool canonical = h.compare(0, 4, "RIFF") == 0 && (ch == 1 || ch == 2) &&
                           h.compare(8, 32, platform::wav_header(ch, 0), 8, 32) == 0;
    if (!canonical) return std::nullopt;
    const uint64_t on_disk = static_cast<uint64_t>(st.st_size) - kHeader;
    const uint64_t data = std::min<uint64_t>(le(h, 40, 4), on_disk);
    return Head{ch, data - data % (2 * ch)};
}

std::error_code pwrite_all(int fd, std::string_view bytes, uint64_t at) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        at += static_cast<uint64_t>(n);
    }
    return {};
}

struct Paths {
    fs::path vault, folder, key, wav, m4a;
};

Result<Paths> paths_of(std::string_view id, std::string_view section, std::optional<uint64_t> generation) {
    auto vault = vault_dir();
    if (!vault) return fail(vault.error());
    if (!safe(id) || !safe(section)) return fail(kInvalidIds);
    const fs::path A = audio_dir(*vault, file_id(*vault, id, generation));
    const std::string s(section);
    return Paths{*vault, A, A / s, A / (s + ".wav"), A / (s + ".m4a")};
}

// The file opened for `flags` when it lies in the vault and is a regular
// file (a FIFO put in its place never holds the request); -1 and the error
// otherwise (no_such_file_or_directory when it leads out of the vault).
int open_within(const Paths & p, const fs::path & file, int flags, std::error_code & error) {
    if (!files::Within(p.vault).holds(file)) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        return -1;
    }
    return files::open_regular(file, flags | O_NOFOLLOW, error);
}

std::optional<std::string> stored_format(const Paths & p) {
    if (files::is_file(p.m4a)) return std::string("m4a");
    if (files::is_file(p.wav)) return std::string("wav");
    return std::nullopt;
}

// A section continued after its recording was stored grows a new WAV from
// its start beside the older converted recording, which every reader
// prefers while it is there. That one goes once the WAV holds at least as
// many sample frames as it decodes to (the coder's padding included, so
// none of its tail is dropped): from then on readers find the WAV, and a
// page that went away is followed by one that puts the WAV back and grows
// it on. Its length costs a decode, so it is read once for the file as it
// is (device, inode, size, time of change), outside the section's fence
// lock; a file that cannot be read as audio is left in place.
using Identity = platform::FileStamp;

// The converted recording beside the growing one: a regular file in the vault.
std::optional<Identity> older_recording(const Paths & p) {
    struct stat st {};
    if (::lstat(p.m4a.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (!files::Within(p.vault).holds(p.m4a)) return std::nullopt;
    return platform::stamp_from(st);
}

struct Older {
    Identity id;
    enum class State { Probing, Counted, Unreadable } state = State::Probing;
    uint64_t frames = 0;  // Counted: its length as the decoder reads it back
};
std::mutex g_older_lock;
std::map<fs::path, Older> g_older;  // by the section's fence key; guarded by g_older_lock

// A decode of a long recording takes seconds; one that takes longer than
// this leaves the file in place.
constexpr auto kProbeLimit = std::chrono::minutes(2);

// Removes the converted recording once the growing one holds all of it.
void drop_older(const Paths & p) {
    // The growing file's place is on the disk before the older one goes.
    if (auto e = files::flush_folder(p.folder)) {
        log_failure("write", p.folder, e.message());
        return;
    }
    if (::unlink(p.m4a.c_str()) != 0) {
        log_failure("remove", p.m4a, std::strerror(errno));
        return;
    }
    platform::sync_folder(p.folder);
    note_change();
}

// Under the section's fence lock, with the growing file `frames` long: the
// older recording goes when its length is known and the file holds as
// much. Answers the older recording to read the length of, when it has
// none yet and `may_probe` (it is then marked as being read).
std::optional<Identity> settle_older(const Paths & p, uint64_t frames, bool may_probe) {
    const std::optional<Identity> id = older_recording(p);
    bool drop = false;
    {
        std::lock_guard<std::mutex> hold(g_older_lock);
        const auto it = g_older.find(p.key);
        if (!id) {
            if (it != g_older.end()) g_older.erase(it);
            return std::nullopt;
        }
        if (it == g_older.end() || it->second.id != *id) {
            if (!may_probe) {
                if (it != g_older.end()) g_older.erase(it);
                return std::nullopt;
            }
            g_older[p.key] = Older{*id, Older::State::Probing, 0};
            return id;
        }
        drop = it->second.state == Older::State::Counted && frames >= it->second.frames;
    }
    if (drop) drop_older(p);
    return std::nullopt;
}

// Reads the older recording's length (without the fence lock), then
// compares it with the growing file as it stands.
void probe_older(const Paths & p, const Identity & id) {
    std::error_code opened;
    const platform::OwnedFd fd(open_within(p, p.m4a, O_RDONLY, opened));
    struct stat st {};
    const bool same = fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && platform::stamp_from(st) == id;
    Result<uint64_t> decoded = same ? decoded_frames(fd.get(), kProbeLimit) : Result<uint64_t>(fail("replaced"));
    {
        std::lock_guard<std::mutex> hold(g_older_lock);
        const auto it = g_older.find(p.key);
        if (it == g_older.end() || it->second.id != id || it->second.state != Older::State::Probing) return;
        if (!same) {
            // Replaced or gone meanwhile: the next append looks again.
            g_older.erase(it);
            return;
        }
        if (!decoded) {
            it->second.state = Older::State::Unreadable;
            log_failure("read", p.m4a, decoded.error());
            return;
        }
        it->second.state = Older::State::Counted;
        it->second.frames = *decoded;
    }
    FenceRef fence = fence_of(p.key);
    std::lock_guard<std::mutex> hold(fence->lock);
    const platform::OwnedFd wav(open_within(p, p.wav, O_RDONLY, opened));
    if (wav.get() < 0) return;
    const std::optional<Head> head = read_head(wav.get());
    if (head) settle_older(p, head->data / (2 * head->channels), false);
}

// A new growing file with the samples, placed by rename.
Result<std::optional<LiveAudio>> start_file(const Paths & p, std::string_view id, std::string_view section,
                                            std::string_view pcm, uint32_t channels,
                                            std::optional<uint64_t> generation, std::optional<Identity> & to_probe) {
    if (!fence_admits(p.key, generation)) return std::optional<LiveAudio>();
    auto staged = Staged::make(p.vault, std::string(id) + "." + std::string(section));
    if (!staged) return fail(staged.error());
    const fs::path file = staged->file("wav");
    if (auto e = files::write_synced(file, platform::wav_header(channels, pcm.size()) + std::string(pcm)))
        return write_failed("stage", file, e);
    FenceRef fence = fence_of(p.key);
    std::lock_guard<std::mutex> hold(fence->lock);
    if (generation && *generation < fence->value) return std::optional<LiveAudio>();
    if (auto e = files::make_folders(p.folder)) return write_failed("make", p.folder, e);
    if (!files::Within(p.vault).holds(p.folder)) return write_failed("make", p.folder, files::leads_out());
    if (auto e = files::rename(file, p.wav)) return write_failed("place", p.wav, e);
    platform::sync_folder(p.folder);
    if (generation) fence->value = *generation;
    note_change();
    const uint64_t frames = pcm.size() / (2 * channels);
    to_probe = settle_older(p, frames, true);
    return std::optional<LiveAudio>(LiveAudio{frames, std::string("wav"), {}});
}

Result<std::optional<LiveAudio>> grow(const Paths & p, std::string_view id, std::string_view section,
                                      std::string_view pcm, uint32_t channels, uint64_t offset,
                                      std::optional<uint64_t> generation, std::optional<Identity> & to_probe) {
    if (offset == 0 && !pcm.empty()) return start_file(p, id, section, pcm, channels, generation, to_probe);

    FenceRef fence = fence_of(p.key);
    std::lock_guard<std::mutex> hold(fence->lock);
    if (generation && *generation < fence->value) return std::optional<LiveAudio>();
    step(testing::AppendStep::FenceLocked);
    std::error_code opened;
    const platform::OwnedFd fd(open_within(p, p.wav, O_RDWR, opened));
    if (fd.get() < 0) {
        if (opened != std::errc::no_such_file_or_directory) return write_failed("write", p.wav, opened);
        return std::optional<LiveAudio>(LiveAudio{0, stored_format(p), {}});
    }
    const std::optional<Head> head = read_head(fd.get());
    // Another file, other channels or another length: nothing is written,
    // the answer says where the file stands.
    if (!head) return std::optional<LiveAudio>(LiveAudio{0, stored_format(p), {}});
    const uint64_t frames = head->data / (2 * head->channels);
    if (head->channels != channels || frames != offset || pcm.empty())
        return std::optional<LiveAudio>(LiveAudio{frames, stored_format(p), {}});
    const uint64_t data = head->data + pcm.size();
    if (data > kMaxData) return fail("The recording is too long to grow further.");

    // A failed append (a full disk) puts the file back as it was: the
    // committed header, and no samples past its data to take up the room.
    bool header_touched = false;
    const auto undone = [&](std::error_code e) {
        if (header_touched) (void)pwrite_all(fd.get(), platform::wav_header(channels, head->data), 0);
        if (::ftruncate(fd.get(), static_cast<off_t>(kHeader + head->data)) == 0) (void)::fdatasync(fd.get());
        return write_failed("write", p.wav, e);
    };
    if (::ftruncate(fd.get(), static_cast<off_t>(kHeader + head->data)) != 0)
        return write_failed("write", p.wav, os_error(errno));
    step(testing::AppendStep::TailCut);
    if (auto e = pwrite_all(fd.get(), pcm, kHeader + head->data)) return undone(e);
    step(testing::AppendStep::SamplesWritten);
    if (::fdatasync(fd.get()) != 0) return undone(os_error(errno));
    step(testing::AppendStep::SamplesSynced);
    header_touched = true;
    if (auto e = pwrite_all(fd.get(), platform::wav_header(channels, data), 0)) return undone(e);
    step(testing::AppendStep::HeaderWritten);
    if (::fdatasync(fd.get()) != 0) return undone(os_error(errno));
    step(testing::AppendStep::HeaderSynced);
    if (generation) fence->value = *generation;
    note_change();
    to_probe = settle_older(p, data / (2 * channels), true);
    return std::optional<LiveAudio>(LiveAudio{data / (2 * channels), std::string("wav"), {}});
}

}  // namespace

namespace testing {
void set_append_hook(AppendHook hook) { g_hook = hook; }
}  // namespace testing

Result<std::optional<LiveAudio>> append_audio(std::string_view id, std::string_view section, std::string_view pcm,
                                              uint32_t channels, uint64_t offset, std::optional<uint64_t> generation) {
    auto p = paths_of(id, section, generation);
    if (!p) return fail(p.error());
    if (channels != 1 && channels != 2) return fail("The channel count must be 1 or 2.");
    if (pcm.size() % (2 * channels) != 0) return fail("The samples do not fill whole frames.");
    std::optional<Identity> to_probe;
    auto grown = grow(*p, id, section, pcm, channels, offset, generation, to_probe);
    if (to_probe) probe_older(*p, *to_probe);
    return grown;
}

Result<std::optional<LiveAudio>> finish_audio(std::string_view id, std::string_view section,
                                              std::optional<uint64_t> generation) {
    auto p = paths_of(id, section, generation);
    if (!p) return fail(p.error());
    FenceRef fence = fence_of(p->key);
    std::lock_guard<std::mutex> hold(fence->lock);
    if (generation && *generation < fence->value) return std::optional<LiveAudio>();
    std::error_code opened;
    const platform::OwnedFd fd(open_within(*p, p->wav, O_RDWR, opened));
    if (fd.get() < 0) {
        if (opened == files::not_a_file()) {
            log_failure("read", p->wav, opened.message());
            return catalogue("native.vault.cannotRead");
        }
        return std::optional<LiveAudio>(LiveAudio{0, stored_format(*p), {}});
    }
    const std::optional<Head> head = read_head(fd.get());
    // A file of another shape is no growing recording: its length cannot be
    // told, so no copy could be proven whole, and it stays as it is.
    if (!head) return std::optional<LiveAudio>(LiveAudio{0, stored_format(*p), {}});
    const uint64_t frames = head->data / (2 * head->channels);
    // Samples an interrupted append left past the data are not part of it.
    if (::ftruncate(fd.get(), static_cast<off_t>(kHeader + head->data)) != 0)
        return write_failed("write", p->wav, os_error(errno));

    {
        // The converted recording is replaced or removed below.
        std::lock_guard<std::mutex> forget(g_older_lock);
        g_older.erase(p->key);
    }
    std::optional<std::string> why;
    auto staged = Staged::make(p->vault, std::string(id) + "." + std::string(section));
    if (!staged) {
        why = "it could not be staged: " + staged.error();
    } else {
        const fs::path m4a = staged->file("m4a");
        why = convert_to_aac(fd.get(), m4a, WavShape{head->channels, kRate, frames});
        if (!why) {
            if (auto e = files::rename(m4a, p->m4a)) {
                log_failure("place", p->m4a, e.message());
                why = "it could not be placed: " + e.message();
            } else if (auto f = files::flush_folder(p->folder)) {
                // Not known to last: the WAV stays the recording.
                ::unlink(p->m4a.c_str());
                why = "its place could not be written to the disk: " + f.message();
            }
        }
    }
    if (!why) {
        ::unlink(p->wav.c_str());
        platform::sync_folder(p->folder);
    } else {
        // The WAV is the section's one recording now: an older converted
        // recording would hide it from every reader.
        if (::unlink(p->m4a.c_str()) == 0) platform::sync_folder(p->folder);
        std::string line = "[vault] keep the recording of " + files::display(p->wav) + " as WAV: " + *why + "\n";
        std::fputs(line.c_str(), stderr);
    }
    if (generation) fence->value = *generation;
    note_change();
    return std::optional<LiveAudio>(
        LiveAudio{frames, stored_format(*p), why ? std::optional<std::string>(kept_as_wav(*why)) : std::nullopt});
}

Result<std::optional<LiveAudio>> vault_append_audio(std::string_view id, std::string_view section,
                                                    std::string_view pcm_b64, uint32_t channels, uint64_t offset,
                                                    bool finish, std::optional<uint64_t> generation) {
    if (finish) return finish_audio(id, section, generation);
    auto pcm = platform::base64_decode(pcm_b64);
    if (!pcm) {
        std::fputs("[vault] decode the samples of a growing recording: not valid standard base64\n", stderr);
        return catalogue("native.vault.cannotWrite");
    }
    return append_audio(id, section, *pcm, channels, offset, generation);
}

}  // namespace vault
