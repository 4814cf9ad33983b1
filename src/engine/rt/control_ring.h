#pragma once
// The control datagrams' way from the output callback (the only reader of the room socket) to
// the control thread: a ring of 16 fixed 1248-byte slots, each holding one datagram with the
// generation of the link it arrived on and its receive time.
//
// Which thread may call what: the producer end belongs to the output callback (no allocation,
// no lock, no wait), the consumer end to the control thread. make_control_ring() allocates
// (audio opening's thread). The ring's memory goes with the last of its two ends.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/util/spsc.h"

namespace vt::control_ring {

inline constexpr std::size_t kSlots = 16;
inline constexpr std::size_t kDataBytes = 1226;

struct ControlSlot {
  std::uint64_t generation = 0;   // of the RelayLink the datagram arrived on
  std::uint64_t length = 0;       // bytes of `data` in use, 0..1226
  std::uint32_t received_us = 0;  // engine clock, low 32 bits
  std::uint8_t data[kDataBytes] = {};  // zero-filled behind the length
  std::uint8_t opened = 0;  // 1: an opened control payload; 0: a datagram as received
  std::uint8_t spare = 0;
};
static_assert(sizeof(ControlSlot) == 1248);
static_assert(offsetof(ControlSlot, received_us) == 16);
static_assert(offsetof(ControlSlot, data) == 20);
static_assert(offsetof(ControlSlot, opened) == 1246);

using Ring = spsc::SpscRing<ControlSlot, kSlots>;

struct ControlRing {
  std::shared_ptr<Ring> producer;  // the output callback's end
  std::shared_ptr<Ring> consumer;  // the control thread's end
};

inline ControlRing make_control_ring() {
  auto ring = std::make_shared<Ring>();
  return {ring, ring};
}

}  // namespace vt::control_ring
