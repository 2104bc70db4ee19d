// The words of a room run: the earlier turns between the asker and the
// agent, the prompt the agent reads and the cut of its answer to what a
// whisper may hold. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands/json.h"
#include "harness/harness.h"

namespace runner {

using commands::Json;

struct Turn {
    double at = 0;           // the room's time of the message
    bool from_agent = false; // false: the asker's own question
    std::string text;
};

// The last six turns between the asker and the agent, oldest first, from the
// room state's "prompts" and "whispers" (the current question left out).
std::vector<Turn> thread_of(const Json & state, std::string_view asker, std::string_view agent,
                            std::string_view prompt_id);

// What the prompt says about one run.
struct RunWords {
    harness::Harness harness = harness::Harness::ClaudeCode;
    Json state;                          // the room state's "state"
    std::string asker;                   // participant id of the asker
    bool host = false;                   // the asker hosts or moderates the room
    bool may_change = false;             // the run may propose changes
    std::vector<std::string> services;   // the chosen own services
    bool vault = false;
    bool folder = false;
    bool web = false;
    std::vector<Turn> turns;
    std::string question;
};

std::string room_prompt(const RunWords & words);

// The answer trimmed and cut to at most 500 characters: at the last
// sentence end within them when it lies past character 165, else at the
// last blank within 499 characters followed by "…".
std::string cut_answer(std::string_view text);

}  // namespace runner
