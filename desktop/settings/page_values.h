// page-values.json: the small values the interface keeps for itself (the
// chosen theme, the top bar's last layout, the transcript settings, the
// dismissed offer, the mid-meeting words switch), for the browser view.
//
// The browser view's origin is new with every start (twin/view.h), so the
// browser's own storage for it is gone with the run; and whatever held that
// port before could have written it. The program keeps these values instead,
// per data folder: only the keys below, each a text of at most
// kPageValueMax bytes and all together at most kPageValuesMax, written one
// at a time, atomically and for this user only (see settings.h). The desktop
// window keeps them in its own web storage, which is the program's alone.
#pragma once

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/result.h"

namespace settings {

inline constexpr std::array<std::string_view, 5> kPageKeys = {
    "tavelle-theme", "tavelle-topbar-row", "tavelle-refine", "tavelle-better-transcripts-dismissed",
    "tavelle-mid-meeting-words"};
inline constexpr std::size_t kPageValueMax = 8 * 1024;
inline constexpr std::size_t kPageValuesMax = 16 * 1024;

// Every stored key with its text (keys without a value are absent). What the
// file holds beyond the known keys, texts and limits is not read. Never writes.
nlohmann::json page_values();

// Stores the text of `key`; an empty text removes the entry. Refused, with
// nothing changed: a key none of kPageKeys names (native.settings.pageKeyUnknown),
// a text longer than kPageValueMax (native.settings.pageValueTooLong) and one
// that would take the stored texts past kPageValuesMax (native.settings.pageValuesFull).
platform::Status page_value_set(std::string_view key, std::string_view value);

}  // namespace settings
