/*
 * Checks the built-in plugin catalogue against literal expectations: id lookup, the facts of each
 * entry, the shape of its file pins and the data-handling JSON shown to users. The tests read the
 * catalogue and need no network or data folder. A deliberate change to a catalogue entry therefore
 * has to be repeated in the tables here.
 */
#include <gtest/gtest.h>

#include <regex>

#include "i18n/i18n.h"
#include "models/fetch.h"
#include "models/host.h"
#include "plugins/catalogue.h"

namespace {

TEST(Catalogue, LooksUpIdsByteForByte) {
    // The refusal text compared below is the English one, so the locale is fixed first.
    i18n::set_active("en");
    struct Case {
        const char * id;
        // Ids that differ in case, carry a space at either end or are just a prefix must miss, as
        // must the empty id.
        bool found;
    } cases[] = {
        {"diarizer.community-1", true},
        {"words.transcribe-2", true},
        {"words.transcribe-2-nano", true},
        {"Words.transcribe-2", false},
        {"words.transcribe-2 ", false},
        {" words.transcribe-2", false},
        {"words.transcribe", false},
        {"", false},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.id);
        const auto * m = plugins::find_manifest(c.id);
        EXPECT_EQ(m != nullptr, c.found);
        // known must agree with find_manifest on each id; it adds the message for a miss.
        auto k = plugins::known(c.id);
        EXPECT_EQ(k.ok(), c.found);
        if (!c.found) {
            EXPECT_EQ(k.error(), std::string("Unknown plugin: ") + c.id + ".");
        }
    }
}

TEST(Catalogue, EntriesInListOrderWithTheirFacts) {
    struct Want {
        const char * id;
        const char * label;
        const char * version;
        const char * kind;
        const char * helper;
        std::optional<std::uint32_t> min_macos;
        std::size_t files;
        // The sum over the entry's files. The value 2313732064 is above 2147483647, so it would
        // not fit a signed 32-bit integer.
        std::uint64_t bytes;
        // The path of the first file, which an installed copy later reports as its main file;
        // reordering the files would change it.
        const char * main;
    } want[] = {
        {"diarizer.community-1", "Speaker separator", "community-1", "diarizer", "parlsift", 15, 21, 21599417,
         "Embedding.mlmodelc/analytics/coremldata.bin"},
        {"words.transcribe-2", "Transcribe 2 (2B)", "2.0-q8_0", "words", "lexstamp", std::nullopt, 1, 2313732064ull,
         "cohere-transcribe-2-q8_0.gguf"},
        {"words.transcribe-2-nano", "Transcribe 2 Nano", "2.0-nano-q8_0", "words", "lexstamp", std::nullopt, 1, 504498240,
         "cohere-transcribe-2-nano-q8_0.gguf"},
    };
    const auto all = plugins::catalogue();
    // Stops the test on a different count, since the loop uses one index for both lists.
    ASSERT_EQ(all.size(), std::size(want));
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto & m = all[i];
        const auto & w = want[i];
        SCOPED_TRACE(w.id);
        EXPECT_EQ(m.id, w.id);
        EXPECT_EQ(m.label, w.label);
        EXPECT_EQ(m.version, w.version);
        EXPECT_EQ(plugins::kind_name(m.kind), w.kind);
        EXPECT_EQ(m.helper, w.helper);
        EXPECT_EQ(m.min_macos, w.min_macos);
        EXPECT_EQ(m.files.size(), w.files);
        EXPECT_EQ(m.bytes(), w.bytes);
        EXPECT_EQ(m.files.front().path, w.main);
    }
}

// Every file is pinned to its plugin's revision on the model host, with a
// digest, and lands inside the plugin's folder.
TEST(Catalogue, EveryFileIsPinnedAndStaysInsideItsFolder) {
    // regex_match needs the whole string to fit, so a digest of the wrong length or with capital
    // letters fails.
    const std::regex hex40("[0-9a-f]{40}");
    const std::regex hex64("[0-9a-f]{64}");
    for (const auto & m : plugins::catalogue()) {
        EXPECT_TRUE(std::regex_match(std::string(m.revision), hex40)) << m.id;
        std::string repo;
        for (const auto & f : m.files) {
            SCOPED_TRACE(std::string(f.path));
            EXPECT_TRUE(std::regex_match(std::string(f.sha256), hex64));
            EXPECT_TRUE(models::safe_subpath("/p", f.path).ok());
            const std::string url(f.url);
            const std::string tail = "/resolve/" + std::string(m.revision) + "/" + std::string(f.path);
            // A URL has the form host, "/", repository, "/resolve/", revision, "/", path. These
            // two ASSERTs stop the test before lengths are subtracted from a URL of another shape.
            ASSERT_TRUE(url.starts_with(std::string(models::kModelHost) + "/"));
            ASSERT_TRUE(url.ends_with(tail));
            // Cuts out the repository between host and tail. With a host of 10 characters, a tail
            // of 60 and a URL of 90, it starts at 11 and takes 90 - 60 - 10 - 1 = 19 characters.
            const std::string this_repo = url.substr(models::kModelHost.size() + 1, url.size() - tail.size() - models::kModelHost.size() - 1);
            EXPECT_FALSE(this_repo.empty());
            // The first file sets the repository that the later ones must match.
            if (repo.empty()) repo = this_repo;
            EXPECT_EQ(this_repo, repo);  // one repository per plugin
        }
        // The source the interface names beside the model's licence.
        EXPECT_EQ(models::repository(m.files.front()), std::string(models::kModelHost) + "/" + repo) << m.id;
    }
}

TEST(Catalogue, DataHandlingFactsAsTheInterfaceReadsThem) {
    // Comparing the dumped text pins the key order as well as the values, and shows that an unset
    // maxVoices is written as null.
    EXPECT_EQ(plugins::find_manifest("diarizer.community-1")->info.to_json().dump(),
              R"({"locality":"local","leavesMachine":[],"retention":"none","streaming":false,"voices":"separate","maxVoices":null,)"
              R"("languages":[],"wordTimes":false,"peakRamMb":541})");
    const std::string langs = R"(["ar","de","el","en","es","fr","it","ja","ko","nl","pl","pt","vi","zh"])";
    EXPECT_EQ(plugins::find_manifest("words.transcribe-2")->info.to_json().dump(),
              R"({"locality":"local","leavesMachine":[],"retention":"none","streaming":false,"voices":"one","maxVoices":null,)"
              R"("languages":)" + langs + R"(,"wordTimes":true,"peakRamMb":3240})");
    // For the nano entry just the memory figure is compared.
    EXPECT_EQ(plugins::find_manifest("words.transcribe-2-nano")->info.to_json()["peakRamMb"], 1260);
}

}  // namespace
