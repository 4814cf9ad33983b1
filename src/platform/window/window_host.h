#pragma once
// The window and webview host: one native window showing the embedded page, the one narrow
// face the shell sees of the system's window kit and webview (GTK 3 + WebKitGTK on Linux, a
// Win32 window holding a WebView2 controller on Windows).
//
// Life of a host: create() builds the window "main", the asset origin, the document-start
// script of the top frame and the page's command channel; run() owns the calling (main)
// thread until the loop ends, reporting ready (the window exists), exit requested and exit.
// The webview is there when create() returns on Linux; on Windows it is made once the loop
// runs, after ready, and a webview that cannot be made (no WebView2 runtime) is reported
// through Handlers::webview_failed, the window then showing no page. Page calls arrive on the
// main thread through Handlers::invoke and are answered through answer(), at once or later,
// from any thread. When the page's web process ends under a running window,
// Handlers::page_lost hears why; the window shows nothing of the page until reload() loads it
// again.
//
// Threads: create, run and the dialog, visibility and evaluation calls on the main thread;
// answer, emit, post and exit from any thread (they post to the main thread).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::window_host {

// Where this system's webview serves the embedded page from: a scheme of the host's own on
// Linux; on Windows, whose webview serves a page through its resource requests, an https host
// under .localhost, which never reaches a network.
struct Origin {
  std::string_view scheme;
  std::string_view host;
};
[[nodiscard]] Origin page_origin();

// A window icon as pixels: red, green, blue, alpha, rows top-down.
struct IconImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

struct WindowConfig {
  std::string label = "main";
  std::string title;
  int width = 0, height = 0;          // initial inner size, logical pixels
  int min_width = 0, min_height = 0;  // the user cannot make it smaller
  std::uint8_t background[4] = {255, 255, 255, 255};  // RGBA, painted before the page draws
  std::string scheme;                 // the asset scheme: pages load from scheme://host/...
  std::string host;
  std::string start_path;             // "/app/index.html"
  std::string init_script;            // runs at document start, top frame, own pages only
  std::vector<unsigned char> icon_png;  // the window icon, or empty (Linux)
  std::optional<IconImage> icon_image;  // the window icon, or none (Windows)
  std::filesystem::path data_dir;     // where the webview keeps its storage
  bool software_rendering = false;    // no GPU compositing (a display without hardware GL)
  bool sandbox = true;                // the web process in its sandbox (off only for tests in containers)
};

// One page call as the page interface posts it: the JSON text {"id", "command", "args"} (the
// call's number, the command name and its named arguments), and where it came from.
struct Call {
  std::string message;
  std::string window_label;
  std::string page_url;  // the address of the page that sent it
};

struct AssetAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};

enum class RunEvent { ready, exit_requested, exit };

// Why the page's web process ended while its window was up.
enum class PageEnd { crashed, out_of_memory, ended, unresponsive };
struct PageLost {
  PageEnd why = PageEnd::crashed;
  std::string detail;  // the webview's own account, for the log
};

struct Handlers {
  std::function<AssetAnswer(std::string_view path)> serve;  // a request of the asset scheme
  std::function<void(Call)> invoke;                         // answer it through Host::answer
  std::function<bool(std::string_view url)> navigation;     // true: the webview may go there
  std::function<void(RunEvent)> run_event;
  std::function<void()> window_destroyed;
  std::function<void(std::vector<std::string> paths)> file_drop;
  std::function<void(PageLost)> page_lost;                  // main thread
  // Main thread, after ready: the webview could not be made (the reason); the window stays,
  // without a page. Never called on Linux, whose webview create() makes.
  std::function<void(std::string reason)> webview_failed;
};

class Host {
 public:
  virtual ~Host() = default;

  virtual void run() = 0;
  // The loop ends with this exit code (the last code asked for wins).
  virtual void exit(int code) = 0;
  [[nodiscard]] virtual int exit_code() const = 0;
  // Runs the task on the main thread; false when the loop is gone.
  virtual bool post(std::function<void()> task) = 0;

  // Resolves (ok) or rejects the page's call with a JSON value.
  virtual void answer(std::uint64_t call_id, bool ok, std::string json) = 0;
  // Delivers an event to every webview; the payload is JSON text.
  virtual void emit(std::string_view event, std::string payload_json) = 0;

  // Main thread: loads the start page afresh, in a new web process when the last one ended.
  virtual void reload() = 0;

  // Main thread: whether the window can be seen (shown and not minimised).
  [[nodiscard]] virtual bool main_window_visible() = 0;
  // Main thread: a message dialog of the error kind with one button; closing it any way runs
  // `closed`. Does not wait.
  virtual void error_dialog(std::string title, std::string text, std::string button, std::function<void()> closed) = 0;
  // Main thread: the system's open dialogs; `done` gets the choice or none. Do not wait.
  virtual void pick_file(std::string filter_name, std::vector<std::string> extensions,
                         std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  virtual void pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) = 0;

  // The system's opener, file manager and clipboard.
  [[nodiscard]] virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> reveal(const std::filesystem::path& path) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> write_clipboard(std::string_view text) = 0;

  // The operating system's name, and the webview runtime's name and version (none when the
  // runtime cannot be found).
  [[nodiscard]] virtual std::string system_name() const = 0;
  [[nodiscard]] virtual std::string webview_name() const = 0;
  [[nodiscard]] virtual std::optional<std::string> webview_version() const = 0;
  // The folder of the application's own files: lib/vantrelo under an installation prefix,
  // else (and always on Windows) the executable's own folder.
  [[nodiscard]] virtual std::filesystem::path resource_dir() const = 0;

  // Main thread: runs an async JavaScript function body in the page; `done` gets its result
  // as JSON text or the error text.
  virtual void evaluate(std::string body, std::function<void(std::expected<std::string, std::string>)> done) = 0;
  // Main thread: writes what the webview shows as a PNG file.
  virtual void snapshot(std::filesystem::path png, std::function<void(std::expected<void, std::string>)> done) = 0;
};

// Builds the window (and on Linux its webview). Fails when no display can be opened or the
// window cannot be made.
[[nodiscard]] std::expected<std::unique_ptr<Host>, std::string> create(WindowConfig config, Handlers handlers);

}  // namespace vt::window_host
