#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "shell/shell_commands.h"
#include "vault/commands.h"
#include "engine/model_file.h"
#include "hardware/commands.h"
#include "i18n/i18n.h"
#include "launch/commands.h"
#include "settings/commands.h"
#include "../../platform/tests/temp_dir.h"
#include "view_fixture.h"
#include "vault/folder.h"

namespace twin_test {

namespace {

using commands::Json;
using commands::Outcome;
using commands::Request;

// Unsets the variables as well as making the folders, so values from the developer's own shell
// cannot reach code in this process that reads them later.
fs::path make_root() {
    fs::path r = ossler_test::make_private_root("twin-tests");
    for (const char * d : {"vault", "data", "bin"}) fs::create_directories(r / d);
    for (const char * v : {"TAVELLE_OSSLER_ACCOUNT_URL", "TAVELLE_OSSLER_SERVICE_URL", "TAVELLE_OSSLER_VAULT_DIR",
                           "TAVELLE_OSSLER_DATA_DIR", "TRANSCRIBE_MODEL"})
        ::unsetenv(v);
    return r;
}

// The static inside the function is built on the first call, which makes it usable while other
// statics are still being initialised.
ossler_test::OwnedFolder & holder() {
    static ossler_test::OwnedFolder h{make_root()};
    return h;
}

// The comma expression drops the reference and yields true; its purpose is the call, which makes
// the folder and clears the variables during static initialisation instead of waiting for the
// first env().
const bool root_ready = (holder(), true);

void script(const fs::path & file, const std::string & body) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before its mode changes and before anything can run it.
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    ::chmod(file.c_str(), 0755);
}

// Binds a stand-in: `work` decodes and answers; a forced outcome wins.
void fake(ViewEnv & e, const char * name, std::function<Outcome(Request &, Json &)> work) {
    // The handler keeps a reference to `e`, so the environment must outlive its routes; make_env
    // never frees it. The name is copied into a string because it is the key for both maps at call
    // time.
    e.routes.add(name, [&e, name = std::string(name), work](Request & rq) {
        Json seen = Json::object();
        // Runs before the lock is taken, because transcribe_chunk locks the same non-recursive
        // mutex inside `work`. It also runs when an outcome is forced, so counters still rise and
        // arguments are still decoded; if it throws, nothing is recorded and the forced outcome
        // stays for the next call.
        Outcome out = work(rq, seen);
        std::lock_guard lock(e.fakes.mu);
        e.fakes.last_args[name] = seen;
        if (auto it = e.fakes.forced.find(name); it != e.fakes.forced.end()) {
            out = it->second;
            // A forced outcome serves one call; the next call gets the normal answer again.
            e.fakes.forced.erase(it);
        }
        return out;
    });
}

Outcome nothing(Request &, Json &) { return Outcome::success(); }

void bind_fakes(ViewEnv & e) {
    auto & f = e.fakes;
    fake(e, "update_status", [](Request &, Json &) {
        return Outcome::success(Json{{"state", "current"}, {"current", "0.3.0"}, {"next", nullptr}, {"error", nullptr}});
    });
    fake(e, "update_check", nothing);
    fake(e, "update_restart", nothing);
    fake(e, "summary_choices", [](Request &, Json &) { return Outcome::success(Json{{"chosen", nullptr}, {"choices", Json::array()}}); });
    fake(e, "summarize", [](Request & rq, Json & seen) {
        seen["title"] = rq.string("title");
        seen["lines"] = rq.record("lines", [](const Json & v) {
            if (!v.is_array()) throw commands::TypeMismatch(commands::invalid_type(v, "a sequence"));
            return v;
        });
        // An absent job is recorded as null, so the key is present either way.
        seen["job"] = rq.opt_string("job") ? Json(*rq.opt_string("job")) : Json(nullptr);
        return Outcome::success(Json{{"summary", "About " + seen["title"].get<std::string>()}, {"actions", Json::array()}});
    });
    fake(e, "summarize_cancel", [](Request & rq, Json & seen) {
        seen["job"] = rq.string("job");
        return Outcome::success();
    });
    fake(e, "mcp_status", [](Request &, Json &) { return Outcome::success(Json{{"running", false}, {"port", 4545}}); });
    fake(e, "mcp_start", [](Request &, Json &) { return Outcome::success(Json(4545)); });
    fake(e, "agent_bridge_set", [](Request & rq, Json & seen) {
        seen["authUrl"] = rq.string("authUrl");
        seen["accountToken"] = rq.string("accountToken");
        seen["serviceUrl"] = rq.string("serviceUrl");
        seen["start"] = rq.boolean("start");
        return Outcome::success();
    });
    fake(e, "agent_bridge_get", [](Request &, Json &) {
        return Outcome::success(Json{{"authUrl", "https://a.example"}, {"accountToken", "tok"}});
    });
    fake(e, "deployment_get", [](Request &, Json &) {
        return Outcome::success(Json{{"accountPages", "https://a.example"}, {"room", nullptr}, {"service", nullptr}, {"announced", false}});
    });
    fake(e, "local_agents_status", [](Request &, Json &) { return Outcome::success(Json::array({Json{{"id", "codex"}}})); });
    fake(e, "local_agent_runs", [](Request &, Json &) { return Outcome::success(Json::array()); });
    fake(e, "local_agents_settings_get", [](Request &, Json &) { return Outcome::success(Json{{"harnesses", Json::object()}}); });
    // Serves both local_agents_services and local_agents_check. The name is recorded before it is
    // judged, so a test can still read a refused one through args().
    const auto harness = [](Request & rq, Json & seen) {
        const std::string h = rq.string("harness");
        seen["harness"] = h;
        if (h != "claude-code" && h != "codex") return Outcome::failure("Choose Claude Code or Codex.");
        return Outcome::success(Json::array({Json{{"name", "notes"}}}));
    };
    fake(e, "local_agents_services", harness);
    fake(e, "local_agents_check", harness);
    fake(e, "local_agent_join", [](Request & rq, Json & seen) {
        seen["sessionId"] = rq.string("sessionId");
        seen["harness"] = rq.string("harness");
        seen["topics"] = rq.strings("topics");
        seen["commands"] = rq.strings("commands");
        seen["service"] = rq.string("service");
        return Outcome::success(Json{{"runId", "run-1"}});
    });
    fake(e, "local_agent_leave", [](Request & rq, Json & seen) {
        seen["sessionId"] = rq.string("sessionId");
        return Outcome::success();
    });
    fake(e, "local_agent_desk", [](Request & rq, Json & seen) {
        seen["service"] = rq.string("service");
        if (seen["service"] == "") return Outcome::failure("No service.");
        return Outcome::success();
    });
    fake(e, "local_agents_settings_set", [](Request & rq, Json & seen) {
        seen["settings"] = rq.record("settings", [](const Json & v) {
            if (!v.is_object()) throw commands::TypeMismatch(commands::invalid_type(v, "struct AgentsSettings"));
            return v;
        });
        return Outcome::success(seen["settings"]);
    });
    fake(e, "service_trust", [](Request & rq, Json & seen) {
        seen["service"] = rq.string("service");
        if (seen["service"] == "") return Outcome::failure("The service address is not valid.");
        return Outcome::success(Json{{"origin", seen["service"]}, {"trusted", false}});
    });
    fake(e, "service_trust_list", [](Request &, Json &) { return Outcome::success(Json::array({"https://s.example"})); });
    fake(e, "service_trust_approve", [](Request & rq, Json & seen) {
        seen["service"] = rq.string("service");
        return Outcome::success(Json("https://" + seen["service"].get<std::string>()));
    });
    fake(e, "service_trust_ask_in_view", [&f](Request &, Json &) {
        ++f.in_view;
        return Outcome::success();
    });
    fake(e, "service_trust_forget", [](Request & rq, Json & seen) {
        seen["origin"] = rq.string("origin");
        return Outcome::success();
    });
    fake(e, "capture_alive", [&f](Request &, Json &) {
        ++f.captures;
        return Outcome::success();
    });
    fake(e, "menubar_set", [](Request & rq, Json & seen) {
        seen["snapshot"] = rq.record("snapshot", [](const Json & v) {
            // The order matters: contains() must pass before the const operator[] may be used. A
            // parsed 7 is accepted, while -1, 1.5 and "7" are refused with the same message as an
            // absent field.
            if (!v.is_object() || !v.contains("seq") || !v["seq"].is_number_unsigned())
                throw commands::TypeMismatch("missing field `seq`");
            return v;
        });
        return Outcome::success();
    });
    fake(e, "menubar_hide", [&f](Request &, Json &) {
        ++f.hides;
        return Outcome::success();
    });
    fake(e, "menubar_shown", [](Request &, Json &) { return Outcome::success(true); });
    fake(e, "export_markdown", [](Request & rq, Json & seen) {
        seen["filename"] = rq.string("filename");
        seen["content"] = rq.string("content");
        if (seen["filename"] == "") return Outcome::success();  // the dialog was cancelled
        return Outcome::success(Json("/saved/" + seen["filename"].get<std::string>()));
    });
    fake(e, "session_hold", [&f](Request & rq, Json & seen) {
        seen["active"] = rq.boolean("active");
        const auto page = rq.opt_string("page");
        // Without a page the call only sets the process-wide `held` flag; with one, `held` stays
        // untouched and the claim is recorded and answered.
        if (!page) {
            f.held = seen["active"].get<bool>();
            return Outcome::success();
        }
        // A page's claim: what reached the command, and the claim as the answer.
        seen["page"] = *page;
        // Copies just the fields that were sent, so a test can tell an absent field from an empty
        // one.
        for (const char * k : {"session", "title", "kind", "where"})
            if (auto v = rq.opt_string(k)) seen[k] = *v;
        if (*page == "bad") return Outcome::failure("The page needs an identifier.");
        // With page "p1", an active claim answers {"live": {"page": "p1"}} and an inactive one
        // {"live": null}.
        return Outcome::success(Json{{"live", seen["active"].get<bool>() ? Json{{"page", *page}} : Json(nullptr)}});
    });
    fake(e, "session_quit", [&f](Request &, Json &) {
        ++f.quits;
        return Outcome::success();
    });
    fake(e, "speech_model_status", [&f](Request &, Json &) {
        // Reports a download from the first speech_model_download on; none of these handlers
        // lowers the counter again.
        return Outcome::success(Json{{"installed", false}, {"downloading", f.downloads.load() > 0}});
    });
    fake(e, "speech_model_download", [&f](Request &, Json &) {
        ++f.downloads;
        return Outcome::success();
    });
    fake(e, "speech_model_remove", [](Request &, Json &) { return Outcome::success(Json{{"installed", false}}); });
    fake(e, "plugin_list", [](Request &, Json &) { return Outcome::success(Json{{"plugins", Json::array()}}); });
    for (const char * action : {"plugin_install", "plugin_cancel", "plugin_remove"}) {
        fake(e, action, [action](Request & rq, Json & seen) {
            seen["id"] = rq.string("id");
            // The command's own name is the key of the answer, so installing "x" gives
            // {"plugin_install": "x"} and shows which of the three handlers ran.
            return Outcome::success(Json{{action, seen["id"]}});
        });
    }
    fake(e, "refine_start", [](Request & rq, Json & seen) {
        seen["req"] = rq.record("req", [](const Json & v) {
            if (!v.is_object() || !v.contains("id")) throw commands::TypeMismatch("missing field `id`");
            return v;
        });
        return Outcome::success(Json("refine-1"));
    });
    for (const char * name : {"refine_status", "refine_cancel"}) {
        fake(e, name, [](Request & rq, Json & seen) {
            const std::string job = rq.string("jobId");
            seen["jobId"] = job;
            // The second accepted id contains a space, so it matches only if it arrives here fully
            // decoded.
            if (job != "refine-1" && job != "refine 2") return Outcome::failure("The task was not found.");
            return Outcome::success(Json{{"jobId", job}, {"state", "running"}});
        });
    }
    fake(e, "transcribe_chunk", [&f](Request & rq, Json & seen) {
        seen["lang"] = rq.string("lang");
        // Records the length of the base64 text, not of the audio it encodes: "AAAA" counts as 4.
        seen["bytes"] = rq.string("wavB64").size();
        if (auto m = rq.opt_string("model")) seen["model"] = *m;
        {
            // This block ends before `fake` locks the same mutex to record the call. A test that
            // holds decodes must clear `hold_decodes` under `mu` and then notify `decodes`, or the
            // call stays here.
            std::unique_lock lock(f.mu);
            ++f.decoding;
            f.decodes.notify_all();
            // Waiting releases `mu`, so force(), args() and other held decodes can go on
            // meanwhile. With no hold set it returns at once, and `decoding` goes up and down
            // under one lock.
            f.decodes.wait(lock, [&f] { return !f.hold_decodes; });
            --f.decoding;
            f.decodes.notify_all();
        }
        return Outcome::success(Json{{"text", "hello"}, {"words", Json::array({Json{{"w", "hello"}, {"t0", 0}, {"t1", 420}}})}});
    });
}

// Allocated once and not freed, since the routes and the view's callbacks keep pointers into it.
// The handlers are installed before the view opens, so the first request finds them in place.
ViewEnv * make_env() {
    auto * e = new ViewEnv();
    e->root = holder().path;
    e->vault = e->root / "vault";
    e->data = e->root / "data";
    e->bin = e->root / "bin";
    // Each call appends one line to each file. `${LLM_API_KEY-unset}` has no colon, so "unset" is
    // written only when the variable does not exist; one that is set but empty gives an empty
    // line.
    script(e->bin / "xdg-open", "printf '%s\\n' \"${LLM_API_KEY-unset}\" >> '" + (e->root / "opener-key").string() +
                                    "'; printf '%s\\n' \"$1\" >> '" + (e->root / "opened").string() + "'");
    // With `bin` first in PATH, a lookup of ffmpeg finds this script and fails with status 1,
    // whether or not the machine has a real one.
    script(e->bin / "ffmpeg", "exit 1");
    ::setenv("PATH", (e->bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
    vault::Environment venv;
    venv.launch_vault = e->vault;
    venv.data_dir = e->data;
    vault::testing::set_environment(venv);
    i18n::set_active("en");

    commands::install_shell_commands(e->routes);
    vault::install_commands(e->routes);
    hardware::install_commands(e->routes);
    launch::install_commands(e->routes);
    settings::install_commands(e->routes, engine::model_file_problem);
    bind_fakes(*e);

    twin::View::Options o;
    o.services.routes = &e->routes;
    // Reads the counter at each call, so a test that raises `shows` sees it in the next poll; the
    // other three stay 0.
    o.services.menubar_acts = [e] {
        return Json{{"show", e->shows.load()}, {"stop", 0}, {"restart", 0}, {"close", 0}};
    };
    o.services.close_asks = [e] { return e->asks.load(); };
    auto v = twin::View::open(std::move(o));
    // Without a view env() has nothing to return, so the whole program stops after the reason is
    // reported.
    if (!v) {
        ADD_FAILURE() << v.error();
        std::abort();
    }
    e->view = *v;
    return e;
}

}  // namespace

ViewEnv & env() {
    // Only the pointer is static. The environment is not destroyed at exit, so View's destructor
    // does not run while statics are being torn down.
    static ViewEnv * e = make_env();
    return *e;
}

// Uses up the waiting link; the next call gets a new one from boot_url, so many clients can be
// admitted in turn.
std::unique_ptr<Client> ViewEnv::admitted() {
    auto c = std::make_unique<Client>(port());
    auto link = view->twin()->boot_url();
    EXPECT_TRUE(link);
    const std::string target = link->substr(view->twin()->base().size());
    auto r = c->get(target);
    EXPECT_EQ(r.status, 303);
    const std::string set = r.header("set-cookie");
    // Keeps the name=value pair and drops the attributes: "a=b; Path=/" becomes "a=b".
    c->cookie = set.substr(0, set.find(';'));
    return c;
}

// Returns an empty string until the fake opener has run for the first time.
std::string ViewEnv::opened() const {
    std::ifstream in(root / "opened");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace twin_test
