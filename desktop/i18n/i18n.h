// The back end's message catalogues: "native.<area>.<name>" keys in the
// locales "en", "de" (informal) and "de-x-sie" (formal), compiled into the
// program. Lookups fall back to English, then to the key itself.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace i18n {

using Catalog = std::map<std::string, std::string, std::less<>>;

// The parsed catalogues by locale tag, built once on first use.
const std::map<std::string, Catalog, std::less<>> & catalogs();

// The back end's active locale: the one set last, else the stored
// interface locale when it is one of the three, else "en".
std::string active();

// Where active() finds the stored interface locale: the settings' ui.json,
// which the program's start-up hands in before anything asks. Without it
// there is none.
using StoredLocale = std::optional<std::string> (*)();
void set_stored_locale(StoredLocale source);

// Makes `locale` the active locale, unchecked.
void set_active(std::string locale);

// While alive, active() answers `locale` on this thread only: a request of
// the browser view answers in the language of the page that sent it.
class ScopedLocale {
public:
    explicit ScopedLocale(std::string locale);
    ~ScopedLocale();
    ScopedLocale(const ScopedLocale &) = delete;
    ScopedLocale & operator=(const ScopedLocale &) = delete;

private:
    std::string previous_;
    bool had_previous_;
};

// The key's text in `locale` ("de-x-du" reads as "de"), else in English,
// else the key.
std::string text_in(std::string_view locale, std::string_view key);

// text_in(active(), key).
std::string text(std::string_view key);

using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

// Replaces each "{name}" placeholder (ASCII letters, digits, "_") by the
// value of the first pair with that name; unknown placeholders and anything
// else in braces stay as written. Values are not scanned again.
std::string fill(std::string_view text, const Pairs & pairs);

// text() then fill(), the usual road for a message with placeholders.
std::string message(std::string_view key, const Pairs & pairs = {});

}  // namespace i18n
