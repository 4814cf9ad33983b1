// The dialogs on Windows: this process's dialog windows (class #32770), read through their
// child controls. Wine's task dialog and message box lay their texts and buttons out as such
// controls; Windows' own task dialog draws its texts without any, so there only the title and
// the buttons can be read.
#include "platform/window/dialog_probe.h"

#include <windows.h>

#include <algorithm>

#include "platform/win_text.h"

namespace vt::dialog_probe {

namespace {

std::string text_of(HWND hwnd) {
  const int n = ::GetWindowTextLengthW(hwnd);
  // Room for n characters and the terminator; the resize below then keeps just what was copied.
  std::wstring text(static_cast<std::size_t>(std::max(n, 0)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(::GetWindowTextW(hwnd, text.data(), n + 1)));
  return win_text::utf8(text).value_or("");
}

std::wstring class_of(HWND hwnd) {
  wchar_t name[64] = {};
  ::GetClassNameW(hwnd, name, 64);
  return name;
}

// A button's label as shown: its access-key marks taken out.
std::string label_of(HWND hwnd) {
  std::string label;
  const std::string text = text_of(hwnd);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The mark is dropped and the character after it is kept unexamined, so a doubled mark gives
    // one ampersand: "Save && E&xit" becomes "Save & Exit". A lone mark at the very end stays.
    if (text[i] == '&' && i + 1 < text.size()) ++i;
    label += text[i];
  }
  return label;
}

std::vector<HWND> dialogs() {
  std::vector<HWND> found;
  ::EnumWindows(
      [](HWND hwnd, LPARAM out) -> BOOL {
        DWORD process = 0;
        ::GetWindowThreadProcessId(hwnd, &process);
        // EnumWindows walks the top-level windows of other programs too, so the process is checked
        // along with visibility and class.
        if (process == ::GetCurrentProcessId() && ::IsWindowVisible(hwnd) && class_of(hwnd) == L"#32770")
          reinterpret_cast<std::vector<HWND>*>(out)->push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  std::ranges::reverse(found);  // the system lists the topmost, the newest, first
  return found;
}

// EnumChildWindows also visits children of children, so nested controls are found. The callback
// cannot capture, so the class name and the result reach it through Search, which lives until the
// enumeration has ended.
std::vector<HWND> children(HWND dialog, const wchar_t* kind) {
  std::vector<HWND> found;
  struct Search {
    const wchar_t* kind;
    std::vector<HWND>* found;
  } search{kind, &found};
  ::EnumChildWindows(
      dialog,
      [](HWND hwnd, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        // Window class names ignore case, so the comparison does too.
        if (::IsWindowVisible(hwnd) && ::lstrcmpiW(class_of(hwnd).c_str(), s->kind) == 0) s->found->push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return found;
}

bool shows_error_icon(HWND dialog) {
  // The system's icons are shared: loading one again gives the same handle, so comparing handles
  // is enough to recognise it.
  const HICON error = ::LoadIconW(nullptr, MAKEINTRESOURCEW(32513));  // IDI_ERROR
  for (HWND s : children(dialog, L"Static"))
    if ((::GetWindowLongW(s, GWL_STYLE) & SS_TYPEMASK) == SS_ICON &&
        reinterpret_cast<HICON>(::SendMessageW(s, STM_GETICON, 0, 0)) == error)
      return true;
  return false;
}

}  // namespace

std::vector<Dialog> open_dialogs() {
  std::vector<Dialog> list;
  for (HWND hwnd : dialogs()) {
    Dialog d;
    d.kind = shows_error_icon(hwnd) ? "error" : "message";
    d.title = text_of(hwnd);
    for (HWND s : children(hwnd, L"Static")) {
      const std::string text = text_of(s);
      // A static without text, such as one that only shows an icon, would otherwise add a blank
      // line to the joined text.
      if (text.empty()) continue;
      if (!d.text.empty()) d.text += "\n";
      d.text += text;
    }
    for (HWND b : children(hwnd, L"Button")) d.buttons.push_back(label_of(b));
    if (HWND owner = ::GetWindow(hwnd, GW_OWNER)) d.parent_title = text_of(owner);
    // A modal dialog disables its owner while it is up, so a disabled owner is the sign looked
    // for; without a parent title the dialog is reported as not modal.
    d.modal = d.parent_title.empty() ? false : !::IsWindowEnabled(::GetWindow(hwnd, GW_OWNER));
    list.push_back(std::move(d));
  }
  return list;
}

std::expected<void, std::string> answer(std::size_t index, Way way, const std::string& value) {
  // Listed anew on each call, so an index counts from the oldest dialog open now, not from an
  // earlier open_dialogs.
  const std::vector<HWND> open = dialogs();
  if (index >= open.size()) return std::unexpected("no dialog " + std::to_string(index));
  HWND dialog = open[index];
  switch (way) {
    case Way::button:
      // The dialog is sent the notification a clicked button gives its parent, and SendMessageW
      // returns only once that is handled. Of several buttons with the same label, the first found
      // is pressed.
      for (HWND b : children(dialog, L"Button"))
        if (label_of(b) == value) {
          ::SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(::GetDlgCtrlID(b), BN_CLICKED), reinterpret_cast<LPARAM>(b));
          return {};
        }
      return std::unexpected("no button " + value);
    case Way::close:
      ::SendMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
      return {};
    // Leaves the switch for the error below, whatever the dialog is.
    case Way::choose:
      break;
  }
  return std::unexpected("choosing a file is not done through the dialog's controls here");
}

}  // namespace vt::dialog_probe
