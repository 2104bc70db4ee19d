#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../../platform/tests/temp_dir.h"
#include "commands/shell_ops.h"
#include "i18n/i18n.h"

namespace {

TEST(OpenExternal, OnlyWebAddressesWithAHost) {
    EXPECT_EQ(commands::external_address(" https://example.com ").value_or(""), "https://example.com/");
    EXPECT_EQ(commands::external_address("http://example.com/a b").value_or(""), "http://example.com/a%20b");
    for (const char * bad : {"mailto:x@y.z", "file:///etc/passwd", "https://", "ftp://example.com/", "example.com", "",
                             "javascript:alert(1)"})
        EXPECT_FALSE(commands::external_address(bad).has_value()) << bad;
}

std::string slurp(const std::filesystem::path & p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The address can carry a secret (the browser view's one-time link): an
// opener that prints it must not put it into the program's output, and the
// opener is reaped when it ends.
TEST(OpenExternal, TheOpenersOutputStaysOutOfOurLogAndItIsReaped) {
    ossler_test::TempDir dir;
    const auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    const auto mark = dir / "pid";
    {
        std::ofstream opener(bin / "xdg-open");
        opener << "#!/bin/sh\necho \"opening $1\"\necho \"xdg-open: no method for $1\" >&2\necho $$ > '" << mark.string()
               << ".tmp'\nmv '" << mark.string() << ".tmp' '" << mark.string() << "'\n";
    }
    ::chmod((bin / "xdg-open").c_str(), 0755);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);

    // Our own standard output and error go to a file while the opener runs.
    const auto log = dir / "log";
    std::fflush(nullptr);
    const int saved_out = ::dup(1), saved_err = ::dup(2);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    const auto opened = commands::open_external("http://127.0.0.1:4546/?k=secret0123");
    for (int i = 0; i < 250 && !std::filesystem::exists(mark); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::fflush(nullptr);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(fd);
    ::close(saved_out);
    ::close(saved_err);
    ::setenv("PATH", path.c_str(), 1);

    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(std::filesystem::exists(mark)) << "the opener did not run";
    EXPECT_EQ(slurp(log).find("secret0123"), std::string::npos) << slurp(log);
    const std::string pid = slurp(mark).substr(0, slurp(mark).find('\n'));
    const auto proc = std::filesystem::path("/proc") / pid;
    for (int i = 0; i < 250 && std::filesystem::exists(proc); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(std::filesystem::exists(proc)) << "the opener " << pid << " was not reaped";
}

// Opening a page for the user (the browser view's link): an opener that fails at once, as
// xdg-open does when no browser is set (exit 3 or 4), or none at all, is said in plain words
// instead of "opened"; one that ends well or still runs after the wait has opened it.
TEST(OpenExternal, AnOpenerThatFailsIsSaidNotToHaveOpenedThePage) {
    i18n::set_active("en");
    ossler_test::TempDir dir;
    const auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const std::string no_browser = "No web browser opened the page. Set a default web browser on this computer, then try again.";
    const struct {
        const char * what;
        const char * script;  // the opener's body; nullptr: there is none
        bool opened;
    } cases[] = {
        {"it hands the page on", "exit 0", true},
        {"no method is available", "echo \"xdg-open: no method available\" >&2; exit 3", false},
        {"the browser failed", "exit 4", false},
        {"it keeps running (it became the browser)", "exec /bin/sleep 5", true},
        {"there is no opener", nullptr, false},
    };
    for (const auto & k : cases) {
        SCOPED_TRACE(k.what);
        std::filesystem::remove(bin / "xdg-open");
        if (k.script) {
            std::ofstream(bin / "xdg-open") << "#!/bin/sh\n" << k.script << "\n";
            ::chmod((bin / "xdg-open").c_str(), 0755);
        }
        ::setenv("PATH", bin.c_str(), 1);
        const auto t0 = std::chrono::steady_clock::now();
        const auto opened = commands::open_external("http://127.0.0.1:4546/?k=secret0123", std::chrono::milliseconds(600));
        const auto took = std::chrono::steady_clock::now() - t0;
        ::setenv("PATH", path.c_str(), 1);
        EXPECT_LT(took, std::chrono::milliseconds(1500));
        EXPECT_EQ(static_cast<bool>(opened), k.opened) << (opened ? "" : opened.error());
        if (!opened) {
            EXPECT_EQ(opened.error(), no_browser);
        }
    }
    i18n::set_active("de");
    ::setenv("PATH", bin.c_str(), 1);
    std::filesystem::remove(bin / "xdg-open");
    const auto german = commands::open_external("https://example.com/", std::chrono::milliseconds(200));
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_FALSE(german);
    EXPECT_EQ(german.error(), "Kein Webbrowser hat die Seite geöffnet. Lege auf diesem Computer einen Standardbrowser fest und versuch es dann noch einmal.");
    i18n::set_active("en");
}

}  // namespace
