#include "summarize/endpoint.h"

#include <algorithm>
#include <mutex>

#include "commands/json.h"
#include "i18n/i18n.h"
#include "platform/text.h"
#include "platform/url.h"
#include "services/service_http.h"
#include "summarize/prompt.h"
#include "summarize/values.h"

namespace summarize {

using commands::Json;
namespace chr = std::chrono;

namespace {

constexpr auto kConnectLimit = chr::seconds(30);
constexpr auto kProbeWait = chr::milliseconds(1600);
constexpr auto kProbeRequest = chr::milliseconds(800);
// The largest answer read from the server: a summary reply is a few
// kilobytes; anything near this is not one and is never held in full.
constexpr std::size_t kMaxReplyBytes = std::size_t(4) << 20;

// What one exchange gave: a transport failure, an answer past the size
// limit, or the answer's HTTP status with its body read as JSON (a body that
// is not JSON leaves the reader's error instead).
struct Exchanged {
    std::optional<std::string> failure;
    bool too_large = false;
    long status = 0;
    std::optional<std::string> bad_json;
    Json value;

    bool refused() const { return status < 200 || status > 299; }
};

// The key as the request sends it: without white space around it (a key
// read with its end of line, a keyring entry stored from a file, say);
// empty when there is none.
std::string_view sent_key(const LlmConfig & config) {
    return config.key ? platform::trim_white_space(*config.key) : std::string_view();
}

// The address of one request, read once: the base as configured followed by
// `path`. Refused before anything is sent, with the message that says why:
// a base with a user name or password, one that is not an http or https
// address, and a plain http address of another computer while a key is set
// (the key would travel in the clear). A key with a control character
// between its first and last character is refused too: a line break in it would end the Authorization header and
// send the rest as headers of its own. `path` goes onto the base's path,
// before its query and fragment, which stay as configured. The request goes
// to the reading's serialised form.
std::variant<std::string, SummaryFault> address_of(const std::string & base, std::string_view path,
                                                   const LlmConfig & config) {
    if (base_has_user_info(base))
        return failed(i18n::message("native.summarize.baseCredentials", {{"base", safe_endpoint_label(base)}}));
    if (std::ranges::any_of(sent_key(config),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return failed(i18n::message("native.summarize.requestFailed",
                                    {{"base", safe_endpoint_label(base)},
                                     {"reason", "the API key holds a line break or another control character; nothing was sent."}}) +
                      " " + i18n::text("native.summarize.checkKey"));
    std::string address = base;
    address.insert(std::min(address.find_first_of("?#"), address.size()), path);
    const auto u = platform::parse_web_address(address);
    if (!u)
        return failed(
            i18n::message("native.summarize.badBase", {{"base", safe_endpoint_label(base)}, {"reason", u.error()}}));
    if (config.key && !services::may_carry_secret(*u))
        return failed(i18n::message("native.summarize.keyOverHttp", {{"origin", u->origin()}}));
    return u->href();
}

platform::HttpRequest make_request(std::string url, const LlmConfig & config, chr::milliseconds limit) {
    platform::HttpRequest r;
    r.url = std::move(url);
    r.connect_timeout = kConnectLimit;
    r.read_timeout = chr::duration_cast<chr::seconds>(kSummaryLimit);
    r.total_timeout = std::max(limit, chr::milliseconds(1));
    r.max_body = kMaxReplyBytes;
    // The default address is a port of this computer that the user never
    // named, free for any user to take: only the user's own server there is
    // sent the text and the key.
    r.own_loopback_server = !config.base;
    // A server on this computer is asked directly: through a proxy of the
    // environment, "localhost" is the proxy's computer, and the text that
    // stays on this one would leave it.
    if (endpoint_is_loopback(r.url) || services::is_loopback(r.url)) r.env_proxy = false;
    if (config.key) r.headers.emplace_back("Authorization", "Bearer " + std::string(sent_key(config)));
    return r;
}

Exchanged exchange(platform::HttpClient & client, const platform::HttpRequest & rq) {
    Exchanged out;
    auto answer = client.request(rq);
    if (!answer) {
        out.too_large = answer.error() == platform::answer_too_long(rq.max_body);
        out.failure = answer.error();
        return out;
    }
    out.status = answer->status;
    try {
        out.value = Json::parse(answer->body);
    } catch (const Json::exception & e) {
        // The reader quotes what it read of the token it stopped in: for a
        // reply cut off inside a string, all of that string. It is cut to a
        // short line once the key is out of it.
        out.bad_json = platform::lossy_utf8(e.what());
    }
    return out;
}

chr::milliseconds until(Clock::time_point t) {
    const auto left = chr::duration_cast<chr::milliseconds>(t - Clock::now());
    return left.count() > 0 ? left : chr::milliseconds(0);
}

SummaryFault request_failed(const std::string & base, const std::string & reason) {
    return failed(i18n::message("native.summarize.requestFailed", {{"base", safe_endpoint_label(base)}, {"reason", reason}}));
}

// The default address held by a server of another user: nothing was sent.
SummaryFault other_users_server() {
    return failed(i18n::message("native.summarize.otherUsersServer",
                                {{"base", i18n::message("native.summarize.probe", {{"base", std::string(kDefaultBase)}})}}));
}

bool held_by_another_user(const Exchanged & got) { return got.failure && *got.failure == platform::kOtherUsersServer; }

std::mutex & default_base_lock() {
    static std::mutex * m = new std::mutex;
    return *m;
}
std::optional<std::string> & default_base_override() {
    static std::optional<std::string> * b = new std::optional<std::string>;
    return *b;
}

// The base the engine connects to when the settings hold none.
std::string default_base() {
    std::lock_guard lock(default_base_lock());
    return default_base_override().value_or(std::string(kDefaultBase));
}

SummaryFault no_answer_in_time(const std::string & base) {
    return request_failed(base, i18n::text("native.summarize.noAnswerInTime"));
}

// A text quoting what the server sent, with the key taken out wherever the
// server repeated it.
std::string without_key(std::string text, const LlmConfig & config) {
    const std::string_view key = sent_key(config);
    if (!key.empty())
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), "…");
    return text;
}

// The server's own words in an error answer: OpenAI's {"error":{"message"}},
// or a plain "error", "message" or "detail" text; one line of at most 200
// characters, with the key itself taken out should the server repeat it.
std::string refusal_detail(const Json & v, const LlmConfig & config) {
    if (!v.is_object()) return {};
    std::string text;
    const auto pick = [&](const Json & obj, const char * name) {
        auto it = obj.find(name);
        if (text.empty() && it != obj.end() && it->is_string()) text = it->get<std::string>();
    };
    if (auto e = v.find("error"); e != v.end() && e->is_object()) pick(*e, "message");
    pick(v, "error");
    pick(v, "message");
    pick(v, "detail");
    text = without_key(std::move(text), config);
    for (char & c : text)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return std::string(platform::trim_white_space(platform::first_chars(platform::lossy_utf8(text), 200)));
}

// An answer outside 2xx: the server refused the request. Said with its status,
// its own reason when it gave one, and for 401 and 403 what to do about the key.
SummaryFault refused(const std::string & base, const Exchanged & got, const LlmConfig & config) {
    const std::string status = std::to_string(got.status);
    std::string detail = got.bad_json ? std::string() : refusal_detail(got.value, config);
    if (!detail.empty() && !detail.ends_with('.') && !detail.ends_with('!') && !detail.ends_with('?') &&
        !detail.ends_with("…"))
        detail += '.';
    std::string text = detail.empty() ? i18n::message("native.summarize.refused", {{"base", safe_endpoint_label(base)}, {"status", status}})
                                      : i18n::message("native.summarize.refusedSaying",
                                                      {{"base", safe_endpoint_label(base)}, {"status", status}, {"detail", detail}});
    if (got.status == 401 || got.status == 403)
        text += " " + i18n::text(config.key ? "native.summarize.checkKey" : "native.summarize.needsKey");
    return failed(std::move(text));
}

const Json * message_of(const Json & v) {
    if (!v.is_object()) return nullptr;
    auto choices = v.find("choices");
    if (choices == v.end() || !choices->is_array() || choices->empty()) return nullptr;
    const Json & first = (*choices)[0];
    if (!first.is_object()) return nullptr;
    auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return nullptr;
    return &*message;
}

std::string string_member(const Json * obj, const char * name) {
    return obj ? commands::text_member(*obj, name).value_or(std::string()) : std::string();
}

}  // namespace

std::string strip_reasoning(std::string text) {
    for (;;) {
        const auto open = text.find("<think>");
        const auto close = text.find("</think>");
        if (open == std::string::npos || close == std::string::npos || open > close) break;
        text.erase(open, close + 8 - open);
    }
    return std::string(platform::trim_white_space(text));
}

std::variant<Resolved, SummaryFault> resolve_base(const Call & call, const std::shared_ptr<platform::HttpClient> & client,
                                                  const LlmConfig & config, bool * refused_out) {
    const std::string base = config.base.value_or(default_base());
    if (call.control->closed()) return cancelled_fault();
    auto models = address_of(base, "/models", config);
    if (auto * refused = std::get_if<SummaryFault>(&models)) return std::move(*refused);
    const auto wait_deadline = std::min(Clock::now() + kProbeWait, call.deadline);
    std::optional<Resolved> found;
    if (Clock::now() < wait_deadline) {
        std::optional<Exchanged> got;
        const auto waited = call.request<Exchanged>(
            wait_deadline,
            [client, rq = make_request(std::get<std::string>(models), config, std::min(kProbeRequest, until(wait_deadline)))] {
                return exchange(*client, rq);
            },
            got);
        if (waited == Call::Waited::Cancelled) return cancelled_fault();
        if (waited == Call::Waited::Done && held_by_another_user(*got)) return other_users_server();
        // A server that refuses the key, or refuses to list its models when no model is
        // configured, answered: it is not silent, and its refusal says why no summary comes.
        if (waited == Call::Waited::Done && !got->failure && got->refused() &&
            (got->status == 401 || got->status == 403 || !config.model)) {
            if (refused_out) *refused_out = true;
            return refused(base, *got, config);
        }
        if (waited == Call::Waited::Done && !got->failure && !got->bad_json) {
            if (config.model) {
                found = Resolved{base, *config.model};
            } else if (const Json & v = got->value; v.is_object()) {
                auto data = v.find("data");
                if (data != v.end() && data->is_array() && !data->empty() && (*data)[0].is_object()) {
                    auto id = (*data)[0].find("id");
                    if (id != (*data)[0].end() && id->is_string()) found = Resolved{base, id->get<std::string>()};
                }
            }
        }
    }
    if (found) return *found;
    if (call.time_left().count() == 0) return no_answer_in_time(base);
    const std::string shown =
        config.base ? safe_endpoint_label(*config.base) : i18n::message("native.summarize.probe", {{"base", std::string(kDefaultBase)}});
    return failed(i18n::message("native.summarize.noEndpoint", {{"base", shown}}));
}

std::optional<ProbeSilence> endpoint_probe(const LlmConfig & config) {
    const Call call{harness::Control::create(), &harness::RUNS, Clock::now() + kSummaryLimit};
    bool refusal = false;
    auto resolved = resolve_base(call, call.agent(), config, &refusal);
    call.control->close(false);  // shuts the probe's client down; it ran no child
    if (std::holds_alternative<Resolved>(resolved)) return std::nullopt;
    return ProbeSilence{std::get<SummaryFault>(resolved).error, refusal};
}

std::optional<std::string> endpoint_silence(const LlmConfig & config) {
    auto silence = endpoint_probe(config);
    if (!silence) return std::nullopt;
    return std::move(silence->message);
}

Outcome via_openai(const LlmConfig & config, const std::string & prompt, const Call & call) {
    const auto client = call.agent();
    auto resolved = resolve_base(call, client, config);
    if (auto * fault = std::get_if<SummaryFault>(&resolved)) return Outcome::of(*fault);
    const auto & [base, model] = std::get<Resolved>(resolved);
    if (call.control->closed()) return Outcome::of(cancelled_fault());

    const auto wait_deadline = std::min(Clock::now() + kSummaryLimit, call.deadline);
    if (Clock::now() >= wait_deadline) return Outcome::of(no_answer_in_time(base));

    // Members in alphabetical order, as the plain JSON object writes them.
    const nlohmann::json body = {
        {"messages",
         {{{"content", std::string(kSectionInstructions)}, {"role", "system"}}, {{"content", prompt}, {"role", "user"}}}},
        {"model", model},
        {"temperature", 0.3},
    };
    auto chat = address_of(base, "/chat/completions", config);
    if (auto * refused = std::get_if<SummaryFault>(&chat)) return Outcome::of(std::move(*refused));
    platform::HttpRequest rq = make_request(std::get<std::string>(chat), config, until(wait_deadline));
    rq.method = "POST";
    rq.headers.emplace_back("Content-Type", "application/json");
    rq.body = body.dump();

    std::optional<Exchanged> got;
    const auto waited = call.request<Exchanged>(wait_deadline, [client, rq] { return exchange(*client, rq); }, got);
    if (waited == Call::Waited::Cancelled) return Outcome::of(cancelled_fault());
    if (waited != Call::Waited::Done) return Outcome::of(no_answer_in_time(base));
    if (got->too_large)
        return Outcome::of(failed(i18n::message("native.summarize.replyTooLarge", {{"base", safe_endpoint_label(base)}, {"mb", std::to_string(kMaxReplyBytes >> 20)}})));
    if (held_by_another_user(*got)) return Outcome::of(other_users_server());
    if (got->failure) return Outcome::of(request_failed(base, *got->failure));
    if (got->refused()) return Outcome::of(refused(base, *got, config));
    if (got->bad_json) {
        SummaryFault fault = failed(i18n::message(
            "native.summarize.badJson", {{"base", safe_endpoint_label(base)}, {"reason", platform::first_chars(without_key(*got->bad_json, config), 200)}}));
        // The log keeps the reader's complaint without its quote of the reply.
        fault.logged = i18n::message("native.summarize.badJson", {{"base", safe_endpoint_label(base)},
                                                                  {"reason", got->bad_json->substr(0, got->bad_json->find("; last read:"))}});
        return Outcome::of(std::move(fault));
    }

    const Json * message = message_of(got->value);
    std::string text = strip_reasoning(string_member(message, "content"));
    if (text.empty()) text = std::string(platform::trim_white_space(string_member(message, "reasoning_content")));
    if (text.empty()) return Outcome::of(failed(i18n::message("native.summarize.emptyMessage", {{"base", safe_endpoint_label(base)}})));

    const auto reply = parse_json(text);
    if (!reply)
        return Outcome::of(no_summary_in("native.summarize.modelNoJson", text));
    if (reply->summary.empty()) return Outcome::of(failed(i18n::text("native.summarize.modelEmpty")));
    return Outcome::of(SummaryOut{reply->summary, open_actions(reply->actions), model});
}

void testing::set_default_base(std::optional<std::string> base) {
    std::lock_guard lock(default_base_lock());
    default_base_override() = std::move(base);
}

}  // namespace summarize
