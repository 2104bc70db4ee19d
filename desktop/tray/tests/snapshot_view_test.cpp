// Reading menubar snapshots and turning them into the menu bar's texts.
#include <gtest/gtest.h>

#include "../../commands/tests/harness.h"
#include "i18n/i18n.h"
#include "tray/snapshot.h"
#include "tray/view.h"

namespace {

using tray::Hearing;
using tray::Session;
using tray::Snapshot;

// One reading case: the JSON text goes in, and a refused text must give exactly this error
// message, compared whole rather than by a part of it.
struct ReadCase {
    const char * text;
    const char * error;  // nullptr: reads
};

// Walks one table of texts. Null is accepted for waiting, error, section, lastLine, restart and
// hearing, but refused for listening, title and session. Unknown keys are skipped, while a known
// key given twice is refused even when both values are null.
TEST(MenubarSnapshot, ReadingRules) {
    const ReadCase cases[] = {
        {"{}", nullptr},
        {R"({"unknown": 1, "page": "p", "seq": 3})", nullptr},
        {R"({"waiting": null, "error": null, "section": null, "lastLine": null, "restart": null, "hearing": null})", nullptr},
        {R"({"session": {"attached": null}})", nullptr},
        {R"([true, "local"])", nullptr},
        {R"({"title": "A", "title": "B"})", "duplicate field `title`"},
        {R"({"session": {"attached": null, "attached": null}})", "duplicate field `attached`"},
        {R"({"active": "yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"listening": null})", "invalid type: null, expected a boolean"},
        {R"({"title": null})", "invalid type: null, expected a string"},
        {R"({"page": 7})", "invalid type: integer `7`, expected a string"},
        {R"({"heard": "Ann"})", "invalid type: string \"Ann\", expected a sequence"},
        {R"({"heard": ["Ann", 3]})", "invalid type: integer `3`, expected a string"},
        {R"({"seq": -1})", "invalid value: integer `-1`, expected u64"},
        {R"({"seq": 1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"seq": 5.0})", "invalid type: floating point `5.0`, expected u64"},
        {R"({"session": "remote"})", "unknown variant `remote`, expected one of `none`, `local`, `attached`"},
        {R"({"session": null})", "invalid type: null, expected enum Session"},
        {R"({"hearing": "deaf"})", "unknown variant `deaf`, expected one of `listening`, `reconnecting`, `not_hearing`"},
        {R"({"hearing": {"listening": 1}})", "invalid type: integer `1`, expected unit variant"},
        {R"([false,"none",false,null,null,null,false,"",null,[],null,false,false,null,"",0,"",1])",
         "invalid length 18, expected struct Snapshot with 17 elements"},
        {R"("text")", "invalid type: string \"text\", expected struct Snapshot"},
    };
    // The array form may be shorter than the record but not longer: two elements read, eighteen
    // are refused against the record's 17. A seq of 5.0 is refused although it is a whole number,
    // because it is written as floating point.
    for (const auto & c : cases) {
        const auto read = tray::read_snapshot(c.text);
        if (!c.error) {
            // The conditional keeps error() from being asked of a result that succeeded.
            EXPECT_TRUE(read.ok()) << c.text << ": " << (read.ok() ? "" : read.error());
        } else {
            // ASSERT leaves the test on a mismatch, so error() below is reached only for a read
            // that failed; the remaining cases are then skipped.
            ASSERT_FALSE(read.ok()) << c.text;
            EXPECT_EQ(read.error(), c.error) << c.text;
        }
    }
}

