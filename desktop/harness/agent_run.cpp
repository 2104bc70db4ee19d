/*
 * Runs one agent program and turns its output into either an answer or a reason why there is none.
 * run_in clears an old answer file, hands the process to run_process, and then sorts the result:
 * not started, refused, stopped early, or ended by itself. Only the last can yield a Ran.
 * parse_claude and parse_codex gather the answer and tool names from the JSON lines that
 * each_event feeds them, and failure_detail reads the same output again when no usable answer was
 * found.
 */
#include "harness/agent_run.h"

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/text.h"

namespace harness {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kDetailMax = 2048;
constexpr std::size_t kResultNoteMax = 400;
// Counted in bytes. It also keeps the subtraction in failure_detail from going below zero, so
// raise it only together with kDetailMax.
constexpr std::size_t kStderrTail = 800;
constexpr std::string_view kNoErrorText = "no error text: the harness wrote no result and nothing to stderr";

std::string trim(std::string_view s) { return std::string(platform::trim_white_space(s)); }

// Each line of the output that parses as JSON, in order.
template <class F>
void each_event(std::string_view output, F && f) {
    // The JSON parser rejects invalid UTF-8, so the bytes are repaired first; otherwise one bad
    // byte would lose its whole line.
    const std::string text = platform::lossy_utf8(output);
    std::size_t start = 0;
    // The last line needs no newline. After a final newline, start equals the size, the empty rest
    // is skipped and the break below ends the loop.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string trimmed = trim(line);
        if (!trimmed.empty()) {
            // With exceptions off, a line that isn't JSON comes back as a discarded value, so
            // ordinary log text among the events is passed over.
            Json event = Json::parse(trimmed, nullptr, false);
            if (!event.is_discarded()) f(event);
        }
        if (end == text.size()) break;
        start = end + 1;
    }
}

