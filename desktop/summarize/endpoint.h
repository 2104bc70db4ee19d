// The OpenAI-compatible endpoint engine: asks the server for its models
// (which also shows that it answers), then sends one chat-completions
// request with the section prompt and reads the summary from the reply.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/http_client.h"
#include "summarize/call.h"
#include "summarize/config.h"
#include "summarize/endpoint_base.h"
#include "summarize/records.h"

namespace summarize {

Outcome via_openai(const LlmConfig & config, const std::string & prompt, const Call & call);

// The models probe: the base and the model to use, or the fault.
struct Resolved {
    std::string base;
    std::string model;
};
// `refused` (when given) is set when the server answered with a refusal
// (an HTTP status outside 2xx) rather than not at all.
std::variant<Resolved, SummaryFault> resolve_base(const Call & call, const std::shared_ptr<platform::HttpClient> & client,
                                                  const LlmConfig & config, bool * refused = nullptr);

// Why the endpoint would not take a summary now: the message, and whether
// the server answered with a refusal (a key it does not take, for one)
// rather than not at all.
struct ProbeSilence {
    std::string message;
    bool refused = false;
};

// Whether the endpoint of `config` would take a summary now: the same
// models probe the engine makes first, on its own (at most 1.6 s). Nothing
// when it answered with a model to use; else why not.
std::optional<ProbeSilence> endpoint_probe(const LlmConfig & config);
// The same, its message only.
std::optional<std::string> endpoint_silence(const LlmConfig & config);

// The message content of a reply with its reasoning blocks removed.
std::string strip_reasoning(std::string text);

namespace testing {
// Where the engine connects when the settings hold no base (nothing: the
// default base); its texts still name the default base.
void set_default_base(std::optional<std::string> base);
}  // namespace testing

}  // namespace summarize