// The array form has no keys, so position alone names the field: active comes first, session
// second, seq sixteenth and locale last. Moving a field in that order breaks array input while
// object input still reads.
TEST(MenubarSnapshot, ObjectAndArrayFormsGiveTheSameRecord) {
    const auto object = tray::read_snapshot(R"({"active": true, "session": "attached", "listening": true,
        "hearing": "reconnecting", "waiting": "w", "error": "e", "summarizing": true, "title": "Standup",
        "section": "Intro", "heard": ["Ann", "Bo"], "lastLine": "10:02", "speaking": true, "canStop": true,
        "restart": "0.4.0", "page": "pg", "seq": 18446744073709551615, "locale": "de"})");
    const auto array = tray::read_snapshot(R"([true, "attached", true, "reconnecting", "w", "e", true, "Standup",
        "Intro", ["Ann", "Bo"], "10:02", true, true, "0.4.0", "pg", 18446744073709551615, "de"])");
    // Both results are dereferenced below, so a failed read has to end the test here.
    ASSERT_TRUE(object.ok()) << object.error();
    ASSERT_TRUE(array.ok()) << array.error();
    EXPECT_EQ(*object, *array);
    // Comparing the two records would still pass if both forms misread a field in the same way, so
    // these checks pin some values on their own.
    EXPECT_EQ(object->session, Session::Attached);
    EXPECT_EQ(object->hearing, Hearing::Reconnecting);
    // This is 2^64 - 1, the largest value a u64 holds; a reader that went through a double could
    // not keep it exact.
    EXPECT_EQ(object->seq, 18446744073709551615ull);
    EXPECT_EQ(object->heard, (std::vector<std::string>{"Ann", "Bo"}));

    // Missing trailing elements take their defaults.
    const auto short_form = tray::read_snapshot(R"([false, "local", true])");
    // Three elements fill active, session and listening; page and seq are the fifteenth and
    // sixteenth, so they stay at the empty string and 0.
    ASSERT_TRUE(short_form.ok());
    EXPECT_TRUE(short_form->listening);
    EXPECT_EQ(short_form->page, "");
    EXPECT_EQ(short_form->seq, 0u);
}

// Runs the same reading errors through the dispatcher, where each gains a prefix naming the
// argument and the command. The cases cover a missing key, a bad field inside the snapshot and a
// snapshot of the wrong type.
TEST(MenubarSnapshot, TheCommandRefusesABadSnapshotWithTheArgumentMessage) {
    const struct {
        const char * args;
        // The reply is itself a JSON string, so the expected text includes the outer quotes and
        // keeps the inner ones escaped.
        const char * reply;
    } cases[] = {
        {"{}", R"("invalid args `snapshot` for command `menubar_set`: command menubar_set missing required key snapshot")"},
        {R"({"snapshot": {"canStop": "no"}})",
         R"("invalid args `snapshot` for command `menubar_set`: invalid type: string \"no\", expected a boolean")"},
        {R"({"snapshot": 3})", R"("invalid args `snapshot` for command `menubar_set`: invalid type: integer `3`, expected struct Snapshot")"},
    };
    for (const auto & c : cases) {
        const auto a = ossler_test::call(commands::main_dispatcher(), "menubar_set", c.args);
        EXPECT_FALSE(a.ok) << c.args;
        EXPECT_EQ(a.json, c.reply) << c.args;
    }
}

// Builds a snapshot for one case from the defaults, with English texts and a local session. The
// edit runs last, so a case can override either of them.
Snapshot snap(std::function<void(Snapshot &)> edit) {
    Snapshot s;
    s.locale = "en";
    // With no session the view shows just "No meeting" and ignores the title, so most cases need a
    // running one to show anything.
    s.session = Session::Local;
    edit(s);
    return s;
}

// One state and the view expected of it; lines holds the menu's text lines from top to bottom, and
// an empty list means none.
struct ViewCase {
    const char * what;
    Snapshot snapshot;
    // In these cases 0 is an error, 1 an attached session that cannot hear, 2 listening with
    // speech, 3 listening, 4 summarizing and 5 everything else.
    int icon;
    std::vector<std::string> lines;
    std::string tooltip;
};

