// Opening a file that someone named (a model file, an audio file) for
// reading, so that what lies at the name can neither stall the reader nor
// change what it reads: the open never waits (a FIFO without a writer, a
// device waiting for a line), and the opened descriptor, not the name, is
// checked to be a regular file. A folder, FIFO, socket or device is refused
// at once. Symbolic links are followed.
//
// One library that the engine, the word-timing worker and the desktop
// program share. Everything here may be called from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace file_open {

struct Opened {
    int fd = -1;       // the caller's to close; -1 when refused
    int error = 0;     // errno of a failed open or fstat; 0 when it was no regular file
    struct stat st {}; // the opened entry (also when it was refused as no regular file)
    bool ok() const { return fd >= 0; }
    // Something other than a regular file lies at the name.
    bool not_regular() const { return fd < 0 && error == 0; }
};

// Opens `path` read-only and close-on-exec without waiting, refuses
// anything but a regular file, and gives the descriptor back in blocking
// mode for ordinary reads.
Opened open_regular(const char * path);

// The same as a stdio stream ("rb"); null when refused, with errno the
// open's error, or EISDIR for a folder and EINVAL for another kind of entry.
FILE * fopen_regular(const char * path);

// A name of exactly the opened file, "/proc/self/fd/<fd>", for readers that
// only take names; valid while `fd` stays open.
std::string fd_path(int fd);

// What kind of entry a refused name holds, in words: "a folder", "a FIFO",
// "a socket", "a character device", "a block device" or "no regular file".
const char * kind_of(const struct stat & st);

}  // namespace file_open
