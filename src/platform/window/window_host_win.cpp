// The window host on Windows: a Win32 window holding one WebView2 controller, on the event
// loop whose hidden target window runs the posted tasks (window/event_loop.h).
//
// The webview is asynchronous: its environment, then its controller, are made by the loader
// and answered through callbacks on this thread once the loop runs. The page is served from
// https://vantrelo.localhost/ through the webview's resource requests (the webview sends
// nothing of that host to a network), its calls arrive as web messages, answers and events go
// back as scripts.
#include "platform/window/window_host.h"

#include <windows.h>

#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <shobjidl.h>

#include <WebView2.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/path_text.h"
#include "platform/random.h"
#include "platform/win_text.h"
#include "platform/window/event_loop.h"
#include "platform/window/page_script.h"

namespace vt::window_host {

namespace {

constexpr wchar_t kClassName[] = L"Vantrelo.Window";
constexpr std::string_view kScheme = "https";
constexpr std::string_view kHost = "vantrelo.localhost";
constexpr std::string_view kChannel = "window.chrome && window.chrome.webview";
// The prefix of an evaluation's result message, with this host's token after it: page calls
// are JSON objects and never start so.
constexpr std::string_view kEvaluated = "\x01vt-evaluated:";

// Holds one COM reference.
template <class T>
class Com {
 public:
  Com() = default;
  explicit Com(T* p) : p_(p) {}  // takes over a reference
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() { reset(); }
  // Takes p over without adding a reference, so p must come with one that the caller gives up.
  // keep is for borrowed pointers.
  void reset(T* p = nullptr) {
    if (p_) p_->Release();
    p_ = p;
  }
  void keep(T* p) {  // adds a reference of its own
    // The new reference is added before the old one is released; in the other order, keeping the
    // pointer already held could destroy the object in between.
    if (p) p->AddRef();
    reset(p);
  }
  // For calls that return an object through an out parameter. The held reference is released
  // first, since the callee overwrites the pointer.
  T** put() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A WebView2 completion or event handler around a function: the interface's one Invoke, and
// IUnknown's reference counting.
template <class I, class M>
struct HandlerOf;
// Matches the type of an interface's Invoke and takes the argument list from it, so one class
// serves handlers with different arguments.
template <class I, class C, class... A>
struct HandlerOf<I, HRESULT (C::*)(A...)> {
  class Type final : public I {
   public:
    template <class F>
    Type(const IID& iid, F f) : iid_(iid), f_(std::move(f)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
      if (!out) return E_POINTER;
      // IUnknown by its own uuid: the PortAudio archive defines IID_IUnknown too, in its
      // kernel-streaming host, which the link would then take along.
      if (IsEqualIID(riid, __uuidof(IUnknown)) || IsEqualIID(riid, iid_)) {
        *out = static_cast<I*>(this);
        AddRef();
        return S_OK;
      }
      *out = nullptr;
      return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
      // The count is copied to a local because the object may be gone by the time it is returned.
      const ULONG left = --refs_;
      if (left == 0) delete this;
      return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(A... a) override { return f_(a...); }

   private:
    // A reference and not a copy, so the identifier must outlive the handler. The callers pass the
    // global IID_ constants.
    const IID& iid_;
    std::function<HRESULT(A...)> f_;
    // Starts at one, the reference that handler passes to its Com. The webview adds its own when
    // it stores the handler, so the Com may go out of scope right after the call.
    std::atomic<ULONG> refs_{1};
  };
};

template <class I, class F>
Com<I> handler(const IID& iid, F f) {
  return Com<I>(new typename HandlerOf<I, decltype(&I::Invoke)>::Type(iid, std::move(f)));
}

std::string hresult_text(HRESULT hr) {
  // The number is printed as eight hex digits, so E_FAIL ends in "(0x80004005)" even if the system
  // has no good text for it.
  return fmt::format("{}(0x{:08X})", win_text::message(static_cast<unsigned long>(hr)), static_cast<unsigned long>(hr));
}

// A string the webview allocated, as UTF-8 (unpaired surrogates as U+FFFD), freed.
std::string taken(LPWSTR text) {
  if (!text) return {};
  std::string out = win_text::utf8(text).value_or(path_text::to_text(std::filesystem::path(text)));
  ::CoTaskMemFree(text);
  return out;
}

// Asks the loader for an installed runtime. None found gives no value, which build stores without
// failing; making the webview later reports the real error.
std::optional<std::string> runtime_version() {
  LPWSTR version = nullptr;
  if (FAILED(::GetAvailableCoreWebView2BrowserVersionString(nullptr, &version)) || !version) {
    if (version) ::CoTaskMemFree(version);
    return std::nullopt;
  }
  return taken(version);
}

// The window icon from RGBA pixels: a 32-bit top-down colour bitmap and an empty mask.
HICON make_icon(const IconImage& image) {
  // Pixel data that is too short would be read past its end below: a 32 by 32 icon needs 4096
  // bytes. The product is formed in size_t, so large sizes do not overflow an int.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() < static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
    return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = image.width;
  header.bV5Height = -image.height;
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  // With these masks a pixel lies in memory as blue, green, red, alpha, since the platform stores
  // the low byte first. The copy loop below depends on this layout.
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  HDC screen = ::GetDC(nullptr);
  void* bits = nullptr;
  HBITMAP colour = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (!colour) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height); ++i) {
    // Red and blue change places: the RGBA bytes 10, 20, 30, 40 are stored as 30, 20, 10, 40.
    out[i * 4 + 0] = image.rgba[i * 4 + 2];
    out[i * 4 + 1] = image.rgba[i * 4 + 1];
    out[i * 4 + 2] = image.rgba[i * 4 + 0];
    out[i * 4 + 3] = image.rgba[i * 4 + 3];
  }
  HBITMAP mask = ::CreateBitmap(image.width, image.height, 1, 1, nullptr);
  ICONINFO info{TRUE, 0, 0, mask, colour};
  HICON icon = mask ? ::CreateIconIndirect(&info) : nullptr;
  // CreateIconIndirect makes its own copies of the bitmaps, so both are deleted whether or not an
  // icon came out.
  if (mask) ::DeleteObject(mask);
  ::DeleteObject(colour);
  return icon;
}

// The file dialogs' choice as a path; none when cancelled or not a file-system item.
std::optional<std::filesystem::path> show_file_dialog(HWND owner, bool folder, const std::string& filter_name,
                                                      const std::vector<std::string>& extensions) {
  Com<IFileOpenDialog> dialog;
  if (FAILED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                reinterpret_cast<void**>(dialog.put()))))
    return std::nullopt;
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  // Added to the options read from the dialog, so its defaults stay in force. The file-system flag
  // keeps out items that have no path, which the code below could not return.
  options |= FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | (folder ? FOS_PICKFOLDERS : FOS_FILEMUSTEXIST);
  dialog->SetOptions(options);
  const std::wstring name = win_text::wide(filter_name);
  std::wstring patterns;
  // Windows takes the patterns as one string: "png" and "jpg" become "*.png;*.jpg".
  for (const std::string& e : extensions) patterns += (patterns.empty() ? L"*." : L";*.") + win_text::wide(e);
  if (!folder && !patterns.empty()) {
    const COMDLG_FILTERSPEC spec{name.c_str(), patterns.c_str()};
    dialog->SetFileTypes(1, &spec);
  }
  // Show returns when the dialog closes and runs its own message loop until then, which is why the
  // callers wrap this function in lend_handler.
  if (FAILED(dialog->Show(owner))) return std::nullopt;  // cancelled among others
  Com<IShellItem> item;
  if (FAILED(dialog->GetResult(item.put()))) return std::nullopt;
  LPWSTR path = nullptr;
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || !path) return std::nullopt;
  std::filesystem::path choice(path);
  ::CoTaskMemFree(path);
  return choice;
}

