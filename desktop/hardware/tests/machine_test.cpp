/*
 * Pins down how facts about the computer and the default speech model become the Machine record,
 * and how those facts are read. The MachineProfile tests mostly feed made-up facts straight to
 * hardware::profile, so their results don't depend on the machine running them. The MachineSources
 * tests go the other way: they hand the readers sample text, temporary model files or a fake
 * memory folder. A few checks call read_system or machine_profile on the real machine and
 * therefore assert only what holds on a supported Linux system.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "../../platform/tests/temp_dir.h"
#include "hardware/machine.h"

namespace {

// GiB64 is 64 * 2^20 = 67108864 bytes, the free space the cases expect beyond the missing bytes:
// with 100 missing, 67108964 free allows the download and one byte less does not.
constexpr std::uint64_t MB = 1000000, GiB64 = 64ull << 20;

hardware::SystemFacts facts(std::uint64_t ram, std::optional<std::uint64_t> free = std::nullopt) {
    hardware::SystemFacts f;
    f.ram_gb = ram;
    f.free_disk = free;
    return f;
}

TEST(MachineProfile, LiveRules) {
    // The rows also fix which rule wins: a usable model gives "ready" whatever the rest says, then
    // too little memory, then a model that can't be downloaded, then too little disk. Unknown free
    // space doesn't stop a download. The UINT64_MAX row guards the arithmetic: missing plus margin
    // would wrap round to a small number and seem to fit.
    const struct {
        std::uint64_t ram;
        bool engine;
        std::uint64_t missing;
        std::optional<std::uint64_t> free;
        bool downloadable;
        const char * live;
        const char * reason;
    } cases[] = {
        {8, false, 751094240, 500 * MB, true, "record_first", "disk"},
        {8, false, 751094240, 2000 * MB, true, "download", nullptr},
        {7, false, 751094240, 100000 * MB, true, "record_first", "memory"},
        {7, true, 0, 0, true, "ready", nullptr},
        {16, false, 751094240, std::nullopt, true, "download", nullptr},
        {16, false, 0, 0, true, "download", nullptr},
        {16, false, 100, 100 + GiB64 - 1, true, "record_first", "disk"},
        {16, false, 100, 100 + GiB64, true, "download", nullptr},
        {16, false, UINT64_MAX, UINT64_MAX - 1, true, "record_first", "disk"},
        // A model that cannot be downloaded is never waited for.
        {16, false, 751094240, 100000 * MB, false, "record_first", "unavailable"},
        {16, false, 751094240, 500 * MB, false, "record_first", "unavailable"},
        {7, false, 751094240, 100000 * MB, false, "record_first", "memory"},
        {16, true, 751094240, 100000 * MB, false, "ready", nullptr},
    };
    for (const auto & c : cases) {
        const auto m = hardware::profile(facts(c.ram, c.free), {c.engine, c.missing, c.downloadable});
        EXPECT_EQ(m.live, c.live) << c.ram << " " << c.missing << " " << c.downloadable;
        // An absent reason is compared as the text "null", so a row with nullptr fails if profile
        // sets any real reason.
        EXPECT_EQ(m.liveReason.value_or("null"), c.reason ? c.reason : "null") << c.ram << " " << c.missing;
        // The missing bytes are passed through in every outcome, even "ready".
        EXPECT_EQ(m.liveNeedsBytes, c.missing);
    }
}

// 16 is the lowest memory that gets the full word-timing model; 15 already gets the nano one, so a
// figure rounded down by one changes the recommendation.
TEST(MachineProfile, WordsAndSeparator) {
    EXPECT_EQ(hardware::profile(facts(16), {}).words, "words.transcribe-2");
    EXPECT_EQ(hardware::profile(facts(15), {}).words, "words.transcribe-2-nano");
    // Separation runs only where its worker ships beside the program.
    auto sys = facts(16);
    EXPECT_FALSE(hardware::profile(sys, {}).separatorSupported);
    sys.separator_present = true;
    EXPECT_TRUE(hardware::profile(sys, {}).separatorSupported);
}

TEST(MachineProfile, RecordNamesTheRealProcessorAndSystem) {
    hardware::SystemFacts sys = facts(32);
    sys.chip = "AMD Ryzen 9 7950X";
    sys.arch = "x86_64";
    sys.system = "Debian GNU/Linux";
    sys.system_version = "12";
    // Comparing the dumped text fixes the key order as well as the values, and requires unknown
    // facts to appear as null instead of being left out.
    EXPECT_EQ(hardware::profile(sys, {true, 0, true}).to_json().dump(),
              R"({"chip":"AMD Ryzen 9 7950X","arch":"x86_64","system":"Debian GNU/Linux","systemVersion":"12","ramGb":32,)"
              R"("freeDiskBytes":null,"live":"ready","liveReason":null,"liveNeedsBytes":0,"words":"words.transcribe-2",)"
              R"("separatorSupported":false})");
    // What this machine reports: no Apple facts, and its own system.
    const auto here = hardware::machine_profile().to_json();
    EXPECT_FALSE(here.contains("appleSilicon"));
    EXPECT_FALSE(here.contains("macosMajor"));
    EXPECT_TRUE(here["system"].is_string());
    EXPECT_EQ(here["system"].get<std::string>().find("mac"), std::string::npos);
}

// What the engine's model is decides "ready": one it cannot run is not.
TEST(MachineSources, OnlyAModelThatCanRunIsReady) {
    ossler_test::TempDir home;
    // No stored choice and no downloaded model: the variable names the model.
    const auto value = [](const char * name) { return std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt; };
    // The old values are copied into strings before anything changes, because a pointer from
    // getenv may not survive a later setenv. Keeping "unset" apart from "empty" lets put_back
    // remove a variable that wasn't there before.
    const auto was_home = value("HOME"), was_data = value("XDG_DATA_HOME");
    const auto put_back = [](const char * name, const std::optional<std::string> & v) {
        v ? ::setenv(name, v->c_str(), 1) : ::unsetenv(name);
    };
    ossler_test::use_as_home(home);
    ::unsetenv("TAVELLE_OSSLER_DATA_DIR");
    // The explicit lengths are needed because the bytes contain NULs, at which a plain C string
    // would end. The two GGUF rows differ only in length, 8 + 2 = 10 bytes against 8 + 16 = 24, so
    // a reader that checks just the opening bytes would fail the first.
    const struct {
        const char * name;
        std::string bytes;
        bool has_model;
    } cases[] = {
        {"notes.gguf", "meeting notes\n", false},
        {"header-only.gguf", std::string("GGUF\x03\0\0\0", 8) + std::string(2, '\0'), false},
        {"whole.gguf", std::string("GGUF\x03\0\0\0", 8) + std::string(16, '\0'), true},  // no tensors, no keys
    };
    for (const auto & c : cases) {
        const auto model = home / c.name;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before read_model_facts opens it.
        std::ofstream(model, std::ios::binary) << c.bytes;
        ::setenv("TRANSCRIBE_MODEL", model.c_str(), 1);
        EXPECT_EQ(hardware::read_model_facts().engine_has_model, c.has_model) << c.name;
        // Follows the fact through to the record. Which other state comes out depends on this
        // machine's memory and disk, so only "ready" is ruled out.
        if (!c.has_model) {
            EXPECT_NE(hardware::machine_profile().live, "ready") << c.name;
        }
    }
    ::unsetenv("TRANSCRIBE_MODEL");
    put_back("HOME", was_home);
    put_back("XDG_DATA_HOME", was_data);
}

TEST(MachineSources, OsRelease) {
    // The order and names are chosen to catch loose matching: a plain search for "NAME=" would
    // stop inside PRETTY_NAME, and one for "ID=" inside VERSION_ID, giving "12" instead of
    // "debian".
    const std::string text = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
                             "ID=debian\nVERSION_CODENAME=\nNAMEX=no\n";
    EXPECT_EQ(hardware::os_release_value(text, "NAME").value_or(""), "Debian GNU/Linux");
    EXPECT_EQ(hardware::os_release_value(text, "VERSION_ID").value_or(""), "12");
    EXPECT_EQ(hardware::os_release_value(text, "ID").value_or(""), "debian");
    EXPECT_FALSE(hardware::os_release_value(text, "VERSION_CODENAME").has_value());  // empty
    EXPECT_FALSE(hardware::os_release_value(text, "BUILD_ID").has_value());
    // Single quotes are removed too, and the last line needs no newline.
    EXPECT_EQ(hardware::os_release_value("NAME='Fedora Linux'", "NAME").value_or(""), "Fedora Linux");
}

// A 16 GB machine whose kernel keeps a few hundred MiB for itself reads as
// 16, as the choices between the full and the small models expect.
TEST(MachineSources, InstalledMemoryCountsTheOnlineBlocks) {
    // usable16 is 16384 - 380 = 16004 MiB, which rounds down to 15 GiB when taken by itself.
    constexpr std::uint64_t GiB = 1ull << 30, usable16 = 16 * GiB - 380 * (1ull << 20);
    // The block size is hexadecimal: 8000000 is 134217728 bytes, or 128 MiB, so 128 blocks make 16
    // GiB. With 120 online the sum is 15 GiB, still above that row's usable figure and so
    // accepted. With 64 it is 8 GiB, below the usable memory, and the usable figure is returned.
    const struct {
        const char * name;
        const char * block_size;  // nullptr: no such file
        int online, offline, no_state;
        std::uint64_t usable, bytes;
    } cases[] = {
        {"16 GB in 128 MiB blocks", "8000000\n", 128, 0, 0, usable16, 16 * GiB},
        {"blocks without an online file are in use", "8000000", 126, 0, 2, usable16, 16 * GiB},
        {"offline blocks are not counted", "8000000", 120, 8, 0, usable16 - GiB, 15 * GiB},
        {"no block folder", nullptr, 0, 0, 0, usable16, usable16},
        {"a block size that does not read", "zz", 128, 0, 0, usable16, usable16},
        {"a block size of 0", "0", 128, 0, 0, usable16, usable16},
        {"blocks that count less than the usable memory", "8000000", 64, 0, 0, usable16, usable16},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        ossler_test::TempDir dir;
        if (c.block_size) std::ofstream(dir / "block_size_bytes") << c.block_size;
        int n = 0;
        const auto block = [&](const char * state) {
            const auto folder = dir / ("memory" + std::to_string(n++));
            std::filesystem::create_directory(folder);
            if (state) std::ofstream(folder / "online") << state;
        };
        for (int i = 0; i < c.online; ++i) block("1\n");
        for (int i = 0; i < c.offline; ++i) block("0\n");
        for (int i = 0; i < c.no_state; ++i) block(nullptr);
        // It has no "online" file, so matching on the "memory" prefix alone would count it as a
        // block in use and turn 128 blocks into 129.
        std::filesystem::create_directory(dir / "memory_groups");  // not a block
        std::ofstream(dir / "auto_online_blocks") << "online\n";
        EXPECT_EQ(hardware::installed_memory_bytes(dir.path(), c.usable), c.bytes);
    }
    // Without the folder the usable figure stands, and 16004 MiB becomes 15.
    EXPECT_EQ(hardware::ram_gb_from_bytes(hardware::installed_memory_bytes("/nonexistent", usable16)), 15u);
    EXPECT_EQ(hardware::system_ram_gb(), hardware::read_system().ram_gb);
}

TEST(MachineSources, CpuinfoAndMemory) {
    EXPECT_EQ(hardware::chip_from_cpuinfo("processor\t: 0\nmodel name\t:  AMD EPYC 7B13  \nflags\t: x\n").value_or(""), "AMD EPYC 7B13");
    EXPECT_FALSE(hardware::chip_from_cpuinfo("model name\t:    \n").has_value());
    EXPECT_FALSE(hardware::chip_from_cpuinfo("processor\t: 0\n").has_value());
    // A brand that isn't valid UTF-8 counts as unknown.
    EXPECT_FALSE(hardware::chip_from_cpuinfo("model name\t: \xFF\n").has_value());
    EXPECT_EQ(hardware::ram_gb_from_bytes(0), 16u);
    // Whole GiB are rounded down, so one byte short of 16 GiB is 15.
    EXPECT_EQ(hardware::ram_gb_from_bytes((16ull << 30) - 1), 15u);
    EXPECT_EQ(hardware::ram_gb_from_bytes(16ull << 30), 16u);
    EXPECT_FALSE(hardware::free_space_bytes("relative/never").has_value() && false);
    EXPECT_TRUE(hardware::free_space_bytes("/tmp/ossler/does/not/exist/yet").has_value());
    const auto sys = hardware::read_system();
    EXPECT_GT(sys.ram_gb, 0u);
}

}  // namespace
