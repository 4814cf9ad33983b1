#pragma once
// File paths against the UTF-8 text the rest of the code keeps them in. A path's own form is
// the system's: bytes on Linux (taken and given as they are), UTF-16 on the product's target
// system, where the standard library would read a narrow string in the system's code page
// instead of UTF-8. Every path made from text or shown as text goes through these two.
// Safe on any thread; never the audio callbacks (allocates).
#include <filesystem>
#include <string>
#include <string_view>

namespace vt::path_text {

// The path named by UTF-8 text. Invalid bytes become U+FFFD where the system's names are
// UTF-16; never throws.
[[nodiscard]] std::filesystem::path to_path(std::string_view utf8);

// The path as UTF-8 text. A surrogate without its pair (a UTF-16 name may hold one) becomes
// U+FFFD, so that no path fails to convert.
[[nodiscard]] std::string to_text(const std::filesystem::path& path);

}  // namespace vt::path_text
