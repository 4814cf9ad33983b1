#pragma once
// The sound engineer's listening feed ("ear"): what the engineer's headphones carry while the
// room is live: the room mix, the live mix computed here from the same sources and faders as
// the broadcast (`live`), or the published stream itself (`cdn`, played by the listener); the
// live mix can also be computed only for its meter (`meter`). This part keeps the ear's copy
// of the live-mix settings and its delay alignment; the mixing itself runs in the output
// callback under the ear block's try-lock.
//
// Which thread may call what: every function from ordinary threads (the thread "commands",
// the control thread); they take the ear block's lock by waiting for the callback to let go
// (the callback only ever try-locks it, so it never waits on them). Lock order:
// `last_lock` before the ear block; `alignment_lock` before the ear block.
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "core/control/control.h"
#include "engine/rt/cells.h"

namespace vt::ear {

// The change rule of the alignment: smaller moves leave the running delay line alone.
inline constexpr std::uint64_t kDelayStep = 240;

struct AppliedMix {
  float master_db = 0;
  std::uint8_t reverb = 0;
  std::vector<control::LiveMixFader> faders;
};

struct Alignment {
  std::uint16_t state = 2;  // 0 not a live source, 1 a live source, 2 unknown
  std::uint16_t source = 0;
  std::uint64_t delay = 0;
};

// What a step of the session computes: none when nothing is to be reported.
struct Figure {
  bool live_source = false;
  std::uint16_t source = 0;
  std::uint64_t delay = 0;
};

struct EarState {
  std::mutex last_lock;
  std::optional<AppliedMix> last_live_mix;
  std::mutex alignment_lock;
  Alignment alignment;
};

// "live.ear": `cdn` is kept only together with `live`.
void set_switches(cells::Taps& taps, bool live, bool meter, bool cdn);

// A local "live.mix" change, merged into the ear's settings; the relay's next mix is then
// applied even when it repeats the last one.
void set_mix(cells::Taps& taps, EarState& ear, const control::LiveMixChange& change);

// The relay's effective live mix; an exact repeat of the last one applied changes nothing.
// True when the ear's settings were rebuilt.
bool on_control(cells::Taps& taps, EarState& ear, float master_db, std::uint8_t reverb,
                const std::vector<control::LiveMixFader>& faders);

// A new or torn-down room link: switches off, fresh settings, alignment unknown.
void reset_for_link(cells::Taps& taps, EarState& ear);

// The ear's alignment step (while it is on): the own-source id and, under the change rule,
// the live source's delay line. True when the delay lines changed.
bool update_alignment(cells::Taps& taps, EarState& ear, const Figure& figure);

}  // namespace vt::ear