// The event's "type" when it is a string.
std::optional<std::string> type_of(const Json & event) {
    // A line such as 42 or [] is valid JSON too, and has no members to look up.
    if (!event.is_object()) return std::nullopt;
    auto it = event.find("type");
    if (it == event.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The pointer refers into the object and is good only as long as the event lives, which is one
// callback; callers copy what they keep. They must also check the value's type themselves.
const Json * member(const Json & object, const char * key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool is_true(const Json * v) { return v && v->is_boolean() && v->get<bool>(); }

// The text from the first character boundary at or after `n` bytes before
// its end.
std::string tail_within(std::string_view text, std::size_t n) {
    if (text.size() <= n) return std::string(text);
    // Bytes of the form 10xxxxxx continue a character, so the start moves forward past them. The
    // result may be shorter than n but never longer: for "aé" (3 bytes) and n = 1 it is empty.
    std::size_t from = text.size() - n;
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    return std::string(text.substr(from));
}

std::optional<std::string> answer_file_of(const Launch & launch) {
    // Stopping one short of the end means a final "-o" with no value after it is ignored. The
    // first "-o" wins.
    for (std::size_t i = 0; i + 1 < launch.args.size(); ++i)
        if (launch.args[i] == "-o") return launch.args[i + 1];
    return std::nullopt;
}

}  // namespace

Parsed parse_claude(std::string_view output) {
    Parsed p;
    each_event(output, [&](const Json & e) {
        const auto type = type_of(e);
        if (!type) return;
        if (*type == "result") {
            // The last result event decides: an error or blank result after a good one leaves no
            // answer.
            p.answer.reset();
            if (is_true(member(e, "is_error"))) return;
            const Json * r = member(e, "result");
            // Trimming serves only to test for blank text; the answer itself is kept as written.
            if (r && r->is_string() && !trim(r->get_ref<const std::string &>()).empty()) p.answer = r->get<std::string>();
        } else if (*type == "assistant") {
            const Json * message = member(e, "message");
            const Json * content = message ? member(*message, "content") : nullptr;
            if (!content || !content->is_array()) return;
            for (const auto & part : *content) {
                const auto part_type = type_of(part);
                const Json * name = member(part, "name");
                if (part_type == "tool_use" && name && name->is_string()) p.tools.push_back(name->get<std::string>());
            }
        }
    });
    return p;
}

// The last completed agent message is the answer, but a failure event anywhere in the stream
// outweighs it, whether it came before or after. Tool names are kept either way.
Parsed parse_codex(std::string_view output, const std::optional<std::string> & answer_file) {
    Parsed p;
    bool failed = false;
    each_event(output, [&](const Json & e) {
        const auto type = type_of(e);
        if (!type) return;
        if (*type == "turn.failed" || *type == "error") {
            failed = true;
        } else if (*type == "item.completed") {
            const Json * item = member(e, "item");
            if (!item) return;
            const auto item_type = type_of(*item);
            if (item_type == "agent_message") {
                const Json * text = member(*item, "text");
                p.answer = text && text->is_string() ? std::optional(text->get<std::string>()) : std::nullopt;
            } else if (item_type == "mcp_tool_call") {
                const Json * server = member(*item, "server");
                const Json * tool = member(*item, "tool");
                // Gives "server.tool", with "?" for a part that is missing or not a string, as in
                // "?.search".
                p.tools.push_back((server && server->is_string() ? server->get<std::string>() : "?") + "." +
                                  (tool && tool->is_string() ? tool->get<std::string>() : "?"));
            }
        }
    });
    if (failed) {
        p.answer.reset();
        return p;
    }
    // The file's text is used only when the stream gave no message.
    if (!p.answer && answer_file) p.answer = *answer_file;
    if (p.answer && trim(*p.answer).empty()) p.answer.reset();
    return p;
}

std::string failure_detail(Harness h, std::string_view output, std::string_view stderr_bytes) {
    std::vector<std::string> results;
    if (h == Harness::ClaudeCode) {
        each_event(output, [&](const Json & e) {
            if (type_of(e) != "result" || !is_true(member(e, "is_error"))) return;
            const Json * r = member(e, "result");
            const Json * sub = member(e, "subtype");
            // Prefers the result text, then the subtype, then a fixed word, so each error result
            // leaves some note.
            const std::string message = r && r->is_string()       ? r->get<std::string>()
                                        : sub && sub->is_string() ? sub->get<std::string>()
                                                                  : "is_error";
            results.push_back("result: " + head_within(message, kResultNoteMax));
        });
    }
    const std::string err = trim(platform::lossy_utf8(stderr_bytes));
    const std::string stderr_note = err.empty() ? "" : "stderr: " + tail_within(err, kStderrTail);
    if (results.empty() && stderr_note.empty()) return std::string(kNoErrorText);

    std::string result_part;
    for (const auto & r : results) {
        if (!result_part.empty()) result_part += " | ";
        result_part += r;
    }
    if (stderr_note.empty()) return head_within(result_part, kDetailMax);
    // The end of standard error is kept whole and the results give way. The note is at most 8 +
    // 800 = 808 bytes and the separator takes 3, so at least 2048 - 3 - 808 = 1237 remain and the
    // unsigned subtraction can't wrap.
    const std::size_t budget = kDetailMax - 3 - stderr_note.size();
    result_part = head_within(result_part, budget);
    return result_part.empty() ? stderr_note : result_part + " | " + stderr_note;
}

RunOutcome run_in(Harness h, const std::string & program, const Launch & launch, std::string_view input,
                  std::chrono::milliseconds limit, const ControlRef & control, Runs & registry) {
    const auto start = Clock::now();
    const auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start); };
    const auto answer_file = h == Harness::Codex ? answer_file_of(launch) : std::nullopt;
    // An answer left by an earlier run in the same workspace must not pass
    // for this run's answer.
    if (answer_file) {
        // The error is ignored on purpose: usually there is no old file to remove, and the
        // error_code form doesn't throw.
        std::error_code ec;
        std::filesystem::remove(*answer_file, ec);
    }

    platform::Command cmd{program, launch.args, {}, launch.env};
    const ProcessRun run = run_process(cmd, input, limit, control, registry, launch.folder.string());
    if (run.kind == StartKind::Failed) {
        NotRun n;
        n.detail = std::string(kNotStarted);
        n.elapsed = elapsed();
        return n;
    }
    // A refused start is reported as cancelled, with no detail and no tools.
    if (run.kind == StartKind::Refused) {
        NotRun n;
        n.kind = NotRunKind::Cancelled;
        n.elapsed = elapsed();
        return n;
    }
    const Finished & f = run.finished;
    const bool exited = f.status.exited();
    // A program ended by a signal also gets 0 here, so the code means something only when exited
    // is true.
    const int code = exited ? f.status.code() : 0;

    // A run that was stopped never counts as answered, even if its output already holds an answer.
    // The output is parsed just for the tools called so far, and the answer file isn't read.
    if (f.outcome != Outcome::Exited) {
        const Parsed p = h == Harness::ClaudeCode ? parse_claude(f.stdout_text) : parse_codex(f.stdout_text, std::nullopt);
        NotRun n;
        n.kind = f.outcome == Outcome::TimedOut ? NotRunKind::TimedOut : NotRunKind::Cancelled;
        n.tools = p.tools;
        n.exited = exited;
        n.exit_code = code;
        n.elapsed = elapsed();
        return n;
    }

    Parsed p;
    bool usable = false;
    if (h == Harness::ClaudeCode) {
        p = parse_claude(f.stdout_text);
        // The exit code plays no part for Claude Code: a result that isn't an error is enough.
        usable = p.answer.has_value();
    } else {
        std::optional<std::string> file_text;
        if (answer_file) {
            if (auto bytes = platform::read_file(*answer_file)) file_text = platform::lossy_utf8(*bytes);
        }
        p = parse_codex(f.stdout_text, file_text);
        // Codex must also have ended normally with code 0, since a message or file may be left
        // behind by a run that then failed.
        usable = p.answer.has_value() && exited && code == 0;
    }
    if (usable) {
        Ran r;
        r.answer = std::move(*p.answer);
        r.tools = std::move(p.tools);
        r.exited = exited;
        r.exit_code = code;
        r.elapsed = elapsed();
        return r;
    }
    NotRun n;
    // The kind stays at its default, Failed, the only one that carries a detail.
    n.detail = failure_detail(h, f.stdout_text, f.stderr_text);
    n.tools = std::move(p.tools);
    n.exited = exited;
    n.exit_code = code;
    n.elapsed = elapsed();
    return n;
}

}  // namespace harness
