#pragma once
// The mixer's level scale, in dB, as every layer reads it: the page's faders, the commands
// that store a level, the packed channel word, the broadcast bus and the gain of a block.
// Any thread (constants and a pure function).
#include <algorithm>

namespace vt::level {

// At or below the floor a level is silence; no level is set above the top.
inline constexpr float kSilenceDb = -60.0f;
inline constexpr float kMaxDb = 24.0f;

// A level held to the scale: not a number is silence, an infinite level goes to its end.
constexpr float clamp_db(float db) { return db != db ? kSilenceDb : std::clamp(db, kSilenceDb, kMaxDb); }

}  // namespace vt::level