// build sets up COM, the event loop and the window; run posts the making of the webview, which
// continues through make_webview, make_controller and set_up_view as the callbacks come in. After
// that, requests go to serve, and web messages to message, which separates page calls from
// evaluation results. Scripts for the page are posted through run_script. view_ may be empty at
// any moment, before the webview is ready or after it was dropped, so its users test it first.
class WinHost final : public Host {
 public:
  WinHost(WindowConfig config, Handlers handlers) : config_(std::move(config)), handlers_(std::move(handlers)) {}

  ~WinHost() override {
    // The order matters. Queued tasks are disabled first, then the webview's COM references go
    // while COM is still up, and the brush goes after the window that paints with it. The loop
    // follows, and COM is closed last.
    alive_->store(false);
    drop_webview();
    if (window_) {
      ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);  // no handler runs for a host going away
      ::DestroyWindow(window_);
    }
    if (background_) ::DeleteObject(background_);
    if (icon_) ::DestroyIcon(icon_);
    loop_.reset();
    if (com_) ::CoUninitialize();
  }

  std::expected<void, std::string> build() {
    // The webview and the shell's dialogs need a single-threaded apartment on this thread.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(com)) return std::unexpected("COM 起不來:" + hresult_text(com));
    // Success includes the case where COM was already initialised on this thread; that call must
    // be balanced by CoUninitialize too, so the flag is set for both.
    com_ = true;
    version_ = runtime_version();
    token_ = random_token();

    auto loop = event_loop::EventLoop::create({});
    if (!loop) return std::unexpected(loop.error());
    loop_ = std::move(*loop);

    // A window class is registered per process, and a second attempt under the same name would
    // fail. The static keeps the result for later hosts.
    static const bool registered = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = &WinHost::window_proc;
      wc.hInstance = ::GetModuleHandleW(nullptr);
      wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
      wc.lpszClassName = kClassName;
      return ::RegisterClassExW(&wc) != 0;
    }();
    if (!registered) return std::unexpected("視窗類別登記不了:" + win_text::message(::GetLastError()));
    background_ = ::CreateSolidBrush(RGB(config_.background[0], config_.background[1], config_.background[2]));

    const UINT dpi = ::GetDpiForSystem();
    const std::wstring title = win_text::wide(config_.title);
    // The sizes are meant for 96 dpi and scaled: 800 becomes 1200 at 144 dpi. They cover the whole
    // window with its frame. The host goes along as the last argument, and window_proc picks it up
    // in WM_NCCREATE.
    window_ = ::CreateWindowExW(0, kClassName, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                ::MulDiv(config_.width, static_cast<int>(dpi), 96),
                                ::MulDiv(config_.height, static_cast<int>(dpi), 96), nullptr, nullptr,
                                ::GetModuleHandleW(nullptr), this);
    if (!window_) return std::unexpected("視窗開不起來:" + win_text::message(::GetLastError()));
    loop_->windows.push_back(reinterpret_cast<std::uintptr_t>(window_));
    // A missing or unusable icon is no error; the window then keeps the default one.
    if (config_.icon_image && (icon_ = make_icon(*config_.icon_image))) {
      ::SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
      ::SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
    }
    ::ShowWindow(window_, SW_SHOWDEFAULT);
    ::UpdateWindow(window_);
    return {};
  }

  void run() override {
    post([this] {
      if (handlers_.run_event) handlers_.run_event(RunEvent::ready);
    });
    // Posted after the ready event, so the handler hears that first. The completions are delivered
    // by this thread's message loop, so the webview can finish only once the loop below is
    // running.
    post([this] { make_webview(); });
    MSG msg;
    for (;;) {
      // The phase is idle while GetMessageW waits and main_events from the arrival of a message
      // until its dispatch returns.
      loop_->phase = paint::Phase::idle;
      if (::GetMessageW(&msg, nullptr, 0, 0) <= 0) break;  // WM_QUIT, or the queue is gone
      loop_->phase = paint::Phase::main_events;
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    loop_->phase = paint::Phase::destroyed;
    // From here post returns false, and tasks or webview completions still pending do nothing when
    // they see the flag.
    alive_->store(false);
    if (handlers_.run_event) handlers_.run_event(RunEvent::exit);
  }

  void exit(int code) override {
    exit_code_.store(code);
    quit_.store(true);
    // PostQuitMessage acts on the queue of the thread that calls it, so it has to run as a task on
    // the loop's thread, whichever thread called exit.
    post([this] { ::PostQuitMessage(exit_code_.load()); });
  }

  int exit_code() const override { return exit_code_.load(); }

  bool post(std::function<void()> task) override {
    if (!alive_->load() || !loop_) return false;
    // The lambda carries its own share of alive_ and tests it when its turn comes, so a task that
    // outlives the host is skipped without touching it.
    return loop_->post([alive = alive_, task = std::move(task)] {
      if (alive->load()) task();
    });
  }

  void answer(std::uint64_t call_id, bool ok, std::string json) override {
    run_script(page_script::answer(call_id, ok, json));
  }

  void emit(std::string_view event, std::string payload_json) override {
    run_script(page_script::event(event, payload_json));
  }

  void reload() override {
    if (!window_) return;
    // Without its browser process the webview is gone whole: it is made again.
    if (!view_ || browser_gone_) {
      browser_gone_ = false;
      drop_webview();
      make_webview();
      return;
    }
    const std::wstring start = win_text::wide(start_address());
    if (FAILED(view_->Navigate(start.c_str()))) failed("WebView2 開不了頁面");
  }

  bool main_window_visible() override {
    if (!window_) return true;
    if (::IsIconic(window_)) return false;
    return ::IsWindowVisible(window_) != FALSE;
  }

  void error_dialog(std::string title, std::string text, std::string button, std::function<void()> closed) override {
    // Shown from the loop, so that this call returns at once; its own message loop serves the
    // posted tasks meanwhile.
    (void)post([this, title = std::move(title), text = std::move(text), button = std::move(button),
                closed = std::move(closed)] {
      // The dialog blocks this task until it is closed, and closed runs after that.
      lend_handler([&] { show_error(title, text, button); });
      closed();
    });
  }

  void pick_file(std::string filter_name, std::vector<std::string> extensions,
                 std::function<void(std::optional<std::filesystem::path>)> done) override {
    (void)post([this, filter_name = std::move(filter_name), extensions = std::move(extensions), done = std::move(done)] {
      // Stays empty on cancel or failure, and done is called with it all the same.
      std::optional<std::filesystem::path> choice;
      lend_handler([&] { choice = show_file_dialog(window_, false, filter_name, extensions); });
      done(std::move(choice));
    });
  }

  void pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) override {
    (void)post([this, done = std::move(done)] {
      std::optional<std::filesystem::path> choice;
      lend_handler([&] { choice = show_file_dialog(window_, true, {}, {}); });
      done(std::move(choice));
    });
  }

  std::expected<void, std::string> open_url(std::string_view url) override {
    const std::wstring target = win_text::wide(url);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // The first flag makes the call finish its hand-over before it returns. The second keeps
    // Windows from showing its own error box, as the error goes back to the caller as text.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.hwnd = window_;
    info.lpVerb = L"open";
    info.lpFile = target.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) return std::unexpected(win_text::message(::GetLastError()));
    return {};
  }

  std::expected<void, std::string> reveal(const std::filesystem::path& path) override {
    std::error_code ec;
    // The shell needs a full path. Existence is tested separately because making a path absolute
    // does not look at the disk.
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) return std::unexpected(path_text::to_text(path) + ":" + ec.message());
    if (!std::filesystem::exists(absolute, ec)) return std::unexpected(path_text::to_text(absolute) + ":不存在");
    PIDLIST_ABSOLUTE item = ::ILCreateFromPathW(absolute.c_str());
    if (!item) return std::unexpected(path_text::to_text(absolute) + ":找不到這個項目");
    // With no child items listed, the shell opens the parent folder and selects the item itself,
    // whether it is a file or a folder.
    const HRESULT hr = ::SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
    ::ILFree(item);
    if (FAILED(hr)) return std::unexpected(hresult_text(hr));
    return {};
  }

  std::expected<void, std::string> write_clipboard(std::string_view text) override {
    const std::wstring wide = win_text::wide(text);
    // Another program may hold the clipboard for a moment.
    bool opened = false;
    // Up to ten attempts with 20 ms after a failed one, so a clipboard that stays busy holds the
    // caller for about 200 ms before the error.
    for (int i = 0; i < 10 && !(opened = ::OpenClipboard(window_) != FALSE); ++i) ::Sleep(20);
    if (!opened) return std::unexpected("拿不到剪貼簿:" + win_text::message(::GetLastError()));
    std::expected<void, std::string> result;
    // The clipboard expects a terminating null in the block: "ab" takes three characters, six
    // bytes.
    HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, (wide.size() + 1) * sizeof(wchar_t));
    if (!memory) {
      result = std::unexpected("剪貼簿放不下:" + win_text::message(::GetLastError()));
    } else {
      std::wmemcpy(static_cast<wchar_t*>(::GlobalLock(memory)), wide.c_str(), wide.size() + 1);
      ::GlobalUnlock(memory);
      // After success the system owns the memory and it must not be freed. On failure it is still
      // ours, so it is released here.
      if (!::EmptyClipboard() || !::SetClipboardData(CF_UNICODETEXT, memory)) {
        result = std::unexpected("寫不進剪貼簿:" + win_text::message(::GetLastError()));
        ::GlobalFree(memory);
      }
    }
    ::CloseClipboard();
    return result;
  }

  std::string system_name() const override { return "Windows"; }
  std::string webview_name() const override { return "WebView2"; }
  std::optional<std::string> webview_version() const override { return version_; }

  std::filesystem::path resource_dir() const override {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
      // A buffer that is too small gives a cut-off path and a return value equal to its size, so
      // anything not below the size means trying again with twice the room: 260, then 520 and so
      // on.
      const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (n == 0) return {};
      if (n < buffer.size()) {
        buffer.resize(n);
        break;
      }
      buffer.resize(buffer.size() * 2);
    }
    return std::filesystem::path(buffer).parent_path();
  }

  void evaluate(std::string body, std::function<void(std::expected<std::string, std::string>)> done) override {
    // Without a page the callback runs before evaluate returns; otherwise the result comes later
    // through the loop. Callers must cope with both.
    if (!view_) {
      done(std::unexpected("沒有網頁"));
      return;
    }
    // The result comes back as a web message (the webview's own script call does not wait for
    // a promise): the prefix, this host's token, the number, ok, then the JSON text or error.
    const std::uint64_t id = next_evaluation_++;
    // Stored before the script starts, because finish_evaluation looks the callback up by its
    // number, also when ExecuteScript fails at once.
    evaluations_.emplace(id, std::move(done));
    const std::string tag = std::string(kEvaluated) + token_ + ":" + std::to_string(id) + ":";
    // The body sits on lines of its own, so a trailing line comment in it cannot swallow the
    // closing brace. The async function turns a thrown error into a rejection, which is reported
    // with 0, and undefined is sent as null because it has no JSON form.
    std::string script = "(async function () {\n" + body + "\n})().then(function (v) { window.chrome.webview.postMessage('" +
                         tag + "1:' + JSON.stringify(v === undefined ? null : v)); }, function (e) { " +
                         "window.chrome.webview.postMessage('" + tag + "0:' + String(e && e.message || e)); });";
    const std::wstring wide = win_text::wide(script);
    if (FAILED(view_->ExecuteScript(wide.c_str(), nullptr))) finish_evaluation(id, false, "腳本跑不起來");
  }

  void snapshot(std::filesystem::path png, std::function<void(std::expected<void, std::string>)> done) override {
    if (!view_) {
      done(std::unexpected("沒有網頁"));
      return;
    }
    Com<IStream> file;
    HRESULT hr = ::SHCreateStreamOnFileEx(png.c_str(), STGM_CREATE | STGM_WRITE | STGM_SHARE_DENY_WRITE,
                                          FILE_ATTRIBUTE_NORMAL, TRUE, nullptr, file.put());
    if (FAILED(hr)) {
      done(std::unexpected(hresult_text(hr)));
      return;
    }
    // Shared, because the completion handler and the failure path below both need the callback;
    // one of the two calls it.
    auto shared_done = std::make_shared<std::function<void(std::expected<void, std::string>)>>(std::move(done));
    IStream* kept = file.get();
    // This second reference belongs to the completion handler, which outlives this function and
    // the Com above. If the capture does not start, the failure path gives it back instead.
    kept->AddRef();
    auto captured = handler<ICoreWebView2CapturePreviewCompletedHandler>(
        IID_ICoreWebView2CapturePreviewCompletedHandler, [shared_done, kept](HRESULT result) {
          // The stream is committed and released before the callback runs, so the file is written
          // and closed when the receiver opens it.
          kept->Commit(STGC_DEFAULT);
          kept->Release();
          if (FAILED(result))
            (*shared_done)(std::unexpected(hresult_text(result)));
          else
            (*shared_done)({});
          return S_OK;
        });
    hr = view_->CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT_PNG, kept, captured.get());
    if (FAILED(hr)) {
      kept->Release();
      (*shared_done)(std::unexpected(hresult_text(hr)));
    }
  }

 private:
  static std::string random_token() {
    std::uint8_t bytes[16] = {};
    // Without the system's random numbers the token is the clock's: it only keeps the page's
    // own messages apart from evaluation results.
    if (!random::fill(bytes)) {
      const auto now = static_cast<std::uint64_t>(::GetTickCount64()) ^ ::GetCurrentProcessId();
      std::memcpy(bytes, &now, sizeof now);
    }
    std::string token;
    // Two hex digits per byte make 32 characters. None of them is a colon, so the token can be
    // followed by one as a separator.
    for (std::uint8_t b : bytes) token += fmt::format("{:02x}", b);
    return token;
  }

  // A modal dialog's own message loop runs while `show` does: the loop's handler is lent out.
  template <class F>
  void lend_handler(F show) {
    // The previous value is put back instead of false, so a dialog opened while another is showing
    // does not end the outer one's loan early.
    const bool was = loop_->handler_lent_out;
    loop_->handler_lent_out = true;
    show();
    loop_->handler_lent_out = was;
  }

  void show_error(const std::string& title, const std::string& text, const std::string& button) {
    const std::wstring wtitle = win_text::wide(title), wtext = win_text::wide(text), wbutton = win_text::wide(button);
    const TASKDIALOG_BUTTON buttons[] = {{IDOK, wbutton.c_str()}};
    TASKDIALOGCONFIG dialog{};
    dialog.cbSize = sizeof dialog;
    // A hidden window is not used as the parent; the box then stands on its own.
    dialog.hwndParent = window_ && ::IsWindowVisible(window_) ? window_ : nullptr;
    dialog.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_SIZE_TO_CONTENT;  // the close box closes it too
    dialog.pszWindowTitle = wtitle.c_str();
    dialog.pszMainIcon = TD_ERROR_ICON;
    dialog.pszContent = wtext.c_str();
    dialog.cButtons = 1;
    dialog.pButtons = buttons;
    dialog.nDefaultButton = IDOK;
    int pressed = 0;
    if (SUCCEEDED(::TaskDialogIndirect(&dialog, &pressed, nullptr, nullptr))) return;
    // Without the task dialog the person is still told, in the plainest box there is.
    ::MessageBoxW(dialog.hwndParent, wtext.c_str(), wtitle.c_str(), MB_OK | MB_ICONERROR);
  }

  void run_script(std::string script) {
    (void)post([this, script = std::move(script)] {
      // Tested when the task runs: the webview may have been dropped since the script was posted,
      // or may not be ready yet, and the script is then discarded.
      if (!view_) return;
      const std::wstring wide = win_text::wide(script);
      view_->ExecuteScript(wide.c_str(), nullptr);
    });
  }

  void failed(std::string reason) {
    // The remains are dropped before the handler is told, so a reload from inside that handler
    // starts from nothing.
    drop_webview();
    if (handlers_.webview_failed) handlers_.webview_failed(std::move(reason));
  }

  void make_webview() {
    const std::wstring data = (config_.data_dir / "WebView2").wstring();
    auto created = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [this, alive = alive_](HRESULT result, ICoreWebView2Environment* environment) {
          // The completion may arrive after the host has ended. The captured flag is tested first,
          // before anything is reached through this.
          if (!alive->load()) return S_OK;
          if (FAILED(result) || !environment) {
            failed("WebView2 的環境建不起來:" + hresult_text(FAILED(result) ? result : E_FAIL));
            return S_OK;
          }
          // The environment is only lent for the duration of the callback, so a reference is
          // added. It is needed later to make the controller and the responses in serve.
          environment_.keep(environment);
          make_controller();
          return S_OK;
        });
    const HRESULT hr = ::CreateCoreWebView2EnvironmentWithOptions(nullptr, data.c_str(), nullptr, created.get());
    if (FAILED(hr)) failed("WebView2 的環境建不起來:" + hresult_text(hr));
  }

  void make_controller() {
    auto created = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [this, alive = alive_](HRESULT result, ICoreWebView2Controller* controller) {
          if (!alive->load()) return S_OK;
          if (FAILED(result) || !controller) {
            failed("WebView2 的畫面建不起來:" + hresult_text(FAILED(result) ? result : E_FAIL));
            return S_OK;
          }
          controller_.keep(controller);
          // A failure during set-up takes the same way out as a failed creation: everything is
          // dropped and the handler gets the reason.
          if (auto r = set_up_view(); !r) failed(r.error());
          return S_OK;
        });
    const HRESULT hr = environment_->CreateCoreWebView2Controller(window_, created.get());
    if (FAILED(hr)) failed("WebView2 的畫面建不起來:" + hresult_text(hr));
  }

  std::expected<void, std::string> set_up_view() {
    if (FAILED(controller_->get_CoreWebView2(view_.put())) || !view_) return std::unexpected("WebView2 沒有給網頁");
    Com<ICoreWebView2Settings> settings;
    if (SUCCEEDED(view_->get_Settings(settings.put()))) {
      settings->put_AreDevToolsEnabled(FALSE);
      settings->put_IsStatusBarEnabled(FALSE);
      settings->put_IsZoomControlEnabled(FALSE);
    }
    Com<ICoreWebView2Controller2> controller2;
    // The interface is asked for at run time; where the runtime lacks it, the webview keeps its
    // own background colour. The structure starts with alpha, hence index 3 before 0, 1 and 2.
    if (SUCCEEDED(controller_->QueryInterface(IID_ICoreWebView2Controller2, reinterpret_cast<void**>(controller2.put()))))
      controller2->put_DefaultBackgroundColor(
          COREWEBVIEW2_COLOR{config_.background[3], config_.background[0], config_.background[1], config_.background[2]});
    // The new controller has no bounds yet, and the WM_SIZE messages sent before it existed were
    // ignored by resize, so the size is set here.
    resize();

    // The page's interface and the shell's document-start script, in the own page's top frame
    // only (the webview runs such scripts in every frame of every page).
    const std::string script = page_script::shell_interface(kScheme, kHost, kChannel) +
                               page_script::own_page_only(kScheme, kHost, config_.init_script);
    const std::wstring wscript = win_text::wide(script);
    view_->AddScriptToExecuteOnDocumentCreated(wscript.c_str(), nullptr);

    const std::wstring filter = win_text::wide(std::string(kScheme) + "://" + std::string(kHost) + "/*");
    // The resource event is raised only for addresses that match a registered filter. Without this
    // call the own host's requests would not reach serve.
    view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    // Receives the registration of each event in turn and is not kept: handlers are not removed
    // singly, they go with the webview.
    EventRegistrationToken token;
    view_->add_WebResourceRequested(
        handler<ICoreWebView2WebResourceRequestedEventHandler>(
            IID_ICoreWebView2WebResourceRequestedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) { return serve(args); })
            .get(),
        &token);
    view_->add_WebMessageReceived(
        handler<ICoreWebView2WebMessageReceivedEventHandler>(
            IID_ICoreWebView2WebMessageReceivedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) { return message(args); })
            .get(),
        &token);
    // The page's own navigations and its frames' follow one rule.
    auto navigating = handler<ICoreWebView2NavigationStartingEventHandler>(
        IID_ICoreWebView2NavigationStartingEventHandler,
        [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
          LPWSTR uri = nullptr;
          // taken frees the address, so it is called once per string. Cancelling here stops the
          // navigation before it starts.
          if (SUCCEEDED(args->get_Uri(&uri)) && !may_go(taken(uri))) args->put_Cancel(TRUE);
          return S_OK;
        });
    view_->add_NavigationStarting(navigating.get(), &token);
    view_->add_FrameNavigationStarting(navigating.get(), &token);
    // A page never opens a second window: its address goes through the rule above.
    view_->add_NewWindowRequested(
        handler<ICoreWebView2NewWindowRequestedEventHandler>(
            IID_ICoreWebView2NewWindowRequestedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
              // Marked as handled without a window being supplied, so the webview opens none. The
              // navigation handler still hears the address, and its answer changes nothing here.
              args->put_Handled(TRUE);
              LPWSTR uri = nullptr;
              if (SUCCEEDED(args->get_Uri(&uri))) (void)may_go(taken(uri));
              return S_OK;
            })
            .get(),
        &token);

    view_->add_ProcessFailed(
        handler<ICoreWebView2ProcessFailedEventHandler>(
            IID_ICoreWebView2ProcessFailedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) { return process_failed(args); })
            .get(),
        &token);

    // Navigation starts after the scripts, the filter and the event handlers are in place, so the
    // first page is already served by serve and gets its interface.
    const std::wstring start = win_text::wide(start_address());
    const HRESULT hr = view_->Navigate(start.c_str());
    if (FAILED(hr)) return std::unexpected("WebView2 開不了頁面:" + hresult_text(hr));
    return {};
  }

  std::string start_address() const { return std::string(kScheme) + "://" + std::string(kHost) + config_.start_path; }

  // The page's own process, or the browser's, ended or hangs: the shell hears why. The other
  // processes (GPU, utilities, a frame's) the webview starts again by itself, the page intact.
  HRESULT process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind;
    if (FAILED(args->get_ProcessFailedKind(&kind)) || quit_.load() || !handlers_.page_lost) return S_OK;
    if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED &&
        kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED &&
        kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE)
      return S_OK;
    // These values stand if the runtime does not offer the second interface with the details; the
    // loss is then reported as ended, unless the kind says unresponsive.
    COREWEBVIEW2_PROCESS_FAILED_REASON reason = COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED;
    int exit_code = 0;
    Com<ICoreWebView2ProcessFailedEventArgs2> more;
    if (SUCCEEDED(args->QueryInterface(IID_ICoreWebView2ProcessFailedEventArgs2, reinterpret_cast<void**>(more.put())))) {
      more->get_Reason(&reason);
      more->get_ExitCode(&exit_code);
    }
    PageLost lost;
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE ||
        reason == COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE)
      lost.why = PageEnd::unresponsive;
    else if (reason == COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY)
      lost.why = PageEnd::out_of_memory;
    else if (reason == COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED)
      lost.why = PageEnd::crashed;
    else
      lost.why = PageEnd::ended;
    const bool browser = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
    // Set before the handler is told, so a reload from inside page_lost already makes the webview
    // anew. A later failure of the page alone does not clear it; reload does.
    browser_gone_ = browser_gone_ || browser;
    lost.detail = fmt::format("WebView2: {} process failed (reason {}, exit code {})", browser ? "browser" : "page",
                              static_cast<int>(reason), exit_code);
    handlers_.page_lost(std::move(lost));
    return S_OK;
  }

  bool may_go(const std::string& url) { return handlers_.navigation ? handlers_.navigation(url) : true; }

  HRESULT serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
    Com<ICoreWebView2WebResourceRequest> request;
    LPWSTR uri = nullptr;
    if (FAILED(args->get_Request(request.put())) || FAILED(request->get_Uri(&uri))) return S_OK;
    const std::string address = taken(uri);
    const std::string own = std::string(kScheme) + "://" + std::string(kHost) + "/";
    AssetAnswer a{404, "text/plain; charset=utf-8", "not found"};
    if (address.starts_with(own) && handlers_.serve) {
      std::string path = address.substr(own.size() - 1);
      path = path.substr(0, path.find_first_of("?#"));
      a = handlers_.serve(path);
    }
    // The stream gets its own copy of the body, so the webview can read it after this function
    // returns.
    Com<IStream> body(::SHCreateMemStream(reinterpret_cast<const BYTE*>(a.body.data()), static_cast<UINT>(a.body.size())));
    const std::wstring reason = a.status == 200 ? L"OK" : L"Not Found";
    const std::wstring headers = L"Content-Type: " + win_text::wide(a.content_type);
    Com<ICoreWebView2WebResourceResponse> response;
    if (SUCCEEDED(environment_->CreateWebResourceResponse(body.get(), a.status, reason.c_str(), headers.c_str(),
                                                          response.put())))
      args->put_Response(response.get());
    return S_OK;
  }

  HRESULT message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR text = nullptr, source = nullptr;
    if (FAILED(args->TryGetWebMessageAsString(&text))) return S_OK;  // the page posts text only
    Call call;
    call.message = taken(text);
    if (SUCCEEDED(args->get_Source(&source))) call.page_url = taken(source);
    // Evaluation results share the channel with page calls. The prefix sorts them out here, so
    // they do not reach the invoke handler.
    if (call.message.starts_with(kEvaluated)) {
      evaluated(call.message.substr(kEvaluated.size()));
      return S_OK;
    }
    call.window_label = config_.label;
    if (handlers_.invoke) handlers_.invoke(std::move(call));
    return S_OK;
  }

  // "token:id:1:json" or "token:id:0:error"; anything else is dropped.
  void evaluated(std::string_view rest) {
    if (!rest.starts_with(token_ + ":")) return;
    rest.remove_prefix(token_.size() + 1);
    const std::size_t colon = rest.find(':');
    // With the token removed, "12:1:42" has its colon at 2, the ok digit at 3 and the text from 5.
    // At least colon + 3 characters are needed, so "12:0:" with an empty text still passes.
    if (colon == std::string_view::npos || rest.size() < colon + 3) return;
    std::uint64_t id = 0;
    for (char c : rest.substr(0, colon)) {
      if (c < '0' || c > '9') return;
      id = id * 10 + static_cast<std::uint64_t>(c - '0');
    }
    finish_evaluation(id, rest[colon + 1] == '1', std::string(rest.substr(colon + 3)));
  }

  void finish_evaluation(std::uint64_t id, bool ok, std::string text) {
    auto it = evaluations_.find(id);
    if (it == evaluations_.end()) return;
    // The callback is moved out and its entry erased before the call, so it runs at most once and
    // may start another evaluation, which changes the map.
    auto done = std::move(it->second);
    evaluations_.erase(it);
    if (ok)
      done(std::move(text));
    else
      done(std::unexpected(std::move(text)));
  }

  void resize() {
    // WM_SIZE arrives before the controller exists and may come after it was dropped.
    if (!controller_ || !window_) return;
    RECT bounds;
    ::GetClientRect(window_, &bounds);
    controller_->put_Bounds(bounds);
  }

  void drop_webview() {
    // Closed explicitly, so the browser side shuts down now and does not wait for the last
    // reference to go.
    if (controller_) controller_->Close();
    view_.reset();
    controller_.reset();
    environment_.reset();
    // The waiting callbacks are answered with an error instead of being forgotten. view_ is
    // already empty, so an evaluate call from one of them fails at once and adds nothing to the
    // map during this loop.
    for (auto& [id, done] : evaluations_) done(std::unexpected("網頁沒了"));
    evaluations_.clear();
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_NCCREATE) {
      // CreateWindowExW passes the host along, and it is stored with the window here for the
      // messages that follow.
      auto* self = static_cast<WinHost*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<WinHost*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Some messages come before WM_NCCREATE, and others after the host has detached itself; they
    // get the default treatment.
    if (!self) return ::DefWindowProcW(hwnd, msg, wparam, lparam);
    switch (msg) {
      case WM_SIZE:
        self->resize();
        // The loop's redraw phase flushes the window's paint (paint.h).
        if (self->loop_) ::RedrawWindow(static_cast<HWND>(self->loop_->target()), nullptr, nullptr, RDW_INTERNALPAINT);
        break;
      case WM_MOVE:
        // The webview has to be told when its parent moves, or the popups it places itself, such
        // as drop-down lists, appear at the old position.
        if (self->controller_) self->controller_->NotifyParentWindowPositionChanged();
        break;
      case WM_GETMINMAXINFO: {
        const UINT dpi = ::GetDpiForWindow(hwnd);
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        // The minimum applies to the client area: 400 at 192 dpi asks for 800 pixels, and the
        // frame is added on top. The window's own dpi is used, as it can differ from monitor to
        // monitor.
        RECT frame{0, 0, ::MulDiv(self->config_.min_width, static_cast<int>(dpi), 96),
                   ::MulDiv(self->config_.min_height, static_cast<int>(dpi), 96)};
        ::AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
        info->ptMinTrackSize = {frame.right - frame.left, frame.bottom - frame.top};
        return 0;
      }
      case WM_ERASEBKGND: {
        RECT area;
        ::GetClientRect(hwnd, &area);
        ::FillRect(reinterpret_cast<HDC>(wparam), &area, self->background_);
        // Nonzero says that the background is done. The class has no brush of its own, so without
        // this case the area would stay unpainted until the page draws.
        return 1;
      }
      // The handler is told first, and then the window is destroyed regardless. DestroyWindow
      // sends WM_DESTROY before it returns.
      case WM_CLOSE:
        if (self->handlers_.run_event) self->handlers_.run_event(RunEvent::exit_requested);
        ::DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        // The webview is closed while its parent window still exists. The handle and the stored
        // host pointer are cleared before the handler runs, so calls back into the host find no
        // window, and messages still to come go to the default procedure.
        self->drop_webview();
        self->window_ = nullptr;
        self->loop_->windows.clear();
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        if (self->handlers_.window_destroyed) self->handlers_.window_destroyed();
        self->quit_.store(true);
        ::PostQuitMessage(self->exit_code_.load());
        return 0;
      default:
        break;
    }
    return ::DefWindowProcW(hwnd, msg, wparam, lparam);
  }

  WindowConfig config_;
  Handlers handlers_;
  bool com_ = false;
  std::unique_ptr<event_loop::EventLoop> loop_;
  HWND window_ = nullptr;
  HICON icon_ = nullptr;
  HBRUSH background_ = nullptr;
  std::optional<std::string> version_;
  std::string token_;
  Com<ICoreWebView2Environment> environment_;
  Com<ICoreWebView2Controller> controller_;
  Com<ICoreWebView2> view_;
  bool browser_gone_ = false;  // the browser process ended: the webview must be made again
  // Numbers rise and are not reused, so a late result for an evaluation that was already answered
  // finds no entry and is ignored.
  std::uint64_t next_evaluation_ = 1;
  std::map<std::uint64_t, std::function<void(std::expected<std::string, std::string>)>> evaluations_;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> quit_{false};
  // Held jointly with queued tasks and pending completions, which must be able to read it after
  // the host is gone.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace

Origin page_origin() { return {kScheme, kHost}; }

std::expected<std::unique_ptr<Host>, std::string> create(WindowConfig config, Handlers handlers) {
  auto host = std::make_unique<WinHost>(std::move(config), std::move(handlers));
  // On failure the host is destroyed here, and its destructor undoes just the steps that build had
  // reached.
  if (auto r = host->build(); !r) return std::unexpected(std::move(r.error()));
  return host;
}

}  // namespace vt::window_host
