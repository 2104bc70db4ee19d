#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "i18n/i18n.h"

namespace {

std::set<std::string> placeholders(const std::string & text) {
    std::set<std::string> out;
    static const std::regex re("\\{([A-Za-z0-9_]+)\\}");
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.insert((*it)[1]);
    return out;
}

TEST(Catalogues, ThreeLocalesWithTheSameKeysAndPlaceholders) {
    const auto & cats = i18n::catalogs();
    ASSERT_EQ(cats.size(), 3u);
    const auto & en = cats.at("en");
    // The 153 keys of the back end, native.shell.notAvailable, five texts that say
    // why a transcription or the system audio failed, the refusal of a
    // recording that is no WAV, four that say why a download cannot be
    // offered (a worker this copy lacks, files not pinned yet), the
    // session folder that cannot be used, five reasons why a file is no
    // speech model, the source of installed models, the open dialog's title
    // and filter, two answers when a deletion is taken back, the refusal to
    // hide the window when no panel shows the status item, three that
    // say why the summary service's address or key is not used, and three
    // that refuse a summary answer or a summary past its size limit; the
    // refusal of a file that is no speech model as the chosen one, the model
    // a transcription names that is not there, what Automatic does in a copy
    // without the on-device model, the summary command that is not on this
    // computer, the update server that cannot be reached, the refusal of a
    // speech model not named by its full path; the refusals of an address the
    // user sets and of a name for one that is not kept, and of a model file
    // for the browser view that the program does not list; what writes an
    // automatic summary now (the model server or the plain extract) and why a
    // server on another computer is not asked, a summary server's refusal
    // (with and without its reason, and what to do about the key) and its
    // answer that did not come in time; no browser that opened a page; and
    // the three refusals of a page setting the browser view asks the program
    // to keep; the refusal to write over a note changed outside the
    // Ossler that it cannot keep; and a legacy model file whose contents do
    // not read whole, and the refusal of a model path that holds NUL; the
    // model server at the default address that another user runs.
    EXPECT_EQ(en.size(), 206u);
    std::size_t differ = 0;
    for (const char * tag : {"de", "de-x-sie"}) {
        const auto & other = cats.at(tag);
        ASSERT_EQ(other.size(), en.size()) << tag;
        for (const auto & [key, text] : en) {
            ASSERT_TRUE(other.count(key)) << tag << " lacks " << key;
            EXPECT_EQ(placeholders(other.at(key)), placeholders(text)) << tag << " " << key;
            EXPECT_FALSE(other.at(key).empty()) << tag << " " << key;
        }
    }
    for (const auto & [key, text] : cats.at("de")) differ += text != cats.at("de-x-sie").at(key);
    EXPECT_EQ(differ, 53u);  // the texts that address the reader
    for (const auto & [key, text] : en) EXPECT_EQ(key.rfind("native.", 0), 0u) << key;
}

TEST(Catalogues, FormalAndInformalAddress) {
    const auto & cats = i18n::catalogs();
    for (const auto & [key, text] : cats.at("de-x-sie")) {
        const std::string & du = cats.at("de").at(key);
        if (du == text) continue;
        EXPECT_NE(text.find("Sie"), std::string::npos) << key;
    }
}

TEST(Lookup, FallsBackToEnglishThenTheKey) {
    EXPECT_EQ(i18n::text_in("fr", "native.updates.notReady"), "No new version is ready to install.");
    EXPECT_EQ(i18n::text_in("de-x-du", "native.updates.session"), "Ein Meeting läuft. Beende es, bevor du den Ossler neu startest.");
    EXPECT_EQ(i18n::text_in("de-x-sie", "native.updates.session"),
              "Ein Meeting läuft. Beenden Sie es, bevor Sie den Ossler neu starten.");
    EXPECT_EQ(i18n::text_in("de", "native.models.source"), "Heruntergeladen");
    EXPECT_EQ(i18n::text_in("en", "native.no.such"), "native.no.such");
    EXPECT_EQ(i18n::text_in("DE", "native.models.source"), "Downloaded");
}

TEST(Fill, Placeholders) {
    const struct {
        const char * text;
        i18n::Pairs pairs;
        const char * out;
    } cases[] = {
        {"{a} and {b}", {{"a", "1"}}, "1 and {b}"},
        {"{{a}}", {{"a", "x"}}, "{x}"},
        {"{} {a.b} {a b} {a", {{"a", "x"}}, "{} {a.b} {a b} {a"},
        {"{a}", {{"a", "{b}"}, {"b", "no"}}, "{b}"},
        {"{a}{a}", {{"a", "first"}, {"a", "second"}}, "firstfirst"},
        {"no braces", {}, "no braces"},
        {"{näme} {n_1}", {{"n_1", "ok"}}, "{näme} ok"},
        {"}{a}{", {{"a", "x"}}, "}x{"},
    };
    for (const auto & c : cases) EXPECT_EQ(i18n::fill(c.text, c.pairs), c.out) << c.text;
}

TEST(ScopedLocale, HoldsOnItsThreadOnly) {
    i18n::set_active("en");
    {
        i18n::ScopedLocale de("de");
        EXPECT_EQ(i18n::active(), "de");
        std::string other;
        std::thread([&] { other = i18n::active(); }).join();
        EXPECT_EQ(other, "en");
        {
            i18n::ScopedLocale sie("de-x-sie");
            EXPECT_EQ(i18n::text("native.twin.openFromApp"), "Öffnen Sie die Browseransicht aus dem Ossler.");
        }
        EXPECT_EQ(i18n::active(), "de");
    }
    EXPECT_EQ(i18n::active(), "en");
}

// On Linux the program never says anything untrue: what the back end can
// show here names no Mac, no macOS and none of its settings. The texts
// below are produced only by an on-device model or a version gate that
// this system never has, or name a feature only to say it is missing.
TEST(Catalogues, WhatLinuxShowsNamesNoMac) {
    const std::set<std::string> only_elsewhere = {
        "native.apple.busy",          "native.apple.contextExceeded", "native.apple.guardrail",
        "native.apple.helperMissing", "native.apple.modelNotReady",   "native.apple.needsAppleSilicon",
        "native.apple.needsMacOS26",  "native.apple.noAnswer",        "native.apple.notEnabled",
        "native.apple.timeout",       "native.apple.unsupportedLanguage",
        "native.plugins.unsupportedMacos",  // the version gate passes on Linux
        "native.summaries.autoApple",       // the on-device model is never available here
        "native.summaries.statement.auto",  // said only by a copy that has the on-device model
    };
    // These name the missing feature, and say that it is missing.
    const std::set<std::string> names_what_is_missing = {"native.apple.notBuilt", "native.apple.deviceNotEligible",
                                                         "native.summaries.statement.apple"};
    const std::regex untrue(R"(\bMacs?\b|macOS|Apple silicon|Apple Silicon|System Settings|Systemeinstellungen)");
    for (const auto & [tag, cat] : i18n::catalogs()) {
        for (const auto & [key, text] : cat) {
            if (only_elsewhere.count(key)) continue;
            EXPECT_FALSE(std::regex_search(text, untrue)) << tag << " " << key << ": " << text;
            if (!names_what_is_missing.count(key)) {
                EXPECT_EQ(text.find("Apple"), std::string::npos) << tag << " " << key << ": " << text;
            }
        }
    }
    // What this system's own answer shows: the feature it was built without.
    EXPECT_EQ(i18n::text_in("en", "native.apple.notBuilt"), "This copy of the Ossler was built without Apple Intelligence.");
    EXPECT_EQ(i18n::text_in("de", "native.plugins.notBuiltDiarizer"), "Diese Kopie des Osslers wurde ohne Sprechertrennung gebaut.");
}

}  // namespace
