// The window host on Linux: a GTK 3 window holding one WebKitGTK webview.
#include "platform/window/window_host.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <cairo.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/path_text.h"
#include "platform/window/page_script.h"

namespace vt::window_host {

namespace {

// build uses this name for the page's JavaScript expression, for the signal detail
// "script-message-received::" and for the handler registration. The uses must agree, or on_message
// hears nothing from the page.
constexpr const char* kMessageChannel = "vantrelo";

// Runs a posted task on the main loop.
gboolean run_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  (*task)();
  // The task runs once: G_SOURCE_CONTINUE here would run the same function on the next turn of the
  // loop as well.
  return G_SOURCE_REMOVE;
}
// GLib calls this when the idle source goes away, whether or not the task ran, so run_task must
// not free the box itself.
void drop_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Takes over the error and frees it, so the caller must not touch it afterwards. A null error, or
// one without a message, gives the fallback text.
std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "未知的錯誤";
  if (error) g_error_free(error);
  return text;
}

// build makes the webview and the window and starts the first load, then run enters the GTK loop.
// Page requests arrive in on_scheme and page messages in on_message, and both go on to a function
// in handlers_; replies travel back through run_script, which posts to the loop. The GTK callbacks
// are static and get the host as their data pointer, so the host must stay at one address while
// its window exists. quit_ says that the loop should end, alive_ that posted tasks may still run.
class GtkHost final : public Host {
 public:
  GtkHost(WindowConfig config, Handlers handlers) : config_(std::move(config)), handlers_(std::move(handlers)) {}

  ~GtkHost() override {
    // This comes first, so that tasks still queued turn into no-ops. Destroying the window below
    // emits "destroy", which runs on_destroy inside this destructor, so handlers_ may still be
    // called from here. If the window went earlier, on_destroy has already cleared window_ and
    // nothing is destroyed twice.
    alive_->store(false);
    keep_offer(nullptr, {});
    if (window_) gtk_widget_destroy(window_);
  }

