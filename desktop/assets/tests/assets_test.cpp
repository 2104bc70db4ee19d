/*
 * Checks the embedded files, the configuration, the permission rules and the start-up context of
 * the real build rather than of made-up data. The asset tests compare the compiled-in table with
 * the web build on disk, so both must come from the same build. Request paths and permissions are
 * run as tables of cases, one test for each row.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <vector>
#include <string>

#include "assets/asset_table.h"
#include "assets/config.h"
#include "assets/context.h"
#include "assets/hash.h"
#include "assets/permissions.h"

namespace fs = std::filesystem;

namespace {

// OSSLER_SOURCE_DIR is set when the tests are compiled, so the source tree must still be at that
// place when they run.
const fs::path kDist = fs::path(OSSLER_SOURCE_DIR) / "web" / "dist";

// Binary mode keeps line ends as they are, which the byte comparison needs. A file that cannot be
// opened gives an empty string.
std::string slurp(const fs::path & p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Brings file names into the form of the table's paths: relative to the build folder, forward
// slashes on each platform, and a leading slash, as in "/assets/x.js".
std::set<std::string> dist_paths() {
    std::set<std::string> out;
    for (const auto & e : fs::recursive_directory_iterator(kDist)) {
        if (!e.is_regular_file()) continue;
        std::string p = fs::relative(e.path(), kDist).generic_string();
        p.insert(p.begin(), '/');
        out.insert(std::move(p));
    }
    return out;
}

}  // namespace

// The loop proves that each embedded file equals its source; the comparison of the two path sets
// at the end also finds files that were left out of the table.
TEST(EmbeddedAssets, HoldExactlyTheFilesOfTheBuildByteForByte) {
    ASSERT_TRUE(fs::exists(kDist / "index.html")) << "build the interface first";
    std::set<std::string> embedded;
    for (const auto & a : assets::all()) {
        embedded.insert(std::string(a.path));
        const auto bytes = assets::unpack(a);
        ASSERT_TRUE(bytes) << a.path;
        // The leading slash has to go: joining a path with an absolute one would drop kDist.
        const std::string file = slurp(kDist / std::string(a.path.substr(1)));
        EXPECT_EQ(bytes->size(), file.size()) << a.path;
        EXPECT_TRUE(*bytes == file) << a.path << " differs from the build";
        // Compression can make a tiny file slightly larger, so 64 bytes of growth are tolerated.
        EXPECT_LT(a.packed_size, a.size + 64) << a.path;
    }
    EXPECT_EQ(embedded, dist_paths());
}

// Follows references from the page through the scripts and expects to reach exactly the scripts
// and stylesheets under "/assets/". A leftover file nobody loads fails the test, and so does a
// page reference to a file that is not embedded.
TEST(EmbeddedAssets, IndexReferencesExactlyTheScriptsAndStylesheetsOfTheTable) {
    const auto page = assets::serve("/index.html");
    ASSERT_EQ(page.status, 200);
    std::set<std::string> referenced;
    // The optional dot stays outside the group, so "./assets/x.js" and "/assets/x.js" both yield
    // the table's form.
    static const std::regex ref(R"#((?:src|href)="\.?(/assets/[^"]+\.(?:js|css))")#");
    for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), ref); it != std::sregex_iterator(); ++it) {
        referenced.insert((*it)[1].str());
    }
    std::set<std::string> in_table;
    for (const auto & a : assets::all()) {
        const std::string p(a.path);
        if (p.starts_with("/assets/") && (p.ends_with(".js") || p.ends_with(".css"))) in_table.insert(p);
    }
    EXPECT_FALSE(referenced.empty());
    // A module loaded on demand is named by the script that imports it ("./name-hash.js").
    static const std::regex lazy(R"#(["'`]\./([A-Za-z0-9_-]+\.js)["'`])#");
    // A work list: it starts with what the page names and grows by each newly found script, whose
    // own imports are then searched too.
    for (std::vector<std::string> todo(referenced.begin(), referenced.end()); !todo.empty();) {
        const std::string script = todo.back();
        todo.pop_back();
        if (!script.ends_with(".js")) continue;
        // The text needs a name of its own, because the regex iterators point into it during the
        // loop.
        const auto body = assets::serve(script).body;
        for (auto it = std::sregex_iterator(body.begin(), body.end(), lazy); it != std::sregex_iterator(); ++it) {
            const std::string chunk = "/assets/" + (*it)[1].str();
            // The table check drops strings that merely look like a module name. The insert
            // succeeds only the first time, so scripts that import each other do not loop forever.
            if (in_table.contains(chunk) && referenced.insert(chunk).second) todo.push_back(chunk);
        }
    }
    EXPECT_EQ(referenced, in_table);
}

// Guards the promise that lets find probe once: no two paths share a slot.
TEST(EmbeddedAssets, EveryPathHasItsOwnSlot) {
    std::set<std::size_t> slots;
    for (const auto & a : assets::all()) {
        // Compares addresses, so find must return the very entry of the table and not an equal
        // one.
        EXPECT_EQ(assets::find(a.path), &a);
        // Must stay the same formula as in find, or the count below says nothing about real
        // lookups.
        slots.insert(assets::path_hash(a.path, assets::kAssetTable.seed) & (assets::kAssetTable.slot_count - 1));
    }
    EXPECT_EQ(slots.size(), assets::all().size());
    // A power of two has no bit in common with its predecessor: 8 & 7 is 0, while 6 & 5 is 4.
    EXPECT_EQ(assets::kAssetTable.slot_count & (assets::kAssetTable.slot_count - 1), 0u);
}

// One request with its expected answer; type is compared only when status is 200.
struct ServeCase {
    const char * request;
    int status;
    const char * type;
};

class Serving : public ::testing::TestWithParam<ServeCase> {};

TEST_P(Serving, AnswersRequestPaths) {
    const auto c = GetParam();
    const auto s = assets::serve(c.request);
    EXPECT_EQ(s.status, c.status) << c.request;
    if (c.status == 200) EXPECT_EQ(s.content_type, c.type) << c.request;
    else EXPECT_TRUE(s.body.empty());
}

// The rows cover the default page, the cut at "?" or "#", an escape ("%69" is 6 * 16 + 9 = 105,
// the letter i), a missing leading slash, ".." plain and escaped, an escaped NUL, a bad digit, a
// cut-off escape and names not in the table.
INSTANTIATE_TEST_SUITE_P(
    Paths, Serving,
    ::testing::Values(ServeCase{"/index.html", 200, "text/html; charset=utf-8"},
                      ServeCase{"/", 200, "text/html; charset=utf-8"},
                      ServeCase{"", 200, "text/html; charset=utf-8"},
                      ServeCase{"/index.html?k=abc#/kit", 200, "text/html; charset=utf-8"},
                      ServeCase{"/%69ndex.html", 200, "text/html; charset=utf-8"},
                      ServeCase{"/index.htm", 404, ""}, ServeCase{"index.html", 404, ""},
                      ServeCase{"/../index.html", 404, ""}, ServeCase{"/assets/%2e%2e/index.html", 404, ""},
                      ServeCase{"/index.html%00", 404, ""}, ServeCase{"/%zz", 404, ""}, ServeCase{"/%", 404, ""},
                      ServeCase{"/assets/missing.js", 404, ""}));

TEST(EmbeddedAssets, ServesScriptsAndStylesWithTheirTypes) {
    int js = 0, css = 0;
    for (const auto & a : assets::all()) {
        const std::string p(a.path);
        const auto s = assets::serve(p);
        // Every table path has to come through the decoding and checks of serve unchanged; an
        // embedded name containing ".." would stop here.
        ASSERT_EQ(s.status, 200) << p;
        // The comparison adds 1 for a match and 0 otherwise, so the counters hold the files with
        // the right type.
        if (p.ends_with(".js")) js += s.content_type == "text/javascript; charset=utf-8";
        if (p.ends_with(".css")) css += s.content_type == "text/css; charset=utf-8";
    }
    EXPECT_GE(js, 1);
    EXPECT_GE(css, 1);
}

TEST(EmbeddedAssets, RecordsTheHashesOfThePageInlineScripts) {
    const auto hashes = assets::script_hashes();
    // Tied to the page: adding or removing an inline script in index.html changes this number.
    EXPECT_EQ(hashes.size(), 3u);
    // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character that takes 43 characters
    // and one "=" of padding.
    static const std::regex form(R"('sha256-[A-Za-z0-9+/]{43}=')");
    for (const auto h : hashes) EXPECT_TRUE(std::regex_match(std::string(h), form)) << h;
}

TEST(AppConfig, HoldsTheProductSettings) {
    const auto & c = assets::app_config();
    EXPECT_EQ(c.product_name, "Tavelle Ossler");
    EXPECT_EQ(c.package_name, "ossler-desktop");
    EXPECT_EQ(c.description, "Tavelle Ossler \u2014 structure any meeting, locally");
    // The version comes from the build, so this text has to move with the project version.
    EXPECT_EQ(c.version, "0.3.0");
    ASSERT_EQ(c.windows.size(), 1u);
    const auto & w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.page, "index.html");
    EXPECT_EQ(w.title, "Tavelle Ossler");
    EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height), std::make_tuple(1280, 920, 860, 600));
    // Only the workers the build puts beside the program are named.
    EXPECT_EQ(c.workers, (std::vector<std::string>{"bin/tapwell", "bin/lexstamp", "bin/sagebox"}));
    // Takes the last part of each name, "tapwell" from "bin/tapwell", and looks for it in the
    // folder the build writes programs to.
    for (const auto & w : c.workers)
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(OSSLER_BIN_DIR) / std::filesystem::path(w).filename())) << w;
    EXPECT_FALSE(c.content_security_policy);
    EXPECT_TRUE(c.updater.require_signed_version);
    ASSERT_EQ(c.updater.endpoints.size(), 1u);
    // The host is chosen at build time, so only the fixed end of the address can be compared.
    EXPECT_TRUE(c.updater.endpoints[0].ends_with("/ossler/latest.json"));
    EXPECT_EQ(c.dev_url, "http://127.0.0.1:3100");
}

TEST(AppConfig, ParsesVersionsAndEndpoints) {
    struct Case {
        const char * text;
        bool ok;
        unsigned major, minor, patch;
        const char * pre;
    };
    // The refused rows are a missing part, a leading zero, an empty pre-release, a letter in
    // front, a fourth part and empty text; their zeros are fillers that are not compared.
    for (const Case c : {Case{"0.3.0", true, 0, 3, 0, ""}, Case{"10.20.30-beta.1+build", true, 10, 20, 30, "beta.1"},
                         Case{"1.2", false, 0, 0, 0, ""}, Case{"1.02.3", false, 0, 0, 0, ""}, Case{"1.2.3-", false, 0, 0, 0, ""},
                         Case{"v1.2.3", false, 0, 0, 0, ""}, Case{"1.2.3.4", false, 0, 0, 0, ""}, Case{"", false, 0, 0, 0, ""}}) {
        const auto v = assets::parse_semver(c.text);
        ASSERT_EQ(v.has_value(), c.ok) << c.text;
        if (!v) continue;
        EXPECT_EQ(std::tie(v->major, v->minor, v->patch), std::tie(c.major, c.minor, c.patch)) << c.text;
        EXPECT_EQ(v->pre, c.pre);
    }
    // Both trailing slashes are removed before the path is added, so no double slash remains.
    EXPECT_EQ(assets::update_endpoint("https://svc.example//"), "https://svc.example/ossler/latest.json");
    EXPECT_FALSE(assets::valid_pubkey("RWQ"));
    // The length is right here, so the refusal has to come from the decoding or from the decoded
    // text, unlike the short key before it.
    EXPECT_FALSE(assets::valid_pubkey(std::string(152, '!')));
}

// One call as permits sees it, with the expected verdict.
struct PermissionCase {
    const char * window;
    bool own_page;
    const char * command;
    bool allowed;
};

class Permissions : public ::testing::TestWithParam<PermissionCase> {};

TEST_P(Permissions, GrantOnlyReadingFacilitiesAndDragging) {
    const auto c = GetParam();
    EXPECT_EQ(assets::permits(c.window, c.own_page, c.command), c.allowed) << c.window << " " << c.command;
}

// The refused rows include operations no set lists, facilities without a set, a missing bar and
// "windows", which shows that the facility is compared whole and not by its beginning.
// "vault_save" passes only because its window and page are right, since permits leaves the name
// itself to the dispatcher.
INSTANTIATE_TEST_SUITE_P(
    Table, Permissions,
    ::testing::Values(
        PermissionCase{"main", true, "plugin:window|is_fullscreen", true},
        PermissionCase{"main", true, "plugin:window|start_dragging", true},
        PermissionCase{"main", true, "plugin:window|inner_size", true},
        PermissionCase{"main", true, "plugin:event|listen", true},
        PermissionCase{"main", true, "plugin:path|join", true},
        PermissionCase{"main", true, "plugin:tray|set_tooltip", true},
        PermissionCase{"main", true, "plugin:window|set_size", false},
        PermissionCase{"main", true, "plugin:window|set_position", false},
        PermissionCase{"main", true, "plugin:window|close", false},
        PermissionCase{"main", true, "plugin:window|show", false},
        PermissionCase{"main", true, "plugin:window|hide", false},
        PermissionCase{"main", true, "plugin:window|set_focus", false},
        PermissionCase{"main", true, "plugin:dialog|save", false},
        PermissionCase{"main", true, "plugin:dialog|message", false},
        PermissionCase{"main", true, "plugin:updater|check", false},
        PermissionCase{"main", true, "plugin:window", false},
        PermissionCase{"main", true, "plugin:windows|is_fullscreen", false},
        PermissionCase{"main", true, "vault_save", true},
        PermissionCase{"main", true, "", false},
        PermissionCase{"main", false, "plugin:window|is_fullscreen", false},
        PermissionCase{"main", false, "vault_save", false},
        PermissionCase{"other", true, "plugin:window|is_fullscreen", false}));

TEST(AppContext, BuildsOnItsOwnThread) {
    const auto r = assets::build_context_on_thread();
    // The text after << is evaluated only when the assertion fails, and then the variant does hold
    // a string; otherwise std::get would throw.
    ASSERT_TRUE(std::holds_alternative<assets::AppContext>(r)) << std::get<std::string>(r);
    const auto & ctx = std::get<assets::AppContext>(r);
    EXPECT_EQ(ctx.config->product_name, "Tavelle Ossler");
    EXPECT_EQ(ctx.capability->identifier, "main");
    EXPECT_EQ(ctx.assets.size(), assets::all().size());
    EXPECT_EQ(assets::operations_of("core:window:allow-start-dragging"), std::vector<std::string>{"window|start_dragging"});
}
