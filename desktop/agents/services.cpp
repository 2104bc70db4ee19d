/*
 * Asks a harness's own program for its tool services and separates the entries that lead back to
 * Tavelle from the rest. A request is answered from the cache when the entry is young enough;
 * otherwise the program runs, its output is parsed and the raw list is stored. Sorting happens on
 * each request, after the cache, so a changed port or address takes effect without a new listing.
 * One lock is held through a whole listing, another only for moments around the cache; the first
 * is taken before the second.
 */
#include "agents/services.h"

#include <arpa/inet.h>

#include <cstdint>
#include <mutex>

#include "agents/capture.h"
#include "agents/status.h"
#include "launch/launch.h"
#include "platform/text.h"

namespace agents {

using Clock = std::chrono::steady_clock;

namespace {

// The list as parsed, before Tavelle's own entries are split off.
struct Listed {
    Harness harness;
    Clock::time_point at;
    std::vector<Service> raw;
};

struct ListingCache {
    std::mutex m;
    std::vector<Listed> entries;
    std::uint64_t forgotten = 0;  // times the settings changed; a listing begun before is not kept
};

ListingCache & listed() {
    // Never destroyed, so a thread still running during process exit finds it intact.
    static auto * c = new ListingCache;
    return *c;
}

// At most one listing program runs at a time in the whole process.
std::mutex & listing_lock() {
    static auto * m = new std::mutex;
    return *m;
}

std::mutex source_mutex;
std::function<Tavelle()> & source() {
    static auto * f = new std::function<Tavelle()>;
    return *f;
}

// The age must be strictly below the limit, so a limit of zero always misses.
std::optional<std::vector<Service>> cached(Harness h, Clock::duration younger_than) {
    std::lock_guard lock(listed().m);
    for (const auto & e : listed().entries)
        if (e.harness == h && Clock::now() - e.at < younger_than) return e.raw;
    return std::nullopt;
}

// Fetches the Tavelle data anew on each call, which is why callers pass the raw list and not an
// earlier result.
ServiceList classify(const std::vector<Service> & raw) {
    const Tavelle t = current_tavelle();
    ServiceList out;
    for (const auto & s : raw) {
        if (is_tavelle(s, t))
            out.own_names.push_back(s.name);
        else
            out.services.push_back(s);
    }
    return out;
}

// Bytes that are not valid UTF-8 come back untouched, because white space is recognised by
// character.
std::string trim(std::string_view s) {
    return platform::valid_utf8(s) ? std::string(platform::trim_white_space(s)) : std::string(s);
}

// An explicit port wins over the scheme's default: https without a port gives 443. An unlisted
// scheme without a port gives nothing, and is_tavelle then passes over that address.
std::optional<std::uint16_t> port_of(const platform::Url & u) {
    if (u.port) return u.port;
    if (u.scheme == "http" || u.scheme == "ws") return 80;
    if (u.scheme == "https" || u.scheme == "wss") return 443;
    if (u.scheme == "ftp") return 21;
    return std::nullopt;
}

std::string lower_ascii(std::string s) {
    for (char & c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Compares the name with letter case and punctuation evened out: "Tavelle-Ossler.Run" becomes
// "tavelle_ossler_run" and matches. Separators are not merged, so "tavelle--run" becomes
// "tavelle__run" and does not.
bool name_is_tavelle(std::string_view name) {
    std::string mapped;
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            mapped += ascii_alnum(static_cast<char>(c)) ? static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) : '_';
            ++i;
            continue;
        }
        // A non-ASCII character (one UTF-8 sequence) becomes one "_".
        mapped += '_';
        ++i;
        while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
    }
    return mapped == "tavelle_ossler_run" || mapped == "tavelle_run";
}

}  // namespace

nlohmann::ordered_json to_json(const Service & s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["name"] = s.name;
    j["target"] = s.target;
    return j;
}

std::vector<std::string> ServiceList::all_names() const {
    std::vector<std::string> out;
    for (const auto & s : services) out.push_back(s.name);
    out.insert(out.end(), own_names.begin(), own_names.end());
    return out;
}

// Addresses that do not parse are dropped silently, so services can end up shorter than the input.
Tavelle Tavelle::with(const std::vector<std::string> & service_addresses, std::uint16_t mcp_port,
                      std::optional<std::uint16_t> running_port) {
    Tavelle t;
    t.mcp_port = mcp_port;
    t.running_port = running_port;
    for (const auto & a : service_addresses)
        if (auto u = platform::parse_url(a)) t.services.push_back(std::move(*u));
    return t;
}

void set_tavelle_source(std::function<Tavelle()> f) {
    std::lock_guard lock(source_mutex);
    source() = std::move(f);
}

Tavelle current_tavelle() {
    std::function<Tavelle()> f;
    {
        std::lock_guard lock(source_mutex);
        // Copied out so that the callback runs without the lock; it may take its time or install
        // another source without a deadlock.
        f = source();
    }
    if (f) return f();
    // With no source installed, the launch configuration's service address and port 4545 are used,
    // and running_port stays unset.
    std::vector<std::string> addresses;
    if (const auto & service = launch::current().serviceUrl) addresses.push_back(*service);
    return Tavelle::with(addresses, 4545);
}

