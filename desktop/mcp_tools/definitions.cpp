// What agents are told about the tools: their definitions for tools/list and
// the server instructions of initialize. Built anew on every listing, so a
// change of the summary settings shows at once.
#include "engine/resolve.h"
#include "mcp_tools/steps.h"
#include "summarize/config.h"

namespace mcp_tools {

namespace {

Json text_property(std::string description) { return Json{{"type", "string"}, {"description", std::move(description)}}; }

// The name serves twice, as the tool's name and as the key for its schema, so it must be one that
// input_schema knows; otherwise the tool would be listed as taking no arguments. The title also
// goes into the annotations.
Json definition(const char * name, const char * title, std::string description) {
    return Json{{"name", name},
                {"title", title},
                {"description", std::move(description)},
                {"inputSchema", input_schema(name)},
                {"annotations", {{"title", title}, {"readOnlyHint", true}}}};
}

// Refuses properties that are not listed. A null `required` leaves that key out altogether, which
// means every property is optional.
Json object_schema(Json properties, Json required) {
    Json schema{{"type", "object"}, {"additionalProperties", false}, {"properties", std::move(properties)}};
    if (!required.is_null()) schema["required"] = std::move(required);
    return schema;
}

}  // namespace

// Joins the extensions with ", " in the order of the table: two entries "a" and "b" give "a, b",
// with no separator at either end.
std::string audio_extension_list() {
    std::string out;
    for (auto e : kAudioExtensions) {
        if (!out.empty()) out += ", ";
        out += e;
    }
    return out;
}

// A disclosure without a revision needs no `plan`, so its handling text stands alone. With one,
// the exact value to pass is quoted here, and this is how an agent learns it.
std::string data_handling_detail(const summarize::Disclosure & d) {
    if (!d.revision) return d.handling;
    return d.handling + " The text leaves this machine, so a call must pass `plan`: \"" + *d.revision +
           "\". It says that you read this data handling. The Ossler refuses a call with another `plan` or none, and "
           "sends no text.";
}

// Repeats the full detail, including the current `plan` value, so an agent holding an outdated one
// can read the new handling and call again without listing the tools first.
std::string plan_refusal(const summarize::Disclosure & d) {
    return "The Ossler did not send the text. The call did not name the summarizer's current plan. Current data "
           "handling: " +
           data_handling_detail(d);
}

// Reads the summarizer settings at each call, so the data handling named here follows the
// configuration. It gives the handling only; the `plan` value comes with the tool's description.
std::string instructions() {
    return "The Tavelle Ossler provides Tavelle's meeting tools and three tools that run only on this machine. "
           "vault_search searches this machine's meeting vault locally, and transcribe_file uses local speech-to-text; "
           "neither sends its input away. summarize runs on this machine through the summarizer configured in the "
           "Ossler. " +
           summarize::data_handling_for(summarize::llm_config()) +
           " The Ossler forwards all other requests to the meeting service under a short-lived, revocable grant from "
           "its own pairing. You act as this person's delegate: you prepare and save on their own shelf, but you "
           "cannot publish to a shared shelf or mint further access. Only the person can do those actions.";
}

Json input_schema(std::string_view name) {
    if (name == "vault_search") {
        Json query = text_property("words that must all appear in the note (title or body)");
        query["minLength"] = 1;
        query["maxLength"] = 200;
        // Optional, as only `query` is listed as required below. The default of 8 lies inside the
        // 1 to 25 range.
        Json limit{{"type", "integer"},
                   {"minimum", 1},
                   {"maximum", 25},
                   {"default", 8},
                   {"description", "how many notes to return, best match first"}};
        return object_schema(Json{{"query", std::move(query)}, {"limit", std::move(limit)}}, Json::array({"query"}));
    }
    if (name == "transcribe_file") {
        Json path = text_property("absolute path to an audio file on this machine");
        path["minLength"] = 1;
        Json language = text_property("ISO language code of the speech, or \"auto\" to let the model decide");
        language["maxLength"] = 8;
        language["default"] = "auto";
        return object_schema(Json{{"path", std::move(path)}, {"language", std::move(language)}}, Json::array({"path"}));
    }
    if (name == "summarize") {
        // Adds a single bound to a text property. The key decides whether n is a lower or an upper
        // limit, so "minLength" with 1 rules out an empty text and "maxLength" with 200 caps a
        // title.
        const auto bounded = [](std::string description, const char * key, int n) {
            Json p = text_property(std::move(description));
            p[key] = n;
            return p;
        };
        // Nothing is marked as required: `note_id` can stand in for `text`, and `plan` is needed
        // only when the summarizer sends text off the machine. The schema alone therefore accepts
        // a call with no arguments, and these conditions are told to the agent in words.
        return object_schema(
            Json{{"text", bounded("the text to summarize", "minLength", 1)},
                 {"note_id", bounded("id of a vault note to summarize instead (from vault_search)", "minLength", 1)},
                 {"title", bounded("what the text is about. This guides the summary", "maxLength", 200)},
                 {"prompt", bounded("what the summary should pay attention to", "maxLength", 2000)},
                 {"plan", bounded("the `plan` value from this tool's description. Required when the summarizer sends the "
                                  "text off this machine",
                                  "maxLength", 64)}},
            nullptr);
    }
    // An unknown name gets an object that allows no properties.
    return object_schema(Json::object(), nullptr);
}

// The caller supplies the disclosure, while the state of the speech engine is looked up during the
// call. The result can thus differ between two listings although the disclosure is the same.
Json definitions_for(const summarize::Disclosure & disclosure) {
    Json out = Json::array();
    out.push_back(definition(
        "vault_search", "tavelle.vault_search",
        std::string("Search every meeting note in this machine's Tavelle vault. The Ossler writes one markdown note for "
                    "each recorded session. The search is case-insensitive, and all words must appear. The result "
                    "includes the note's title, dates, file path, and a snippet. Increase `limit` or read the file at "
                    "`path` if you need more text. ") +
            kLocalMachine +
            " The tool reads the folder directly. It uses no index, embedding, model, or network connection."));
    // The size and length limits come from the constants, so the text follows them when they
    // change. The minutes use whole-number division: 5400 seconds read as 90, and 5430 would too.
    // When no speech engine resolves, a sentence saying so is added at the end; the tool stays in
    // the list either way.
    out.push_back(definition(
        "transcribe_file", "tavelle.transcribe_file",
        std::string("Transcribe an audio file stored on this machine with the Ossler's speech engine. The app uses the "
                    "same resident speech model for recording and converts the file to 16 kHz mono first. ") +
            kLocalMachine +
            " The tool does not upload audio or use cloud speech-to-text. Give an absolute path to a supported audio "
            "file (" +
            audio_extension_list() + ") that is no larger than " + std::to_string(kMaxAudioMb) + " MB and holds at most " +
            std::to_string(kMaxAudioSeconds / 60) + " minutes of audio. The tool refuses other inputs. A long recording can take time because the Ossler processes one call "
            "at a time." + (engine::resolve() ? std::string() : std::string(" ") + kNoSpeechModel)));
    // The data handling comes last, so when a `plan` is needed its value and the rule for passing
    // it close the description.
    out.push_back(definition(
        "summarize", "tavelle.summarize",
        "Summarize a block of text, or a note already in the vault (`note_id` from vault_search), into a short markdown "
        "summary plus the concrete commitments it contains. The orchestration runs in the Ossler on this machine and is "
        "never sent to Tavelle's meeting service. Current data handling: " +
            data_handling_detail(disclosure)));
    return out;
}

}  // namespace mcp_tools