  std::expected<void, std::string> build() {
    // The environment is changed before GTK starts and before a web context exists, because
    // WebKit's child processes inherit it when they are launched. Setting these variables after
    // that would come too late for them.
    if (config_.software_rendering) {
      ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
      ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    }
    if (!config_.sandbox) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("開不了顯示器(沒有 DISPLAY?)");

    const std::string data = path_text::to_text(config_.data_dir / "webview");
    const std::string cache = path_text::to_text(config_.data_dir / "webview-cache");
    WebKitWebsiteDataManager* store = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(store);
    // The context holds its own reference, so this one is given back. The user script and the
    // content manager below are handled the same way.
    g_object_unref(store);
    webkit_web_context_register_uri_scheme(context_, config_.scheme.c_str(), &GtkHost::on_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Without these two calls WebKit would not treat a custom scheme as a secure origin, which
    // closes off page features reserved for secure contexts, and it would refuse CORS requests to
    // it.
    webkit_security_manager_register_uri_scheme_as_secure(security, config_.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config_.scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string own = config_.scheme + "://" + config_.host + "/*";
    const gchar* allow[] = {own.c_str(), nullptr};
    // The && chain yields a falsy value instead of throwing where window.webkit or its
    // messageHandlers is missing.
    const std::string channel =
        std::string("window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.") + kMessageChannel;
    const std::string script = page_script::shell_interface(config_.scheme, config_.host, channel) + config_.init_script;
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    // The signal is connected before the channel is registered, so that no message can arrive
    // while there is no callback for it.
    g_signal_connect(content, (std::string("script-message-received::") + kMessageChannel).c_str(),
                     G_CALLBACK(&GtkHost::on_message), this);
    webkit_user_content_manager_register_script_message_handler(content, kMessageChannel);

    // Both properties can be set only at construction, so the context and the content manager have
    // to be complete enough to pass in here.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (config_.software_rendering)
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // GDK wants fractions where the configuration has bytes: 255 becomes 1.0 and 51 becomes 0.2.
    const GdkRGBA background{config_.background[0] / 255.0, config_.background[1] / 255.0,
                             config_.background[2] / 255.0, config_.background[3] / 255.0};
    webkit_web_view_set_background_color(view_, &background);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkHost::on_policy), this);
    // on_drag_motion and on_drag_drop return FALSE, so the webview's own drag handling carries on
    // and requests the data that on_drag_data then reads along with it.
    g_signal_connect(view_, "drag-motion", G_CALLBACK(&GtkHost::on_drag_motion), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(&GtkHost::on_drag_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(&GtkHost::on_drag_data), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkHost::on_web_process_terminated), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), config_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), config_.width, config_.height);
    GdkGeometry hints{};
    hints.min_width = config_.min_width;
    hints.min_height = config_.min_height;
    // The flag tells GTK which fields of the structure count; the zeroed rest is ignored.
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    set_icon();
    // The window takes over the view's floating reference. From here view_ is a borrowed pointer
    // that dies with the window, which is why on_destroy clears both.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkHost::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkHost::on_destroy), this);
    gtk_widget_show_all(window_);

    // Ctrl-C and a polite kill end the application like closing its window.
    g_unix_signal_add(SIGINT, &GtkHost::on_quit_signal, this);
    g_unix_signal_add(SIGTERM, &GtkHost::on_quit_signal, this);

    // The first load is started last, when the scheme handler, the user script and the signals are
    // in place for the start page's first request.
    reload();
    return {};
  }

  // Loads the configured start page, not the page currently shown. Once the window is destroyed
  // view_ is null and the call does nothing.
  void reload() override {
    const std::string start = config_.scheme + "://" + config_.host + config_.start_path;
    if (view_) webkit_web_view_load_uri(view_, start.c_str());
  }

  void run() override {
    // Posted rather than called, so that the handler hears "ready" from inside the running loop.
    // If quit_ is already set the loop is skipped, this task does not run and the handler gets
    // just the exit event.
    post([this] {
      if (handlers_.run_event) handlers_.run_event(RunEvent::ready);
    });
    // A window destroyed before run had no loop to quit, so on_destroy left nothing but quit_
    // behind. Entering gtk_main regardless would wait with nothing left to end it.
    if (!quit_.load()) gtk_main();
    // Nothing serves tasks after the loop, so post starts to return false before the handler hears
    // of the exit.
    alive_->store(false);
    if (handlers_.run_event) handlers_.run_event(RunEvent::exit);
  }

  // The quit is posted, so it happens on the loop's turn, after tasks posted earlier, even when
  // exit is called from within a handler. The window is left alone here; the destructor destroys
  // it if it still exists.
  void exit(int code) override {
    exit_code_.store(code);
    quit_.store(true);
    post([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  int exit_code() const override { return exit_code_.load(); }

  bool post(std::function<void()> task) override {
    if (!alive_->load()) return false;
    // The flag is tested twice: on posting, where false tells the caller that the task was
    // dropped, and again when the task's turn comes. The lambda holds its own share of the flag,
    // so the second test works even after the host is gone.
    auto alive = alive_;
    auto* boxed = new std::function<void()>([alive, task = std::move(task)] {
      if (alive->load()) task();
    });
    // G_PRIORITY_DEFAULT replaces the lower priority idle sources usually have. Otherwise steady
    // event traffic or redrawing could hold answers to the page back.
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_task, boxed, &drop_task);
    return true;
  }

  void answer(std::uint64_t call_id, bool ok, std::string json) override {
    run_script(page_script::answer(call_id, ok, json));
  }

  void emit(std::string_view event, std::string payload_json) override {
    run_script(page_script::event(event, payload_json));
  }

  // With no window left the answer is true. The minimised state is tested separately, since GTK
  // may still count an iconified window as visible; a window without a GdkWindow yet skips that
  // test.
  bool main_window_visible() override {
    if (!window_) return true;
    if (GdkWindow* w = gtk_widget_get_window(window_))
      if (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED) return false;
    return gtk_widget_get_visible(window_) && gtk_widget_get_mapped(window_);
  }

  // Returns while the dialog is still open; on_dialog_response later calls closed for the button
  // and for the close box alike. The text goes through "%s", so a percent sign in it is not read
  // as a format.
  void error_dialog(std::string title, std::string text, std::string button, std::function<void()> closed) override {
    // Modal over the window, as the system's message boxes are.
    GtkWidget* dialog = gtk_message_dialog_new(window_ ? GTK_WINDOW(window_) : nullptr,
                                               GtkDialogFlags(GTK_DIALOG_DESTROY_WITH_PARENT | GTK_DIALOG_MODAL),
                                               GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), button.c_str(), GTK_RESPONSE_CLOSE);
    // The box belongs to the signal connection, whose destroy notify deletes it, so it is freed
    // even if the dialog disappears without a response.
    auto* done = new std::function<void()>(std::move(closed));
    g_signal_connect_data(dialog, "response", G_CALLBACK(&GtkHost::on_dialog_response), done,
                          [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                          GConnectFlags{});
    gtk_widget_show_all(dialog);
  }

  void pick_file(std::string filter_name, std::vector<std::string> extensions,
                 std::function<void(std::optional<std::filesystem::path>)> done) override {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(nullptr, window_ ? GTK_WINDOW(window_) : nullptr,
                                                                GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, filter_name.c_str());
    // Glob patterns are case sensitive, so an extension is added as given and in capitals: "png"
    // gives "*.png" and "*.PNG".
    for (const std::string& e : extensions) {
      gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
      std::string upper = e;
      for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
      gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    show_chooser(chooser, std::move(done));
  }

  void pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) override {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(nullptr, window_ ? GTK_WINDOW(window_) : nullptr,
                                                                GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    show_chooser(chooser, std::move(done));
  }

  std::expected<void, std::string> open_url(std::string_view url) override {
    GError* error = nullptr;
    // GTK needs a null-terminated string, which a string_view does not promise.
    const std::string u(url);
    if (!gtk_show_uri_on_window(window_ ? GTK_WINDOW(window_) : nullptr, u.c_str(), GDK_CURRENT_TIME, &error))
      return std::unexpected(error_text(error));
    return {};
  }

  std::expected<void, std::string> reveal(const std::filesystem::path& path) override {
    std::error_code ec;
    // canonical resolves symbolic links and fails for a path that does not exist, so a missing
    // file is reported here. For /home/a/x.txt the folder opened is /home/a; a directory is opened
    // itself.
    const std::filesystem::path absolute = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(path_text::to_text(path) + ":" + ec.message());
    const std::filesystem::path folder =
        std::filesystem::is_directory(absolute) ? absolute : absolute.parent_path();
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    if (!uri) return std::unexpected(path_text::to_text(folder) + ":轉不成網址");
    auto r = open_url(uri);
    g_free(uri);
    return r;
  }

  std::expected<void, std::string> write_clipboard(std::string_view text) override {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return std::unexpected("拿不到剪貼簿");
    // The length is passed along, so the text needs no terminating null.
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    return {};
  }

  std::string system_name() const override { return "Linux"; }
  std::string webview_name() const override { return "WebKitGTK"; }

  std::optional<std::string> webview_version() const override {
    return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
           std::to_string(webkit_get_micro_version());
  }

  std::filesystem::path resource_dir() const override {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    // Installed under a prefix (bin/vantrelo), the resources are in lib/vantrelo; a folder of
    // its own (a build tree, an unpacked release) keeps them beside the program.
    const auto installed = exe.parent_path().parent_path() / "lib" / "vantrelo";
    // For /usr/bin/vantrelo this tests /usr/lib/vantrelo; for /opt/app/vantrelo the folder is not
    // named "bin", so /opt/app is returned. A "bin" folder without the installed directory also
    // falls back to the program's own folder.
    if (exe.parent_path().filename() == "bin" && std::filesystem::is_directory(installed, ec)) return installed;
    return exe.parent_path();
  }

  // The body is run as the inside of an async function: it hands its result over with return, and
  // a returned promise is awaited. The callback is boxed on the heap because WebKit carries a bare
  // pointer; on_evaluated frees it.
  void evaluate(std::string body, std::function<void(std::expected<std::string, std::string>)> done) override {
    auto* cb = new std::function<void(std::expected<std::string, std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   &GtkHost::on_evaluated, cb);
  }

  void snapshot(std::filesystem::path png, std::function<void(std::expected<void, std::string>)> done) override {
    // The path and the callback travel together as one pointer through the asynchronous call, and
    // on_snapshot deletes the pair.
    auto* job = new std::pair<std::filesystem::path, std::function<void(std::expected<void, std::string>)>>(
        std::move(png), std::move(done));
    webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 &GtkHost::on_snapshot, job);
  }

 private:
  void run_script(std::string script) {
    // view_ is tested inside the task and not before posting, because the window can be destroyed
    // while the script waits in the queue.
    post([this, script = std::move(script)] {
      if (view_) webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  void set_icon() {
    if (config_.icon_png.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    // Closing completes the decoding, so the image is fetched after it. An icon that cannot be
    // decoded is skipped and the window opens without it.
    if (gdk_pixbuf_loader_write(loader, config_.icon_png.data(), config_.icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(GTK_WINDOW(window_), icon);
    } else {
      // A loader has to be closed before its last reference goes, also when writing failed.
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }

  static void show_chooser(GtkFileChooserNative* chooser,
                           std::function<void(std::optional<std::filesystem::path>)> done) {
    // The callback box and the chooser's reference both live until on_chooser_response, which
    // releases them. A native chooser is no widget in the window's tree, so the window does not
    // free it.
    auto* cb = new std::function<void(std::optional<std::filesystem::path>)>(std::move(done));
    // Modal over the window, as the system's pickers are; the page's other commands still run.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    g_signal_connect(chooser, "response", G_CALLBACK(&GtkHost::on_chooser_response), cb);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  static void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* done = static_cast<std::function<void(std::optional<std::filesystem::path>)>*>(data);
    // Stays empty on cancel or when the choice has no local file name. done is called in those
    // cases too, so the requester gets its answer.
    std::optional<std::filesystem::path> choice;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        choice = std::filesystem::path(name);
        g_free(name);
      }
    }
    (*done)(std::move(choice));
    delete done;
    g_object_unref(dialog);
  }

  static void on_dialog_response(GtkDialog* dialog, gint, gpointer data) {
    auto* closed = static_cast<std::function<void()>*>(data);
    // The dialog goes first, so closed runs with it off the screen. GLib holds the closure, and
    // data with it, until this handler returns, although destroying the dialog disconnects it.
    gtk_widget_destroy(GTK_WIDGET(dialog));
    (*closed)();
  }

  static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    // The slash at the end matters: without it a host such as "localhost2" would match as well.
    // Addresses outside the prefix keep the 404 answer prepared below.
    const std::string own = self->config_.scheme + "://" + self->config_.host + "/";
    AssetAnswer a{404, "text/plain; charset=utf-8", "not found"};
    if (uri && std::string_view(uri).starts_with(own) && self->handlers_.serve)
      a = self->handlers_.serve(webkit_uri_scheme_request_get_path(request));
    // The bytes are copied, so the stream can be read after this function and its answer are gone.
    GBytes* bytes = g_bytes_new(a.body.data(), a.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(a.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(a.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, a.content_type.c_str());
    // The type also as a header, so the page's fetch reads it like any server's answer.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", a.content_type.c_str());
    // The response takes over the headers, which is why they are not freed here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    gchar* text = value ? jsc_value_to_string(value) : nullptr;
    std::string json = text ? text : "";
    g_free(text);
    Call call;
    call.message = std::move(json);
    call.window_label = self->config_.label;
    const gchar* page = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
    call.page_url = page ? page : "";
    if (self->handlers_.invoke) self->handlers_.invoke(std::move(call));
  }

  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    // TRUE means decided here and FALSE leaves the decision to WebKit, whose default loads an
    // allowed navigation. Decisions about responses are left to it as well.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const bool go = self->handlers_.navigation ? self->handlers_.navigation(uri ? uri : "") : true;
    // A page never opens a second window: its address went through the rule above.
    if (!go || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  // The webview asks for every form of the offer (address list, text, ...) while the pointer
  // hovers, and on the drop only sometimes: the hovering drag's file paths are kept (with a
  // reference on its drag, so a later drag cannot take its place) and go out on its drop, or
  // when they arrive after it.
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    // Hovering means that a drag is under way again, so a drop whose paths did not arrive is no
    // longer waited for. The offer is replaced only when the drag changes; otherwise each pointer
    // movement would wipe the paths already read.
    self->dropped_ = nullptr;
    if (context != self->offer_.context) self->keep_offer(context, {});
    return FALSE;
  }

  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    // Two orders are possible. Motion, data, drop: the paths are here and go out now. Motion,
    // drop, data: the drag is remembered in dropped_ and on_drag_data delivers the paths.
    if (context == self->offer_.context && self->offer_.paths) {
      auto paths = std::move(*self->offer_.paths);
      self->keep_offer(nullptr, {});
      self->dropped_files(std::move(paths));
    } else {
      self->dropped_ = context;
    }
    return FALSE;
  }

  static void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                           guint, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    gchar** uris = gtk_selection_data_get_uris(selection);  // none for the other forms
    if (!context || !uris) {
      g_strfreev(uris);
      return;
    }
    // Addresses that are not local files, such as web links, give no file name and are left out.
    // The list may end up empty, which dropped_files ignores.
    std::vector<std::string> paths;
    for (gchar** u = uris; *u; ++u)
      if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(file);
        g_free(file);
      }
    g_strfreev(uris);
    if (context == self->dropped_) {
      self->dropped_ = nullptr;
      self->keep_offer(nullptr, {});
      self->dropped_files(std::move(paths));
    } else {
      self->keep_offer(context, std::move(paths));
    }
  }

  // Owns the reference on the kept drag: a different drag releases the old one and references the
  // new one, the same drag just gets new paths. Passing null and no paths clears the offer.
  void keep_offer(GdkDragContext* context, std::optional<std::vector<std::string>> paths) {
    if (context != offer_.context) {
      if (offer_.context) g_object_unref(offer_.context);
      offer_.context = context ? GDK_DRAG_CONTEXT(g_object_ref(context)) : nullptr;
    }
    offer_.paths = std::move(paths);
  }

  void dropped_files(std::vector<std::string> paths) {
    if (!paths.empty() && handlers_.file_drop) handlers_.file_drop(std::move(paths));
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    // A view that goes with its window takes its web process along: nothing was lost.
    if (self->quit_.load() || !self->view_ || !self->handlers_.page_lost) return;
    PageLost lost;
    switch (reason) {
      case WEBKIT_WEB_PROCESS_CRASHED:
        lost = {PageEnd::crashed, "WebKitGTK: web process crashed"};
        break;
      case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        lost = {PageEnd::out_of_memory, "WebKitGTK: web process exceeded its memory limit"};
        break;
      // The number goes into the text, so reasons without a case of their own can still be told
      // apart.
      default:
        lost = {PageEnd::ended, "WebKitGTK: web process terminated (" + std::to_string(static_cast<int>(reason)) + ")"};
        break;
    }
    self->handlers_.page_lost(std::move(lost));
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    if (self->handlers_.run_event) self->handlers_.run_event(RunEvent::exit_requested);
    // FALSE lets GTK go on to destroy the window, which leads to on_destroy and the end of the
    // loop.
    return FALSE;
  }

  // GLib calls this from the main loop and not in signal context, so ordinary code may run here.
  // The source stays installed, because removing it would bring back the default action and a
  // second Ctrl-C would kill the process during shutdown.
  static gboolean on_quit_signal(gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    if (self->handlers_.run_event) self->handlers_.run_event(RunEvent::exit_requested);
    self->exit(0);
    return G_SOURCE_CONTINUE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    // Both pointers are cleared before the handler runs, so a handler that calls back into the
    // host finds no window instead of a dying one.
    self->window_ = nullptr;
    self->view_ = nullptr;
    if (self->handlers_.window_destroyed) self->handlers_.window_destroyed();
    self->quit_.store(true);
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  static void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    auto* done = static_cast<std::function<void(std::expected<std::string, std::string>)>*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
      (*done)(std::unexpected(error_text(error)));
    } else {
      // undefined has no JSON form, so a script that returns nothing is reported as "null".
      std::string json = "null";
      if (!jsc_value_is_undefined(value))
        if (gchar* j = jsc_value_to_json(value, 0)) {
          json = j;
          g_free(j);
        }
      g_object_unref(value);
      (*done)(std::move(json));
    }
    delete done;
  }

  static void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    auto* job = static_cast<std::pair<std::filesystem::path, std::function<void(std::expected<void, std::string>)>>*>(data);
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!surface) {
      job->second(std::unexpected(error_text(error)));
    } else {
      // The file is complete before the callback runs, so the receiver can open it straight away.
      // A failed write is reported with cairo's own text.
      const cairo_status_t s = cairo_surface_write_to_png(surface, job->first.c_str());
      cairo_surface_destroy(surface);
      if (s == CAIRO_STATUS_SUCCESS)
        job->second({});
      else
        job->second(std::unexpected(cairo_status_to_string(s)));
    }
    delete job;
  }

  WindowConfig config_;
  Handlers handlers_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  struct Offer {
    GdkDragContext* context = nullptr;  // referenced while kept
    // No value means that the paths have not been read yet; an empty list means that they were
    // read and held no local files. on_drag_drop relies on the difference.
    std::optional<std::vector<std::string>> paths;
  };
  Offer offer_;                        // the hovering drag's file paths, once read
  GdkDragContext* dropped_ = nullptr;  // a drop whose paths are still to come (compared only)
  std::atomic<int> exit_code_{0};
  std::atomic<bool> quit_{false};
  // Shared with the posted tasks, because they may be run or tested after the host, and its
  // members, are gone.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace

Origin page_origin() { return {"vantrelo", "localhost"}; }

std::expected<std::unique_ptr<Host>, std::string> create(WindowConfig config, Handlers handlers) {
  auto host = std::make_unique<GtkHost>(std::move(config), std::move(handlers));
  // On failure the half-built host is destroyed here; its destructor skips the window if none was
  // made yet.
  if (auto r = host->build(); !r) return std::unexpected(std::move(r.error()));
  return host;
}

}  // namespace vt::window_host