// Cuts each line at the first ": " and the last " - ", so the target may contain a dash itself:
// "files: npx my - server - ok" gives the name "files" and the target "npx my - server". A line
// without both marks, or with an empty name or target, is skipped.
std::vector<Service> parse_claude_list(const std::string & output) {
    std::vector<Service> out;
    for (const std::string & line : lines_of(output)) {
        // White space at the end goes; an indented line is a detail line.
        const std::string_view core = platform::valid_utf8(line) ? platform::trim_white_space(line) : std::string_view(line);
        // The trimmed view points into the line, so a start that has moved means leading white
        // space.
        const bool indented = core.data() != line.data();
        if (!core.empty() && !indented) {
            const std::string_view text(line.data(), core.size());
            const auto colon = text.find(": ");
            if (colon != std::string_view::npos) {
                const std::string_view rest = text.substr(colon + 2);
                const auto dash = rest.rfind(" - ");
                if (dash != std::string_view::npos) {
                    Service svc{trim(text.substr(0, colon)), trim(rest.substr(0, dash))};
                    if (!svc.name.empty() && !svc.target.empty()) out.push_back(std::move(svc));
                }
            }
        }
    }
    return out;
}

std::vector<Service> parse_codex_list(const std::string & output) {
    std::vector<Service> out;
    // Exceptions are turned off here: malformed or empty output gives a discarded value and thus
    // an empty list.
    const auto doc = nlohmann::json::parse(trim(output), nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return out;
    for (const auto & e : doc) {
        if (!e.is_object()) continue;
        const auto name = e.find("name");
        if (name == e.end() || !name->is_string()) continue;
        // Unlike in the Claude list, an entry without a usable transport stays, with an empty
        // target; its name can still be matched.
        Service s{name->get<std::string>(), ""};
        const auto transport = e.find("transport");
        if (transport != e.end() && transport->is_object()) {
            const auto url = transport->find("url");
            const auto command = transport->find("command");
            // A url takes precedence over a command. A command is joined with its string arguments
            // by blanks, so "npx" with "-y" and "srv" becomes "npx -y srv", which is_tavelle
            // splits into words again.
            if (url != transport->end() && url->is_string()) {
                s.target = url->get<std::string>();
            } else if (command != transport->end() && command->is_string()) {
                s.target = command->get<std::string>();
                const auto args = transport->find("args");
                if (args != transport->end() && args->is_array())
                    for (const auto & a : *args)
                        if (a.is_string()) s.target += " " + a.get<std::string>();
            }
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Decides from the text of the host alone, with no name lookup. Loopback and the all-zero address
// count in both IP families, as do localhost and names below it.
bool is_this_computer(const platform::Url & u) {
    if (!u.host || u.host->empty()) return false;
    const std::string & host = *u.host;
    if (host.front() == '[') {
        // inet_pton takes no brackets, so the first and last characters are cut off.
        const std::string inner = host.substr(1, host.size() - 2);
        unsigned char a[16];
        if (::inet_pton(AF_INET6, inner.c_str(), a) != 1) return false;
        bool zero80 = true;
        for (int i = 0; i < 10; ++i) zero80 = zero80 && a[i] == 0;
        if (!zero80) return false;
        bool rest_zero = true;
        for (int i = 10; i < 16; ++i) rest_zero = rest_zero && a[i] == 0;
        if (rest_zero) return true;  // "::"
        if (a[10] == 0 && a[11] == 0 && a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 1) return true;  // "::1"
        // Only an IPv4-mapped address (::ffff:a.b.c.d) reaches IPv4: an
        // IPv4-compatible one (::a.b.c.d) is an IPv6 address like any other,
        // routed to the network, ::127.0.0.1 included.
        const bool mapped = a[10] == 0xFF && a[11] == 0xFF;
        if (!mapped) return false;
        return a[12] == 127 || (a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0);
    }
    unsigned char v4[4];
    if (::inet_pton(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127 || (v4[0] | v4[1] | v4[2] | v4[3]) == 0;
    std::string domain = host;
    while (!domain.empty() && domain.back() == '.') domain.pop_back();
    domain = lower_ascii(domain);
    // The suffix ".localhost" is 10 characters long, so the size test demands something in front
    // of it.
    return domain == "localhost" || (domain.size() > 10 && domain.ends_with(".localhost"));
}

// Gives a form in which two hosts can be compared as text: brackets and trailing dots go and names
// become lower case, so "Example.COM." and "example.com" are equal.
std::optional<std::string> host_key(const platform::Url & u) {
    if (!u.host || u.host->empty()) return std::nullopt;
    const std::string & host = *u.host;
    if (host.front() == '[') return host.substr(1, host.size() - 2);
    unsigned char v4[4];
    if (::inet_pton(AF_INET, host.c_str(), v4) == 1) return host;
    std::string domain = host;
    while (!domain.empty() && domain.back() == '.') domain.pop_back();
    return lower_ascii(domain);
}

// The name decides first; after that one matching address anywhere in the target is enough. This
// also finds an address passed as an argument to a bridging command.
bool is_tavelle(const Service & s, const Tavelle & t) {
    if (name_is_tavelle(s.name)) return true;
    // Words of the target, split at white space and at quotes.
    std::vector<std::string> words;
    std::string word;
    const auto flush = [&] {
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
    };
    const std::string & target = s.target;
    for (std::size_t i = 0; i < target.size();) {
        const std::size_t at = i;
        char32_t c;
        if (platform::valid_utf8(target)) {
            c = platform::next_char(target, i);
        } else {
            c = static_cast<unsigned char>(target[i]);
            ++i;
        }
        if (c == U'"' || c == U'\'' || platform::is_white_space(c))
            flush();
        else
            word.append(target, at, i - at);
    }
    flush();

    for (const auto & w : words) {
        const auto sep = w.find("://");
        if (sep == std::string::npos) continue;
        std::size_t from = sep;
        while (from > 0) {
            const char c = w[from - 1];
            if (!(ascii_alnum(c) || c == '+' || c == '-' || c == '.')) break;
            --from;
        }
        // Drops closing punctuation stuck to the address, but never cuts into the "://" itself.
        std::size_t to = w.size();
        while (to > sep + 3 && std::string_view(")},;>]").find(w[to - 1]) != std::string_view::npos) --to;
        const auto url = platform::parse_url(std::string_view(w).substr(from, to - from));
        if (!url) continue;
        const auto port = port_of(*url);
        if (!port) continue;
        const bool local = is_this_computer(*url);
        // An unset running_port equals no port, so then only mcp_port can match here.
        if ((*port == t.mcp_port || *port == t.running_port) && local) return true;
        const auto key = host_key(*url);
        for (const auto & svc : t.services) {
            const auto svc_port = port_of(svc);
            // A service on this computer is told apart by its port, since other programs share the
            // host and the host has several spellings. For a service elsewhere the host alone
            // decides and the port is ignored.
            if (svc_port && is_this_computer(svc)) {
                if (*svc_port == *port && local) return true;
            } else {
                const auto svc_key = host_key(svc);
                if (key && svc_key && *key == *svc_key) return true;
            }
        }
    }
    return false;
}

std::variant<ServiceList, std::string> services(Harness h, int max_age_seconds) {
    if (auto raw = cached(h, std::chrono::seconds(max_age_seconds))) return classify(*raw);
    // Taken before waiting for the lock, so the second look accepts only entries stored during the
    // wait. Asked at 10 s and admitted at 14 s, it takes an entry from 12 s (2 s old, under 4) but
    // not one from 9 s.
    const auto asked = Clock::now();
    std::unique_lock listing(listing_lock());
    // Another caller may have listed this harness while this one waited.
    if (auto raw = cached(h, Clock::now() - asked)) return classify(*raw);

    std::uint64_t forgotten;
    {
        std::lock_guard lock(listed().m);
        // Read before the program starts, so a settings change at any point during the run shows
        // up as a different count below.
        forgotten = listed().forgotten;
    }
    const std::string name(harness::display_name(h));
    const Probe p = probe(h);
    if (!p.program) return name + " is not installed on this computer.";
    std::vector<std::string> args = {"mcp", "list"};
    if (h == Harness::Codex) args.push_back("--json");
    // The cache lock is not held here: cached answers and forget_listings need not wait for a run
    // of up to 45 seconds.
    const auto got = capture_in(*p.program, args, workspace(), harness_env(h), 45, harness::RUNS);
    if (!got) return name + " did not list its services in time. Try again.";
    auto raw = h == Harness::ClaudeCode ? parse_claude_list(got->text) : parse_codex_list(got->text);
    // A program that failed and listed nothing has not said the harness has
    // no services: that would drop a chosen service from a run unseen.
    if (!got->success && raw.empty()) return name + " could not list its services. Try again.";
    {
        std::lock_guard lock(listed().m);
        auto & list = listed().entries;
        // After a settings change the caller still gets this list, but it is not kept for later
        // requests.
        if (listed().forgotten == forgotten) {
            // Removing the old entry first keeps at most one for each harness.
            list.erase(std::remove_if(list.begin(), list.end(), [h](const Listed & e) { return e.harness == h; }),
                       list.end());
            list.push_back({h, Clock::now(), raw});
        }
    }
    // Released before sorting, so the next listing does not wait for the Tavelle callback.
    listing.unlock();
    return classify(raw);
}

// Clearing and counting share one lock: a listing under way either stored its entry before and
// loses it here, or sees the new count and stores nothing.
void forget_listings() {
    std::lock_guard lock(listed().m);
    listed().entries.clear();
    ++listed().forgotten;
}

}  // namespace agents
