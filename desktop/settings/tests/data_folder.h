// Each test gets an empty data folder through XDG_DATA_HOME (and a home of
// its own), with English texts; files are read and placed by name.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "../../platform/tests/temp_dir.h"
#include "i18n/i18n.h"
#include "platform/atomic_file.h"

namespace ossler_test {

class DataFolder : public ::testing::Test {
protected:
    void SetUp() override {
        ossler_test::use_as_home(home_);
        ::unsetenv("TAVELLE_OSSLER_DATA_DIR");
        i18n::set_active("en");
    }
    std::filesystem::path dir() const { return home_ / "data/com.tavelle.ossler"; }
    std::string file(const std::string & name) const { return platform::read_file(dir() / name).value_or("<missing>"); }
    void put(const std::string & name, const std::string & text) {
        std::filesystem::create_directories(dir());
        ASSERT_TRUE(platform::write_file_atomic(dir() / name, text));
    }

    TempDir home_;
};

// A data folder and the one settings file the tests of a suite look at.
class OneFile : public DataFolder {
protected:
    explicit OneFile(std::string name) : name_(std::move(name)) {}
    std::filesystem::path file() const { return dir() / name_; }
    std::string text() const { return DataFolder::file(name_); }
    void put(const std::string & t) { DataFolder::put(name_, t); }

private:
    std::string name_;
};

// The permission bits of `p`, or -1 when it cannot be looked at.
inline int mode_of(const std::filesystem::path & p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

}  // namespace ossler_test
