/*
 * Builds the texts, the icon number and the menu items of the tray from one snapshot. view works
 * out the icon number first, and both of its switches pick their text by that number, so status
 * line, tooltip and icon agree. menu then works from the finished View alone and does not look at
 * the snapshot. Nothing is kept between calls.
 */
#include "tray/view.h"

#include "platform/text.h"

namespace tray {

namespace {

// The first match wins, so an error hides everything else, and an attached session that is
// Reconnecting gives 1 even while listening is set. view relies on 0 meaning that s.error holds a
// text.
std::uint8_t icon_state(const Snapshot & s) {
    if (s.error) return 0;
    if (s.session == Session::Attached && (s.hearing == Hearing::Reconnecting || s.hearing == Hearing::NotHearing)) return 1;
    if (s.listening) return s.speaking ? 2 : 3;
    if (s.summarizing) return 4;
    return 5;
}

}  // namespace

std::string say(std::string_view locale, std::string_view key, const i18n::Pairs & pairs) {
    // The match is exact: "EN" or "de-AT" is not known and falls back to the active locale.
    const bool known = locale == "en" || locale == "de" || locale == "de-x-du" || locale == "de-x-sie";
    const std::string use = known ? std::string(locale) : i18n::active();
    return i18n::fill(i18n::text_in(use, key), pairs);
}

std::optional<std::string> heard_line(const Snapshot & s) {
    std::vector<std::string> names;
    for (const std::string & name : s.heard) {
        // Invalid bytes are repaired before trimming. The trimmed view may point into text, so
        // emplace_back copies it before text goes away.
        const std::string text = platform::valid_utf8(name) ? name : platform::lossy_utf8(name);
        const std::string_view trimmed = platform::trim_white_space(text);
        if (!trimmed.empty()) names.emplace_back(trimmed);
    }
    if (names.empty()) return std::nullopt;
    std::string joined;
    for (std::size_t i = 0; i < names.size() && i < 5; ++i) {
        if (i) joined += ", ";
        joined += names[i];
    }
    if (names.size() <= 5) return say(s.locale, "native.menubar.heard", {{"names", joined}});
    // With seven names, the first five are joined and the count is "2".
    const std::string more = std::to_string(names.size() - 5);
    return say(s.locale, "native.menubar.heardMore", {{"names", joined}, {"count", more}});
}

View view(const Snapshot & s) {
    View v;
    v.icon = icon_state(s);
    const bool attached = s.session == Session::Attached;
    const std::string_view L = s.locale;

    if (s.session == Session::None) {
        v.lines.push_back(say(L, "native.menubar.noMeeting"));
    } else if (!s.title.empty()) {
        // The section is added only while attached, and an empty title drops it too.
        if (attached && s.section && !s.section->empty()) v.lines.push_back(s.title + " \u00b7 " + *s.section);
        else v.lines.push_back(s.title);
    }

    switch (v.icon) {
        case 0: v.lines.push_back(*s.error); break;
        case 1:
            v.lines.push_back(say(L, s.hearing == Hearing::Reconnecting ? "native.menubar.cannotHear" : "native.menubar.lost"));
            break;
        case 2:
        case 3: v.lines.push_back(say(L, attached ? "native.menubar.hears" : "native.menubar.listens")); break;
        case 4: v.lines.push_back(say(L, "native.menubar.summarizing")); break;
        // Only state 5 gets here, so a waiting text is not shown during an error, listening or
        // summarizing.
        default:
            if (s.waiting) v.lines.push_back(*s.waiting);
            break;
    }
    if (auto heard = heard_line(s)) v.lines.push_back(std::move(*heard));
    if (s.lastLine) v.lines.push_back(say(L, "native.menubar.lastLine", {{"time", *s.lastLine}}));

    switch (v.icon) {
        case 0: v.tooltip = say(L, "native.menubar.tipError"); break;
        case 1:
            v.tooltip = say(L, s.hearing == Hearing::Reconnecting ? "native.menubar.tipNotHearing" : "native.menubar.tipLost");
            break;
        case 2:
        case 3: v.tooltip = say(L, attached ? "native.menubar.tipHears" : "native.menubar.tipListens"); break;
        case 4: v.tooltip = say(L, "native.menubar.tipSummarizing"); break;
        default: v.tooltip = "Tavelle Ossler"; break;
    }

    if (s.canStop) v.stop = say(L, attached ? "native.menubar.detach" : "native.menubar.end");
    if (!s.active && s.restart) v.restart = say(L, "native.menubar.restart", {{"version", *s.restart}});
    v.show = say(L, "native.menubar.show");
    v.quit = say(L, "native.menubar.quit");
    return v;
}

platform::Menu menu(const View & v) {
    using Kind = platform::MenuItem::Kind;
    platform::Menu m;
    // The ids count positions, not meanings: without a title, "line0" is whichever line came
    // first.
    for (std::size_t i = 0; i < v.lines.size(); ++i) m.push_back({Kind::Normal, "line" + std::to_string(i), v.lines[i]});
    m.push_back({Kind::Separator, "", ""});
    m.push_back({Kind::Normal, "show", v.show});
    if (v.stop) m.push_back({Kind::Normal, "stop", *v.stop});
    if (v.restart) m.push_back({Kind::Normal, "restart", *v.restart});
    m.push_back({Kind::Separator, "", ""});
    m.push_back({Kind::Quit, "quit", v.quit});
    return m;
}

}  // namespace tray
