#pragma once
// A room link's chat parts as tests hold them: the chime byte beside the ChatLink, reached
// through an aliasing pointer as the session's link would hand it out.
#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/session/session_chat.h"

namespace vt::session {

struct TestLink {
  std::atomic<std::uint8_t> chime{0};
  ChatLink chat{chime};
};

inline std::shared_ptr<ChatLink> chat_of(const std::shared_ptr<TestLink>& link) {
  return std::shared_ptr<ChatLink>(link, &link->chat);
}

}  // namespace vt::session
