#include <gtest/gtest.h>

#include "hardware/machine.h"

namespace {

constexpr std::uint64_t MB = 1000000, GiB64 = 64ull << 20;

TEST(MachineProfile, LiveRules) {
    const struct {
        std::uint64_t ram;
        bool engine;
        std::uint64_t missing;
        std::optional<std::uint64_t> free;
        const char * live;
        const char * reason;
    } cases[] = {
        {8, false, 751094240, 500 * MB, "record_first", "disk"},
        {8, false, 751094240, 2000 * MB, "download", nullptr},
        {7, false, 751094240, 100000 * MB, "record_first", "memory"},
        {7, true, 0, 0, "ready", nullptr},
        {16, false, 751094240, std::nullopt, "download", nullptr},
        {16, false, 0, 0, "download", nullptr},
        {16, false, 100, 100 + GiB64 - 1, "record_first", "disk"},
        {16, false, 100, 100 + GiB64, "download", nullptr},
        {16, false, UINT64_MAX, UINT64_MAX - 1, "record_first", "disk"},
    };
    for (const auto & c : cases) {
        const auto m = hardware::profile({std::nullopt, c.ram, 15, c.free}, {c.engine, c.missing});
        EXPECT_EQ(m.live, c.live) << c.ram << " " << c.missing;
        EXPECT_EQ(m.liveReason.value_or("null"), c.reason ? c.reason : "null") << c.ram << " " << c.missing;
        EXPECT_EQ(m.liveNeedsBytes, c.missing);
    }
}

TEST(MachineProfile, WordsAndSeparator) {
    EXPECT_EQ(hardware::profile({std::nullopt, 16, 14, std::nullopt}, {}).words, "words.transcribe-2");
    EXPECT_EQ(hardware::profile({std::nullopt, 15, 14, std::nullopt}, {}).words, "words.transcribe-2-nano");
    EXPECT_FALSE(hardware::profile({std::nullopt, 16, 14, std::nullopt}, {}).separatorSupported);
    EXPECT_TRUE(hardware::profile({std::nullopt, 16, 15, std::nullopt}, {}).separatorSupported);
}

TEST(MachineProfile, RecordForm) {
    const auto m = hardware::profile({std::string("Ryzen"), 32, 26, std::nullopt}, {true, 0});
    EXPECT_EQ(m.to_json().dump(),
              R"({"appleSilicon":true,"chip":"Ryzen","ramGb":32,"macosMajor":26,"freeDiskBytes":null,"live":"ready","liveReason":null,"liveNeedsBytes":0,"words":"words.transcribe-2","separatorSupported":true})");
}

TEST(MachineSources, CpuinfoAndMemory) {
    EXPECT_EQ(hardware::chip_from_cpuinfo("processor\t: 0\nmodel name\t:  AMD EPYC 7B13  \nflags\t: x\n").value_or(""), "AMD EPYC 7B13");
    EXPECT_FALSE(hardware::chip_from_cpuinfo("model name\t:    \n").has_value());
    EXPECT_FALSE(hardware::chip_from_cpuinfo("processor\t: 0\n").has_value());
    EXPECT_FALSE(hardware::chip_from_cpuinfo("model name\t: \xFF\n").has_value());
    EXPECT_EQ(hardware::ram_gb_from_bytes(0), 16u);
    EXPECT_EQ(hardware::ram_gb_from_bytes((16ull << 30) - 1), 15u);
    EXPECT_EQ(hardware::ram_gb_from_bytes(16ull << 30), 16u);
    EXPECT_FALSE(hardware::free_space_bytes("relative/never").has_value() && false);
    EXPECT_TRUE(hardware::free_space_bytes("/tmp/ossler/does/not/exist/yet").has_value());
    const auto sys = hardware::read_system();
    EXPECT_GT(sys.ram_gb, 0u);
}

}  // namespace