// The cases also fix which state wins when several hold: an error or a lost room beats listening,
// and listening beats summarizing.
TEST(MenubarView, IconLinesAndTooltipByState) {
    // The active language outlives a single test, so each view test sets it rather than depend on
    // the one that ran before.
    i18n::set_active("en");
    const ViewCase cases[] = {
        {"no meeting, whatever the title", snap([](Snapshot & s) {
             s.session = Session::None;
             s.title = "ignored";
         }),
         5, {"No meeting"}, "Tavelle Ossler"},
        {"local, idle, waiting text", snap([](Snapshot & s) {
             s.title = "Standup";
             s.waiting = "Waiting for the room";
         }),
         5, {"Standup", "Waiting for the room"}, "Tavelle Ossler"},
        {"local with an empty title has no meeting line", snap([](Snapshot &) {}), 5, {}, "Tavelle Ossler"},
        {"error while listening", snap([](Snapshot & s) {
             // The error text takes the place of "Listens", while the meeting's title stays above
             // it.
             s.title = "Standup";
             s.listening = true;
             s.error = "The microphone stopped.";
         }),
         0, {"Standup", "The microphone stopped."}, "The Ossler has a problem. Open it to see what."},
        {"attached, reconnecting", snap([](Snapshot & s) {
             // listening is true here as well, yet the icon is 1 and not 3.
             s.session = Session::Attached;
             s.hearing = Hearing::Reconnecting;
             s.listening = true;
         }),
         1, {"Cannot hear the room. It connects again."}, "The Ossler cannot hear the room. It connects again."},
        {"attached, not hearing", snap([](Snapshot & s) {
             s.session = Session::Attached;
             s.hearing = Hearing::NotHearing;
         }),
         1, {"Cannot hear the room."}, "The Ossler cannot hear the room. Open it to see why."},
        {"local with not_hearing is not state 1", snap([](Snapshot & s) {
             // hearing matters only for an attached session; a local one with the same value is
             // simply listening.
             s.hearing = Hearing::NotHearing;
             s.listening = true;
         }),
         3, {"Listens"}, "The Ossler listens."},
        {"listening and speaking", snap([](Snapshot & s) {
             // Speech changes the icon from 3 to 2 and leaves the line and the tooltip as they
             // are.
             s.listening = true;
             s.speaking = true;
         }),
         2, {"Listens"}, "The Ossler listens."},
        {"speaking only counts while listening", snap([](Snapshot & s) { s.speaking = true; }), 5, {}, "Tavelle Ossler"},
        {"attached and hearing", snap([](Snapshot & s) {
             // Title and section share one line, joined by a middle dot, and the wording is "Hears
             // the room" where a local session says "Listens".
             s.session = Session::Attached;
             s.hearing = Hearing::Listening;
             s.listening = true;
             s.title = "Board";
             s.section = "Budget";
         }),
         3, {"Board \u00b7 Budget", "Hears the room"}, "The Ossler hears the room."},
        {"a section shows only for attached sessions", snap([](Snapshot & s) {
             s.title = "Board";
             s.section = "Budget";
         }),
         5, {"Board"}, "Tavelle Ossler"},
        {"an empty section is left out", snap([](Snapshot & s) {
             // Without this rule the line would end in a dangling separator after "Board".
             s.session = Session::Attached;
             s.title = "Board";
             s.section = "";
         }),
         5, {"Board"}, "Tavelle Ossler"},
        {"summarizing while not listening", snap([](Snapshot & s) { s.summarizing = true; }), 4, {"Writes a summary"},
         "The Ossler writes a summary."},
        {"summarizing does not count while listening", snap([](Snapshot & s) {
             s.summarizing = true;
             s.listening = true;
         }),
         3, {"Listens"}, "The Ossler listens."},
        {"heard names and the last line", snap([](Snapshot & s) {
             // The blanks around " Ann " are trimmed before the names are joined.
             s.heard = {" Ann ", "Bo"};
             s.lastLine = "10:02";
         }),
         5, {"Heard in the last minute: Ann, Bo", "Last line at 10:02"}, "Tavelle Ossler"},
        {"seven names, one only blanks: five and 1 more", snap([](Snapshot & s) {
             // The third entry is an em space and a plain space, so it is dropped before counting.
             // Six names remain, five are shown and 6 - 5 = 1 is left for "and 1 more".
             s.heard = {"A", "B", "\u2003 ", "C", "D", "E", "F"};
         }),
         5, {"Heard in the last minute: A, B, C, D, E and 1 more"}, "Tavelle Ossler"},
        {"exactly five names", snap([](Snapshot & s) { s.heard = {"A", "B", "C", "D", "E"}; }), 5,
         {"Heard in the last minute: A, B, C, D, E"}, "Tavelle Ossler"},
    };
    for (const auto & c : cases) {
        const tray::View v = tray::view(c.snapshot);
        EXPECT_EQ(v.icon, c.icon) << c.what;
        EXPECT_EQ(v.lines, c.lines) << c.what;
        EXPECT_EQ(v.tooltip, c.tooltip) << c.what;
        EXPECT_EQ(v.show, "Show the Ossler") << c.what;
        EXPECT_EQ(v.quit, "Quit Tavelle Ossler") << c.what;
    }
}

