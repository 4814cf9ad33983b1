#pragma once
// What the window host's dialogs show, and answering them as a person would: for the window
// tests, which check the real dialogs in the real window. Main thread only.
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace vt::dialog_probe {

struct Filter {
  std::string name;
  std::vector<std::string> patterns;
};

struct Dialog {
  std::string kind;          // "error", "message", "open-file", "select-folder", "save-file"
  std::string title;
  std::string text;          // a message dialog's text
  std::vector<std::string> buttons;  // a message dialog's buttons, as labelled
  std::vector<Filter> filters;       // a file chooser's filters
  std::string selected;      // a file chooser's current choice, or empty
  std::string parent_title;  // the window it belongs to, or empty
  bool modal = false;
};

// The dialogs on screen, oldest first.
[[nodiscard]] std::vector<Dialog> open_dialogs();

enum class Way {
  button,  // press the button with this label
  choose,  // a file chooser: select this path (then press its accept button)
  close,   // the close box of the dialog's frame
};
[[nodiscard]] std::expected<void, std::string> answer(std::size_t index, Way way, const std::string& value);

}  // namespace vt::dialog_probe
