// The capture of the model library's standard-error output: descriptor 2
// becomes a pipe whose reader turns chunk lines into progress frames on the
// protocol channel (the standard error the worker was started with) and
// drops everything else.
#pragma once

#include <memory>
#include <thread>

#include "worker/protocol.h"

namespace lexstamp {

class StderrCapture {
public:
    // Sets the capture up; false (with the protocol descriptor kept when it
    // could be made) when any step fails.
    bool begin();
    // Ends the capture once: descriptor 2 becomes /dev/null (or is closed),
    // the reader sees the end of its pipe and is joined.
    void end();
    int protocol_fd() const { return protocol_fd_; }
    LibraryLines * lines() { return lines_.get(); }
    ~StderrCapture() { end(); }

private:
    int protocol_fd_ = -1;
    int read_fd_ = -1;
    bool active_ = false;
    std::unique_ptr<LibraryLines> lines_;
    std::thread reader_;
};

}  // namespace lexstamp
