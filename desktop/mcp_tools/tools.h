// The agent endpoint's own tools, which run only on this machine:
// vault_search (the meeting notes of the vault), transcribe_file (an audio
// file through the resident speech model) and summarize (a text or a stored
// note through the summarizer the user configured). This module holds their
// definitions for tools/list, the server instructions that initialize adds,
// the argument checks, the work and the shape of every result.
//
// A call never fails the JSON-RPC exchange: a refusal or a failure is a
// result marked as an error. No state and no lock here: the vault is read
// directly, transcriptions wait for the process-wide decode turn, summaries
// run under the summary registry. Any thread; calls may run at once.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "summarize/plan.h"

namespace mcp_tools {

// Objects keep their members in key order, as every answer of the endpoint does.
using Json = nlohmann::json;

inline constexpr std::array<std::string_view, 3> kNames = {"vault_search", "transcribe_file", "summarize"};
bool is_local_tool(std::string_view name);

// {"content": [{"type": "text", "text": <value as compact JSON>}], "structuredContent": value}
Json ok(const Json & value);
// {"content": [{"type": "text", "text": message}], "isError": true}
Json err(std::string_view message);

// An argument that counts: a JSON text, trimmed of white space, not empty.
// Anything else (or arguments that are not an object) counts as missing.
std::optional<std::string> text_arg(const Json & arguments, std::string_view key);

// When the request a tool works for must be answered; a tool that cannot
// finish by then says so instead.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// Runs one tool with the vault folders to read (in order; may be empty).
Json call(const std::vector<std::filesystem::path> & folders, std::string_view name, const Json & arguments,
          Deadline deadline = kNoDeadline);

// The three definitions, in the order of kNames; the summary tool's
// description states where a summary's text goes under `disclosure`.
Json definitions_for(const summarize::Disclosure & disclosure);

// The server instructions of initialize, with the current data handling.
std::string instructions();

// The refusal of a summary whose plan did not name the current one.
std::string plan_refusal(const summarize::Disclosure & disclosure);

// The audio of an opened regular file (`fd`, shown in messages as `shown`)
// as a 16 kHz, 16-bit, mono WAV, or the message. ffmpeg reads the file
// through that descriptor and only with the audio readers above; its output
// stops at kMaxAudioSeconds, and the conversion ends by `deadline` (and
// within 30 minutes in any case).
platform::Result<std::string> to_engine_wav(int fd, const std::string & shown, Deadline deadline);

}  // namespace mcp_tools