TEST(MenubarView, StopAndRestartItems) {
    i18n::set_active("en");
    const struct {
        const char * what;
        Snapshot snapshot;
        // An empty optional means the menu has no such item, not an item with an empty text.
        std::optional<std::string> stop, restart;
    } cases[] = {
        {"nothing to stop", snap([](Snapshot &) {}), std::nullopt, std::nullopt},
        {"local meeting", snap([](Snapshot & s) { s.canStop = true; }), "End meeting", std::nullopt},
        {"attached meeting", snap([](Snapshot & s) {
             s.canStop = true;
             s.session = Session::Attached;
         }),
         "Detach from the meeting", std::nullopt},
        {"an update waits", snap([](Snapshot & s) { s.restart = "0.4.0"; }), std::nullopt,
         "Restart to install version 0.4.0"},
        {"no restart while a session runs", snap([](Snapshot & s) {
             // active is what holds the restart back: the case before has a local session too, but
             // leaves active unset and gets the item.
             s.restart = "0.4.0";
             s.active = true;
         }),
         std::nullopt, std::nullopt},
    };
    for (const auto & c : cases) {
        const tray::View v = tray::view(c.snapshot);
        EXPECT_EQ(v.stop, c.stop) << c.what;
        EXPECT_EQ(v.restart, c.restart) << c.what;
    }
}

TEST(MenubarView, TextsFollowTheSnapshotLocaleElseTheActiveOne) {
    i18n::set_active("en");
    // Leaves the session at None so that the view has a translated line, "No meeting", to compare
    // as well as the fixed items.
    const auto with_locale = [](const char * locale) {
        return tray::view(snap([&](Snapshot & s) {
            s.locale = locale;
            s.session = Session::None;
        }));
    };
    // Expected German texts come from the i18n table, so rewording a translation does not break
    // the test.
    EXPECT_EQ(with_locale("de").show, i18n::text_in("de", "native.menubar.show"));
    // Guards against a lookup that falls back to English on both sides, which the comparison above
    // would let through.
    EXPECT_NE(with_locale("de").show, "Show the Ossler");
    EXPECT_EQ(with_locale("de-x-du").lines, with_locale("de").lines);
    EXPECT_EQ(with_locale("de-x-sie").quit, i18n::text_in("de-x-sie", "native.menubar.quit"));
    // "fr" and the empty locale both fall back to the active language, English at this point.
    EXPECT_EQ(with_locale("fr").show, "Show the Ossler");
    EXPECT_EQ(with_locale("").lines, (std::vector<std::string>{"No meeting"}));
    // Switching the active language shows that the fallback follows it and is not fixed to
    // English.
    i18n::set_active("de");
    EXPECT_EQ(with_locale("fr").show, i18n::text_in("de", "native.menubar.show"));
    // A failed EXPECT does not leave the test, so the language is put back even after a mismatch.
    i18n::set_active("en");
}

TEST(MenubarView, MenuOrder) {
    i18n::set_active("en");
    // Title, waiting text and last line give three text lines, numbered line0 to line2 in that
    // order.
    tray::View v = tray::view(snap([](Snapshot & s) {
        s.title = "T";
        s.waiting = "W";
        s.lastLine = "9:00";
        s.canStop = true;
        s.restart = "1.0.0";
    }));
    const auto menu = tray::menu(v);
    std::vector<std::string> ids;
    for (const auto & item : menu) ids.push_back(item.kind == platform::MenuItem::Kind::Separator ? "-" : item.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"line0", "line1", "line2", "-", "show", "stop", "restart", "-", "quit"}));
    EXPECT_EQ(menu[0].text, "T");
    // Quit has a kind of its own; on_menu() in tray.cpp does nothing for the id "quit".
    EXPECT_EQ(menu.back().kind, platform::MenuItem::Kind::Quit);
    EXPECT_EQ(menu.back().text, "Quit Tavelle Ossler");

    // A default snapshot is also what install() builds its first menu from. Stop and restart are
    // absent, and both separators stay.
    const auto first = tray::menu(tray::view(Snapshot{}));
    ids.clear();
    for (const auto & item : first) ids.push_back(item.kind == platform::MenuItem::Kind::Separator ? "-" : item.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"line0", "-", "show", "-", "quit"}));
    EXPECT_EQ(first[0].text, "No meeting");
}

}  // namespace
