// What a model file looks like from outside: its stamp, so that a file
// replaced or edited after the load is noticed before the next
// transcription, and a quick look at its header, so that a file that cannot
// be a speech model is named as such before anything tries to load it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/file_stamp.h"
#include "platform/result.h"

namespace engine {

using platform::FileStamp;
using platform::stamp_of;

// Why the file at `path` cannot be a speech model, in the active locale:
// not a regular file, unreadable, neither a GGUF file nor a legacy ggml
// .bin file, a GGUF file whose tensor data runs past its end, or a legacy
// file whose settings, filter bank, vocabulary or tensor records do not
// read or do not fit the file. Nothing when it looks whole. Reads the header
// and the tensor table only, never the weights; a file that passes can
// still fail to load (an unknown model family, damaged weights). The answer
// for a file is kept until the file changes. Never waits on what lies at the
// path (a FIFO, a device).
std::optional<std::string> model_file_problem(const std::filesystem::path & path);

// A model file opened to be loaded: the engine is handed a name of exactly
// this open file, so that what was checked is what loads, whatever the
// path leads to by then. Closed with this object.
class OpenedModel {
public:
    OpenedModel(int fd, FileStamp stamp) : fd_(fd), stamp_(stamp) {}
    OpenedModel(OpenedModel && other) noexcept : fd_(other.fd_), stamp_(other.stamp_) { other.fd_ = -1; }
    OpenedModel(const OpenedModel &) = delete;
    OpenedModel & operator=(const OpenedModel &) = delete;
    OpenedModel & operator=(OpenedModel &&) = delete;
    ~OpenedModel();

    // The opened file as it was opened.
    const FileStamp & stamp() const { return stamp_; }
    // The name the engine loads it by ("/proc/self/fd/<n>").
    std::string load_name() const;

private:
    int fd_;
    FileStamp stamp_;
};

// Opens the model file at `path` to be loaded, without waiting on what lies
// there: a folder, FIFO or device is refused at once (native.engine.notAFile),
// an open that fails gives native.engine.fileUnreadable. With `only_if_own`
// (a file found where others may put files, not one the user named), the
// opened file and the folders above where it lies must be this user's or
// the system's alone (platform/ownership.h); the refusal says why in English.
platform::Result<OpenedModel> open_model_file(const std::filesystem::path & path, bool only_if_own);

// What was found out about files, each answer kept with the stamp the file
// had then: an answer is given back only while the file still has that
// stamp, and a newer answer for a path replaces the older one. Safe to use
// from several threads.
template <class Answer>
class StampedAnswers {
public:
    std::optional<Answer> find(const std::filesystem::path & path, const std::optional<FileStamp> & stamp) {
        std::lock_guard<std::mutex> g(lock_);
        auto it = files_.find(path);
        if (it == files_.end() || it->second.first != stamp) return std::nullopt;
        return it->second.second;
    }

    void keep(const std::filesystem::path & path, const std::optional<FileStamp> & stamp, Answer answer) {
        std::lock_guard<std::mutex> g(lock_);
        files_.insert_or_assign(path, std::pair{stamp, std::move(answer)});
    }

private:
    std::mutex lock_;
    std::map<std::filesystem::path, std::pair<std::optional<FileStamp>, Answer>> files_;
};

}  // namespace engine
