// page-values.json: the page's own values for the browser view; the known
// keys only, the limits, refusals that change nothing, the file's form and
// modes, a file edited by hand, one writer at a time.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "../../platform/tests/temp_dir.h"
#include "data_folder.h"
#include "i18n/i18n.h"
#include "platform/atomic_file.h"
#include "settings/page_values.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using ossler_test::mode_of;

class PageValues : public ossler_test::OneFile {
protected:
    PageValues() : OneFile("page-values.json") {}
};

TEST_F(PageValues, StoredForThisUserOnlyAndAnEmptyValueRemovesTheEntry) {
    EXPECT_EQ(settings::page_values(), json::object());
    EXPECT_FALSE(fs::exists(dir()));  // reading creates nothing
    const mode_t was = ::umask(022);
    ASSERT_TRUE(settings::page_value_set("tavelle-theme", "night"));
    ASSERT_TRUE(settings::page_value_set("tavelle-refine", R"({"provider":"local","auto":true})"));
    ::umask(was);
    EXPECT_EQ(mode_of(dir()), 0700);
    EXPECT_EQ(mode_of(file()), 0600);
    EXPECT_EQ(text(), "{\n  \"tavelle-refine\": \"{\\\"provider\\\":\\\"local\\\",\\\"auto\\\":true}\",\n  \"tavelle-theme\": \"night\"\n}");
    EXPECT_EQ(settings::page_values(), (json{{"tavelle-theme", "night"}, {"tavelle-refine", R"({"provider":"local","auto":true})"}}));
    ASSERT_TRUE(settings::page_value_set("tavelle-theme", ""));
    ASSERT_TRUE(settings::page_value_set("tavelle-refine", ""));
    EXPECT_EQ(text(), "{}");
    EXPECT_EQ(settings::page_values(), json::object());
}

TEST_F(PageValues, RefusalsChangeNothing) {
    ASSERT_TRUE(settings::page_value_set("tavelle-theme", "dusk"));
    // Near the limit in all: three keys hold 8 KiB each would not fit.
    ASSERT_TRUE(settings::page_value_set("tavelle-refine", std::string(settings::kPageValueMax, 'r')));
    const std::string before = text();
    const struct {
        std::string key, value, error;
    } cases[] = {
        {"tavelle-sync-url", "wss://sync.squatter.example", "The Ossler keeps no page setting named tavelle-sync-url."},
        {"", "x", "The Ossler keeps no page setting named ."},
        {"Tavelle-Theme", "night", "The Ossler keeps no page setting named Tavelle-Theme."},
        {"tavelle-topbar-row", std::string(settings::kPageValueMax + 1, 'w'), "The Ossler keeps a page setting of at most 8192 bytes."},
        {"tavelle-topbar-row", std::string(settings::kPageValueMax, 'w'), "The Ossler keeps page settings of at most 16384 bytes together."},
    };
    for (const auto & c : cases) {
        const auto s = settings::page_value_set(c.key, c.value);
        ASSERT_FALSE(s) << c.key;
        EXPECT_EQ(s.error(), c.error) << c.key;
        EXPECT_EQ(text(), before) << c.key;
    }
    // Making room lets it in.
    ASSERT_TRUE(settings::page_value_set("tavelle-refine", ""));
    EXPECT_TRUE(settings::page_value_set("tavelle-topbar-row", std::string(settings::kPageValueMax, 'w')));
    i18n::set_active("de-x-sie");
    EXPECT_EQ(settings::page_value_set("other", "1").error(), "Der Ossler speichert keine Seiteneinstellung namens other.");
}

TEST_F(PageValues, AFileEditedByHandGivesOnlyKnownKeysWithinTheLimits) {
    put(json{{"tavelle-theme", "noon"},
             {"tavelle-sync-url", "wss://sync.squatter.example"},
             {"tavelle-mid-meeting-words", 1},
             {"tavelle-topbar-row", std::string(settings::kPageValueMax + 1, 'w')},
             {"tavelle-better-transcripts-dismissed", ""}}
            .dump());
    EXPECT_EQ(settings::page_values(), (json{{"tavelle-theme", "noon"}}));
    for (const char * bad : {"not json", "[1]", ""}) {
        put(bad);
        EXPECT_EQ(settings::page_values(), json::object()) << bad;
        EXPECT_EQ(text(), bad);  // the reader never writes
    }
    // Past the limit in all, what comes first in the key list is read.
    const std::string big(settings::kPageValueMax, 'v');
    put(json{{"tavelle-theme", "noon"}, {"tavelle-topbar-row", big}, {"tavelle-refine", big}}.dump());
    EXPECT_EQ(settings::page_values(), (json{{"tavelle-theme", "noon"}, {"tavelle-topbar-row", big}}));
    // What is not read goes at the next write.
    put(json{{"tavelle-theme", "noon"}, {"other", "x"}}.dump());
    ASSERT_TRUE(settings::page_value_set("tavelle-mid-meeting-words", "1"));
    EXPECT_EQ(text(), "{\n  \"tavelle-mid-meeting-words\": \"1\",\n  \"tavelle-theme\": \"noon\"\n}");
}

TEST_F(PageValues, WritersOfDifferentKeysDoNotLoseEachOthersValue) {
    std::thread a([] {
        for (int i = 0; i < 40; ++i) (void)settings::page_value_set("tavelle-theme", std::to_string(i));
    });
    std::thread b([] {
        for (int i = 0; i < 40; ++i) (void)settings::page_value_set("tavelle-topbar-row", std::to_string(100 + i));
    });
    a.join();
    b.join();
    EXPECT_EQ(settings::page_values(), (json{{"tavelle-theme", "39"}, {"tavelle-topbar-row", "139"}}));
}

}  // namespace
