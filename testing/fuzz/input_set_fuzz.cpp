// The arguments of "input.set" on arbitrary text, then the choice checked against an open
// input. Bytes: 0 the input's channel count, 1–8 the channels found echoing (a bit per
// channel), 9 the stored stereo flag, the rest the JSON args as the page sends them.
// A refusal of the reader is "bad_command" with "參數不對:" and a reason. A choice the check
// refuses stores nothing; one it takes stores channels inside the input, none found echoing,
// and stereo only for a pair that the choice holds.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "engine/session/engine_core.h"
#include "engine/commands/input_choice.h"
#include "engine/util/events.h"

namespace {

using namespace vt;

constexpr std::string_view kPrefix = "參數不對:";

std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 10) return 0;
  const std::uint64_t channel_count = data[0];
  const std::uint64_t loopback = le64(data + 1);
  const std::string_view text(reinterpret_cast<const char*>(data) + 10, size - 10);

  const auto input = input_choice::parse_input_text(text);
  if (!input) {
    const events::CommandError& e = input.error();
    if (e.code != "bad_command" || !e.message.starts_with(kPrefix) || e.message.size() == kPrefix.size())
      std::abort();
    return 0;
  }
  static auto core = std::make_shared<engine_core::EngineCore>();
  core->input.loopback_mask.store(loopback);
  core->input.input_mask.store(0xDEAD);
  core->input.input_stereo.store(data[9] & 1);
  if (const auto refused = input_choice::input_warnings(core->input, channel_count, *input)) {
    if (refused->empty() || core->input.input_mask.load() != 0xDEAD) std::abort();  // refused: nothing stored
    return 0;
  }
  const std::uint64_t mask = core->input.input_mask.load();
  for (unsigned bit = 0; bit < 64; ++bit) {
    if (!((mask >> bit) & 1)) continue;
    if (bit >= channel_count || bit >= 32) std::abort();
    if (core->input.loopback_mask.load() >> bit & 1) std::abort();  // an echoing channel is never sent
  }
  if (core->input.input_stereo.load() != 0) {
    bool pair = false;
    for (unsigned k = 0; k < 16 && !pair; ++k) pair = ((mask >> (2 * k)) & 3) == 3;
    if (!pair) std::abort();
  }
  return 0;
}
