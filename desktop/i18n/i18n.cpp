/*
 * Turns message keys into text for the active locale and fills in their placeholders. A message
 * goes from the key to active() for the locale, to text_in() for the string and then to fill() for
 * the values. The locale comes from this thread's override, else from the shared value, else from
 * the stored source. What that source gives is kept as the shared value, so set_stored_locale()
 * has to run before the first active() that gets that far.
 */
#include "i18n/i18n.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>

#include "i18n/catalog_data.h"

namespace i18n {

namespace {

std::shared_mutex g_active_lock;
std::optional<std::string> g_active;
std::atomic<StoredLocale> g_stored{nullptr};

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// The static is initialised once even when threads race to it. A catalogue that does not parse, is
// no object or holds a value that is not a string ends the program on the first lookup.
const std::map<std::string, Catalog, std::less<>> & catalogs() {
    static const auto parsed = [] {
        std::map<std::string, Catalog, std::less<>> out;
        for (const auto & src : kCatalogSources) {
            Catalog cat;
            try {
                const auto doc = nlohmann::json::parse(src.json);
                if (!doc.is_object()) throw std::runtime_error("not an object");
                for (const auto & [k, v] : doc.items()) cat.emplace(k, v.get<std::string>());
            } catch (const std::exception & e) {
                std::fprintf(stderr, "i18n/%s.json is not a JSON object of strings: %s\n", src.tag, e.what());
                std::abort();
            }
            out.emplace(src.tag, std::move(cat));
        }
        return out;
    }();
    return parsed;
}

namespace {
thread_local std::optional<std::string> t_locale;  // ScopedLocale's, on this thread
}  // namespace

ScopedLocale::ScopedLocale(std::string locale) : had_previous_(t_locale.has_value()) {
    if (had_previous_) previous_ = *t_locale;
    t_locale = std::move(locale);
}

// Scopes nest by handing back what they found, so they must end in reverse order and on the thread
// that made them.
ScopedLocale::~ScopedLocale() {
    if (had_previous_) t_locale = std::move(previous_);
    else t_locale.reset();
}

std::string active() {
    if (t_locale) return *t_locale;
    {
        // The shared lock has to end with this block: set_active() below takes the same mutex
        // exclusively and would otherwise deadlock.
        std::shared_lock lock(g_active_lock);
        if (g_active) return *g_active;
    }
    std::string chosen = "en";
    const StoredLocale source = g_stored.load();
    if (auto stored = source ? source() : std::nullopt; stored && (*stored == "en" || *stored == "de" || *stored == "de-x-sie"))
        chosen = *stored;
    set_active(chosen);
    return chosen;
}

void set_stored_locale(StoredLocale source) { g_stored.store(source); }

void set_active(std::string locale) {
    std::unique_lock lock(g_active_lock);
    g_active = std::move(locale);
}

std::string text_in(std::string_view locale, std::string_view key) {
    const auto & cats = catalogs();
    if (locale == "de-x-du") locale = "de";
    if (auto c = cats.find(locale); c != cats.end()) {
        if (auto t = c->second.find(key); t != c->second.end()) return t->second;
    }
    if (auto c = cats.find(std::string_view("en")); c != cats.end()) {
        if (auto t = c->second.find(key); t != c->second.end()) return t->second;
    }
    return std::string(key);
}

std::string text(std::string_view key) { return text_in(active(), key); }

std::string fill(std::string_view text, const Pairs & pairs) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t open = text.find('{', i);
        if (open == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, open - i));
        const std::size_t close = text.find('}', open + 1);
        bool valid = close != std::string_view::npos && close > open + 1;
        if (valid) {
            for (std::size_t k = open + 1; k < close; ++k) valid = valid && is_name_char(text[k]);
        }
        // Only the brace is written and the scan resumes right after it, so an inner placeholder
        // still counts. In "{{a}}" with a = "x", the name "{a" is invalid, then "{a}" matches,
        // giving "{x}".
        if (!valid) {
            out += '{';
            i = open + 1;
            continue;
        }
        const std::string_view name = text.substr(open + 1, close - open - 1);
        bool found = false;
        for (const auto & [n, v] : pairs) {
            if (n == name) {
                out.append(v);
                found = true;
                break;
            }
        }
        if (!found) out.append(text.substr(open, close - open + 1));
        i = close + 1;
    }
    return out;
}

std::string message(std::string_view key, const Pairs & pairs) { return fill(text(key), pairs); }

}  // namespace i18n
