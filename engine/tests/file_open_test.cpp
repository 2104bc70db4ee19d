// Opening a named model file: what lies at the name is refused at once
// unless it is a regular file, links followed, and the model loader takes no
// other road to the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine_test_support.h"
#include "file_open.h"
#include "transcribe.h"

namespace {

namespace fs = std::filesystem;
using engine_test::TempDir;

// A scratch folder with one entry of every kind a name can hold.
class NamedEntries : public ::testing::Test {
protected:
    void SetUp() override {
        engine_test::write_bytes(dir.file("file.gguf"), "GGUF and more");
        ASSERT_EQ(::mkfifo(dir.file("fifo.gguf").c_str(), 0600), 0);
        fs::create_directory(dir.file("folder.gguf"));
        fs::create_symlink(dir.file("file.gguf"), dir.file("to-file.gguf"));
        fs::create_symlink(dir.file("fifo.gguf"), dir.file("to-fifo.gguf"));
        fs::create_symlink(dir.file("gone.gguf"), dir.file("dangling.gguf"));
    }
    TempDir dir;
};

TEST_F(NamedEntries, OnlyRegularFilesOpenAndNothingWaits) {
    struct Case {
        std::string name;
        bool opens;
        int error;         // errno of a failed open; 0 when the entry is no regular file
        const char * kind; // what a refused entry is called
    } cases[] = {
        {dir.file("file.gguf"), true, 0, nullptr},
        {dir.file("to-file.gguf"), true, 0, nullptr},  // links are followed
        {dir.file("fifo.gguf"), false, 0, "a FIFO"},    // no writer: an open that waited would hang here
        {dir.file("to-fifo.gguf"), false, 0, "a FIFO"},
        {dir.file("folder.gguf"), false, 0, "a folder"},
        {"/dev/null", false, 0, "a character device"},
        {dir.file("missing.gguf"), false, ENOENT, nullptr},
        {dir.file("dangling.gguf"), false, ENOENT, nullptr},
        {dir.file("file.gguf/inside"), false, ENOTDIR, nullptr},
    };
    for (const auto & c : cases) {
        const file_open::Opened o = file_open::open_regular(c.name.c_str());
        EXPECT_EQ(o.ok(), c.opens) << c.name;
        EXPECT_EQ(o.error, c.error) << c.name;
        if (c.kind) {
            EXPECT_STREQ(file_open::kind_of(o.st), c.kind) << c.name;
        }
        if (!o.ok()) continue;
        // Handed back for ordinary, waiting reads, and not inherited by children.
        const int flags = ::fcntl(o.fd, F_GETFL);
        EXPECT_EQ(flags & O_NONBLOCK, 0) << c.name;
        EXPECT_EQ(flags & O_ACCMODE, O_RDONLY) << c.name;
        EXPECT_NE(::fcntl(o.fd, F_GETFD) & FD_CLOEXEC, 0) << c.name;
        EXPECT_TRUE(S_ISREG(o.st.st_mode)) << c.name;
        // Its /proc name opens exactly this file.
        struct stat again {};
        ASSERT_EQ(::stat(file_open::fd_path(o.fd).c_str(), &again), 0);
        EXPECT_EQ(again.st_ino, o.st.st_ino);
        ::close(o.fd);
    }
    EXPECT_FALSE(file_open::open_regular(nullptr).ok());

    // The stream form says why in errno.
    const struct {
        std::string name;
        int error;
    } streams[] = {{dir.file("folder.gguf"), EISDIR}, {dir.file("fifo.gguf"), EINVAL}, {dir.file("missing.gguf"), ENOENT}};
    for (const auto & s : streams) {
        errno = 0;
        EXPECT_EQ(file_open::fopen_regular(s.name.c_str()), nullptr) << s.name;
        EXPECT_EQ(errno, s.error) << s.name;
    }
    FILE * f = file_open::fopen_regular(dir.file("file.gguf").c_str());
    ASSERT_NE(f, nullptr);
    char head[4] = {};
    EXPECT_EQ(std::fread(head, 1, 4, f), 4u);
    EXPECT_EQ(std::string(head, 4), "GGUF");
    std::fclose(f);
}

// The model loader refuses every name that holds no regular file at once,
// with a line that says what lies there, and reports a missing file as such.
TEST_F(NamedEntries, TheModelLoaderRefusesWhatIsNoFile) {
    struct Case {
        std::string name;
        transcribe_status status;
        std::string line;  // the error line, when one is written
    } cases[] = {
        {dir.file("fifo.gguf"), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "transcribe_model_load_file: " + dir.file("fifo.gguf") + " is a FIFO, not a model file"},
        {dir.file("to-fifo.gguf"), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "transcribe_model_load_file: " + dir.file("to-fifo.gguf") + " is a FIFO, not a model file"},
        {dir.file("folder.gguf"), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "transcribe_model_load_file: " + dir.file("folder.gguf") + " is a folder, not a model file"},
        {"/dev/zero", TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "transcribe_model_load_file: /dev/zero is a character device, not a model file"},
        {dir.file("missing.gguf"), TRANSCRIBE_STATUS_FILE_NOT_FOUND, ""},
        {dir.file("dangling.gguf"), TRANSCRIBE_STATUS_FILE_NOT_FOUND, ""},
    };
    for (const auto & c : cases) {
        engine_test::LogCapture log;
        transcribe_model * model = nullptr;
        EXPECT_EQ(transcribe_model_load_file(c.name.c_str(), nullptr, &model), c.status) << c.name;
        EXPECT_EQ(model, nullptr);
        const auto errors = log.errors();
        if (c.line.empty()) {
            EXPECT_TRUE(errors.empty()) << c.name << ": " << (errors.empty() ? "" : errors.front());
        } else {
            ASSERT_FALSE(errors.empty()) << c.name;
            EXPECT_EQ(errors.front(), c.line);
        }
    }
}

}  // namespace
