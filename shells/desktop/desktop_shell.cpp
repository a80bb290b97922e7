// The desktop shell: GTK 3 windows with WebKitGTK views on the kembry://app/ origin, the tray
// menu, hide on close. Built as the module kembry-desktop.so; everything GTK and WebKit runs on
// the thread that calls run().
#include "shells/desktop_loader.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <span>
#include <vector>
#include <fmt/format.h>
#include <fstream>
#include <functional>

#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "frontend/asset_table.hpp"

namespace kembry::shells {
using platform::Dialogs;
using platform::FileFilter;
using platform::FilePickRequest;
using platform::HandOver;
using platform::instance_folder;
using platform::PickedFiles;

namespace {

// The custom URI scheme registered on the shared web context; every page and asset the views load
// is answered by serve_asset under this scheme, not read from disk or the network.
constexpr const char* kScheme = "kembry";
constexpr std::string_view kOrigin = "kembry://app/";

// Runs `fn` on the window thread: at once when called there, else from the main loop.
void on_window_thread(std::function<void()> fn) {
  // The callable goes to the heap because the main loop carries only a raw pointer; the destroy
  // notify passed last deletes it once the source is done with it.
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // One-shot: returning G_SOURCE_REMOVE ends the source, and the destroy notify then frees
        // the heap copy.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// XDG_DATA_HOME counts only when it is an absolute path, so "rel/dir" is ignored; with
// HOME=/home/u the result is "/home/u/.local/share".
std::string data_home() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  // With HOME unset as well, the base becomes "/tmp/.local/share".
  return std::string(home ? home : "/tmp") + "/.local/share";
}

// Returns null on empty input or any decode failure; on success the caller owns one reference to
// the pixbuf and must unref it.
GdkPixbuf* icon_pixbuf(std::span<const unsigned char> png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    // The loader owns its pixbuf, so an extra reference is taken before the loader is released
    // below.
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    // The failure path closes the loader too, so both paths end with the same unref.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// A tray host is there when the watcher name is owned and says a host registered; without
// one, an indicator stays invisible.
bool tray_host_present() {
  // No session bus reads as no tray host, which makes closing the main window end the application
  // (see hide_on_close).
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  // Reads the watcher's IsStatusNotifierHostRegistered property with a 1000 ms timeout and without
  // auto-start, so a missing watcher is not launched; any call error leaves reply null and the
  // answer false.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
  bool present = false;
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // Only a boolean value counts; a value of any other type reads as no host.
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) present = g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return present;
}

// Builds a glob that matches an extension in either case: "png" gives "*.[pP][nN][gG]"; characters
// without case stay literal, so "mp3" gives "*.[mM][pP]3".
std::string both_cases_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    auto lo = char(std::tolower(static_cast<unsigned char>(c)));
    auto up = char(std::toupper(static_cast<unsigned char>(c)));
    pattern += lo == up ? std::string(1, c) : fmt::format("[{}{}]", lo, up);
  }
  return pattern;
}

// Parent of every picker; run_desktop sets it to the main window and close_web_views clears it, so
// a picker opened later has no parent.
GtkWindow* g_dialog_parent = nullptr;

// A picker shown on the window thread, answered through its response signal rather than a
// nested main loop: a loop of its own would keep running after an exit request.
struct OpenPicker {
  // Created on the window thread; destroyed and unreffed only in finish_picker.
  GtkFileChooserNative* dialog = nullptr;
  // Fulfilled once, by finish_picker or by show's early return; the command thread's future.get
  // waits on it.
  std::promise<PickedFiles> chosen;
};

// Window thread only. Once the application is exiting no picker opens any more.
std::vector<OpenPicker*> g_open_pickers;
// Set by close_open_pickers and never cleared here, so after the first exit or restart request
// every new pick answers cancelled at once.
bool g_pickers_closed = false;

// The single place a picker ends. The promise lives inside the picker, so set_value must come
// before delete.
void finish_picker(OpenPicker* picker, PickedFiles paths) {
  std::erase(g_open_pickers, picker);
  // Disconnecting first means no response signal can reach this picker after it is deleted below.
  g_signal_handlers_disconnect_by_data(picker->dialog, picker);
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(picker->dialog));
  g_object_unref(picker->dialog);
  picker->chosen.set_value(std::move(paths));
  delete picker;
}

// The exit path: every open picker closes and answers as cancelled.
void close_open_pickers() {
  // The flag goes up before the loop, so a pick already posted by show but not yet on screen
  // answers cancelled instead of opening.
  g_pickers_closed = true;
  while (!g_open_pickers.empty()) finish_picker(g_open_pickers.back(), std::nullopt);
}

// The Dialogs the commands use; each call blocks its caller until the user answers on the window
// thread.
class GtkDialogs final : public Dialogs {
 public:
  std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(const std::string& title) override {
    // A cancel (nullopt) and an accepted empty selection both come back as no folder.
    auto paths = show(title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, {}, false);
    if (!paths || paths->empty()) return std::nullopt;
    // Only the first chosen path is returned.
    return paths->front();
  }

  std::expected<PickedFiles, std::string> pick_files(const FilePickRequest& request) override {
    // Nullopt means cancelled; otherwise the chosen paths, several only when request.multiple is
    // set.
    return show(request.title, GTK_FILE_CHOOSER_ACTION_OPEN, request.filters, request.multiple);
  }

 private:
  // Shown modal on the window thread; the calling (command) thread waits for the choice
  // (nullopt: cancelled).
  static PickedFiles show(const std::string& title, GtkFileChooserAction action,
                                                 const std::vector<FileFilter>& filters, bool multiple) {
    // Ownership passes to the window thread, which deletes the picker either in the early return
    // below or in finish_picker.
    auto* picker = new OpenPicker;
    // The future is taken before posting, since the window thread may fulfil the promise at any
    // moment after.
    auto future = picker->chosen.get_future();
    // [=] copies title and filters into the task that runs on the window thread.
    on_window_thread([=] {
      // Exit already under way: answer cancelled without showing anything, so the waiting command
      // thread is released.
      if (g_pickers_closed) {
        picker->chosen.set_value(std::nullopt);
        delete picker;
        return;
      }
      // A null parent (after close_web_views) gives a dialog with no transient parent.
      picker->dialog = gtk_file_chooser_native_new(title.c_str(), g_dialog_parent, action, nullptr, nullptr);
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(picker->dialog), TRUE);
      auto* chooser = GTK_FILE_CHOOSER(picker->dialog);
      gtk_file_chooser_set_select_multiple(chooser, multiple);
      for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        // Each extension adds its own pattern, so a filter {"Images", {"png", "jpg"}} matches both
        // "A.PNG" and "b.jpg".
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, both_cases_pattern(ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
      }
      // The handler gets the picker as its data and runs on the window thread for accept, cancel
      // or close alike.
      g_signal_connect(picker->dialog, "response",
                       G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         PickedFiles paths;
                         // Any response but accept leaves paths as nullopt, read by the caller as
                         // cancelled; accept always yields a list.
                         if (response == GTK_RESPONSE_ACCEPT) {
                           paths.emplace();
                           GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                           for (GSList* f = files; f; f = f->next) {
                             // Each filename is copied into a path before its string is freed.
                             paths->emplace_back(static_cast<char*>(f->data));
                             g_free(f->data);
                           }
                           g_slist_free(files);
                         }
                         finish_picker(static_cast<OpenPicker*>(data), std::move(paths));
                       }),
                       picker);
      // Listed before showing, so close_open_pickers can reach it while it is on screen.
      g_open_pickers.push_back(picker);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(picker->dialog));
    });
    // Must not run on the window thread: the task there would run at once, and the response that
    // fulfils the promise needs that thread's main loop.
    return future.get();
  }
};

}  // namespace

struct DesktopShellImpl;

// A page channel for one GTK window and its view; the bridge and event hub send through post, and
// close_web_views clears window and view.
struct DesktopWindow final : PageChannel {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Back pointer the signal trampolines use to reach the shell.
  DesktopShellImpl* shell = nullptr;

  const std::string& window_label() const override { return label; }

  // Callable from any thread; the script always runs on the window thread.
  void post(std::string message) override {
    on_window_thread([this, message = std::move(message)] {
      // The view is checked there, on the same thread that close_web_views clears it on.
      if (!view) return;  // closed before a restart
      // The message is pasted in as a script expression, so it must be JSON text: {"event":"x"}
      // becomes window.__kembryReceive && window.__kembryReceive({"event":"x"}); a page without
      // the receiver ignores it.
      std::string script = "window.__kembryReceive && window.__kembryReceive(" + message + ");";
      // No callback is given, so neither the result nor a script error is observed.
      webkit_web_view_evaluate_javascript(view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    });
  }
};

// The ShellHost the bridge drives (window labels, window actions, restart); it also owns the web
// context, both windows and the tray, all touched on the window thread.
struct DesktopShellImpl : ShellHost {
  explicit DesktopShellImpl(ShellDeps d) : deps(std::move(d)) {}

  ShellDeps deps;
  std::unique_ptr<Bridge> bridge;
  // Shared by both views; created in run_desktop, released in close_web_views.
  WebKitWebContext* context = nullptr;
  std::shared_ptr<DesktopWindow> main_window;
  std::shared_ptr<DesktopWindow> updater_window;
  AppIndicator* indicator = nullptr;
  GDBusConnection* session_bus = nullptr;  // held for the life of the shell
  // Holds the icon reference until the idle tray step uses and releases it.
  GdkPixbuf* tray_icon = nullptr;
  // Non-empty means run_desktop returns it as an error once the loop ends.
  std::string setup_error;
  // Read by run_desktop after gtk_main returns, to tell a restart from an exit.
  bool restart = false;
  // Makes quit idempotent: a second request from the tray, the signal fd or a restart neither
  // closes pickers again nor calls gtk_main_quit twice.
  bool quitting = false;

  // The open ones: before a restart they close.
  std::vector<std::shared_ptr<DesktopWindow>> windows() const {
    // Only windows not yet destroyed are listed, main before updater; after close_web_views the
    // list is empty.
    std::vector<std::shared_ptr<DesktopWindow>> out;
    for (const auto& w : {main_window, updater_window}) {
      if (w && w->window) out.push_back(w);
    }
    return out;
  }

  std::vector<std::string> window_labels() override {
    std::vector<std::string> labels;
    for (auto& w : windows()) labels.push_back(w->label);
    return labels;
  }

  // The first open window with the label gets the action; an unknown or closed label answers
  // "window `x` not found".
  std::expected<void, std::string> window_action(std::string_view label, WindowAction action) override {
    for (auto& w : windows()) {
      if (w->label != label) continue;
      GtkWindow* win = GTK_WINDOW(w->window);
      switch (action) {
        case WindowAction::show:
          gtk_widget_show(w->window);
          break;
        case WindowAction::hide:
          gtk_widget_hide(w->window);
          break;
        case WindowAction::focus:
          gtk_window_present(win);
          break;
      }
      return {};
    }
    return std::unexpected(fmt::format("window `{}` not found", label));
  }

  // Callable from any thread; the flag and quit run on the window thread, and run_desktop reads
  // the flag after the loop returns.
  void request_restart() override {
    on_window_thread([this] {
      restart = true;
      quit();
    });
  }

  // Window thread. Pickers close before the loop stops, so their command threads get a cancelled
  // answer instead of waiting on a loop that no longer runs.
  void quit() {
    if (quitting) return;
    quitting = true;
    close_open_pickers();
    gtk_main_quit();
  }

  // Window thread. The windows, their views and the web context go, so the web view's
  // processes lose their connection to us and end as when the program exits: the page's
  // storage is written to disk first.
  void close_web_views() {
    // Pickers close before their parent window is destroyed.
    close_open_pickers();
    g_dialog_parent = nullptr;
    for (auto& w : windows()) {
      // Fields are nulled after destroy so post and windows() treat the window as closed.
      gtk_widget_destroy(w->window);
      w->window = nullptr;
      w->view = nullptr;
    }
    // The context goes last, after the views that use it.
    if (context) g_object_unref(context);
    context = nullptr;
  }

  // Before an exec in place: the views close on the window thread, then their processes are
  // given until `by` to end.
  void end_web_views(std::chrono::steady_clock::time_point by) {
    // Taking the default context succeeds only when no running loop holds it, which here means
    // gtk_main has already returned.
    if (g_main_context_acquire(nullptr)) {
      // The loop has returned (a restart the page asked for): it is run here while they end.
      close_web_views();
      (void)platform::wait_other_children(by, [] {
        // Pending events are pumped without blocking while waiting, so the views' teardown still
        // proceeds until the children end or `by` passes.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
      });
      g_main_context_release(nullptr);
      return;
    }
    // Another thread (the updater's restart) while the loop runs.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    on_window_thread([this, closed] {
      close_web_views();
      closed->set_value();
    });
    // Children are waited for only when the views closed before `by`; otherwise it returns at
    // once.
    if (done.wait_until(by) == std::future_status::ready) (void)platform::wait_other_children(by);
  }

  // Shows, restores and focuses the main window; each step's failure is ignored.
  void show_main_window(const std::string& activation_token = {}) {
    // Nothing to show once the main window is closed or not yet made.
    if (!main_window || !main_window->window) return;
    GtkWindow* win = GTK_WINDOW(main_window->window);
    gtk_widget_show(main_window->window);
    gtk_window_deiconify(win);
    // A hand-over's activation token becomes the startup id before presenting.
    if (!activation_token.empty()) gtk_window_set_startup_id(win, activation_token.c_str());
    gtk_window_present(win);
  }

  // Answers from the embedded asset table; a URI outside kOrigin finds no asset and gets 404.
  void serve_asset(WebKitURISchemeRequest* request) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    const frontend::EmbeddedAsset* asset = nullptr;
    if (uri.starts_with(kOrigin)) {
      const char* path = webkit_uri_scheme_request_get_path(request);
      // A null path reads as "/".
      asset = deps.config->assets->find(path ? path : "/");
    }
    std::string body = "Not Found\n";
    std::string type = "text/plain; charset=utf-8";
    guint status = 404;
    if (asset) {
      if (auto decoded = frontend::decode_asset(*asset)) {
        body = std::move(*decoded);
        type = std::string(frontend::content_type_for(asset->path));
        status = 200;
      } else {
        body = decoded.error();
        status = 500;
      }
    }
    auto size = gint64(body.size());
    // g_bytes_new copies the body, so the local string may go when this returns.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    // Every reply, including 404 and 500, carries the same policy headers.
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // The views stay on the application's origin; other addresses a user follows go to the
  // opener's filter (http, https, mailto, tel), never into a window.
  gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // Other decision types return FALSE and keep WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri ? uri : "";
    // Only an in-view navigation to the origin goes ahead; a new-window request is refused even
    // for the origin.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target.starts_with(kOrigin)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (webkit_navigation_action_is_user_gesture(action) || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      (void)deps.opener(target);
    }
    return TRUE;
  }

  gboolean on_script_message(DesktopWindow* window, JSCValue* value, WebKitScriptMessageReply* reply) {
    const char* current = webkit_web_view_get_uri(window->view);
    if (!current || !std::string_view(current).starts_with(kOrigin)) {
      webkit_script_message_reply_return_error_message(reply, "refused: not the application's page");
      return TRUE;
    }
    // The value is serialized to JSON text for the bridge; a null result becomes empty text.
    char* text = jsc_value_to_json(value, 0);
    std::string message = text ? text : "";
    g_free(text);
    // Extra references on the reply and the JS context keep them alive until the answer, which may
    // come after this handler returns.
    webkit_script_message_reply_ref(reply);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    // The reply object is kept until the command answers, possibly from another thread.
    struct Pending {
      Pending(WebKitScriptMessageReply* r, JSCContext* j) : reply(r), js(j) {}
      WebKitScriptMessageReply* reply;
      JSCContext* js;
      // Guards the single reply when answer is called more than once.
      std::atomic<bool> used{false};
      ~Pending() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      }
    };
    auto pending = std::make_shared<Pending>(reply, js);
    auto answer = [pending](std::string answer_text) {
      // exchange returns the old value, so only the first call goes on.
      if (pending->used.exchange(true)) return;
      on_window_thread([pending, answer_text = std::move(answer_text)] {
        JSCValue* v = jsc_value_new_string(pending->js, answer_text.c_str());
        // The page receives the answer's JSON text as a JS string, not as a parsed object.
        webkit_script_message_reply_return_value(pending->reply, v);
        g_object_unref(v);
      });
    };
    // Looks up the owning pointer for the raw window so the bridge gets a shared channel; a
    // message from a window no longer listed gets no answer.
    for (auto& w : windows()) {
      if (w.get() == window) bridge->handle(w, message, answer);
    }
    return TRUE;
  }

  std::shared_ptr<DesktopWindow> make_window(const frontend::WindowConfig& config, GdkPixbuf* icon) {
    auto w = std::make_shared<DesktopWindow>();
    w->label = config.label;
    w->shell = this;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const char* home = std::getenv("HOME");
    ordered_json shell_info;
    shell_info["transport"] = "webkit";
    shell_info["window"] = config.label;
    shell_info["platform"] = {{"separator", "/"}, {"home", home ? home : ""}};
    // Frozen and injected at document start in the top frame only, so page scripts find it on
    // their first run.
    std::string init = "window.__KEMBRY_SHELL__ = Object.freeze(" + to_compact_json(shell_info) + ");";
    WebKitUserScript* script = webkit_user_script_new(init.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // The test script is added, at document end, only when the dependencies supply one.
    if (!deps.test_user_script.empty()) {
      WebKitUserScript* test = webkit_user_script_new(deps.test_user_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, test);
      webkit_user_script_unref(test);
    }
    // The handler name must match the detail of the signal connected below.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "kembry", nullptr);
    // The data is the raw window, kept alive by the shell's shared pointer.
    g_signal_connect(content, "script-message-with-reply-received::kembry",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                       auto* win = static_cast<DesktopWindow*>(data);
                       return win->shell->on_script_message(win, value, reply);
                     }),
                     w.get());

    // The view is built on the shared context with this content manager, then the local reference
    // to the manager is dropped.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                           content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(w->view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) -> gboolean {
                       return static_cast<DesktopShellImpl*>(data)->decide_policy(decision, type);
                     }),
                     this);
    // Answering null refuses to create any new view; new-window requests are routed to the opener
    // in decide_policy.
    g_signal_connect(w->view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w->window);
    gtk_window_set_title(win, config.title.c_str());
    gtk_window_set_default_size(win, config.width, config.height);
    gtk_window_set_resizable(win, config.resizable);
    // Hints are set only when some minimum is positive: 0x0 sets none, 300x0 sets a minimum width
    // of 300 and height 0.
    if (config.min_width > 0 || config.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = config.min_width;
      hints.min_height = config.min_height;
      gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (config.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    if (icon) gtk_window_set_icon(win, icon);
    // A fixed-size window takes its size from its content, not from the default size.
    if (!config.resizable) gtk_widget_set_size_request(GTK_WIDGET(w->view), config.width, config.height);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));
    // The window joins the event hub before its page starts to load.
    deps.events->attach(w);

    std::string address = std::string(kOrigin) + config.url;
    webkit_web_view_load_uri(w->view, address.c_str());
    // A window not marked visible stays hidden until a show or focus action.
    if (config.visible) gtk_widget_show(w->window);
    return w;
  }

  // Closing only hides; where no tray host could bring the main window back, closing it ends
  // the application instead.
  void hide_on_close(const std::shared_ptr<DesktopWindow>& w) {
    // Returning TRUE stops the default destroy, so the window and its page survive hidden; the
    // tray check runs at each close, so a host that appears or leaves later counts.
    g_signal_connect(w->window, "delete-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
                       auto* win = static_cast<DesktopWindow*>(data);
                       if (win->label == "main" && !tray_host_present()) {
                         win->shell->quit();
                         return TRUE;
                       }
                       gtk_widget_hide(widget);
                       return TRUE;
                     }),
                     w.get());
  }

  // Writes the icon file, then builds the indicator and its two-item menu; an error here makes the
  // idle step end the application.
  std::expected<void, std::string> make_tray(GdkPixbuf* icon) {
    std::string icon_dir;
    if (icon) {
      // Tray hosts read the image by name from a folder; ours lives beside the instance lock.
      if (auto folder = instance_folder()) {
        auto dir = *folder / "icons";
        std::error_code ec;
        // Directory errors are ignored; they surface as a failed write below.
        std::filesystem::create_directories(dir, ec);
        auto png = deps.config->window_icon_png;
        std::ofstream out(dir / "kembry.png", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
        // Only a successful write sets the folder; otherwise the indicator gets an empty icon
        // name.
        if (out) icon_dir = dir.string();
      }
    }
    // The icon name "kembry" matches the file "kembry.png" in the theme path set below.
    indicator = app_indicator_new("kembry", icon_dir.empty() ? "" : "kembry", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return std::unexpected("cannot create the tray icon");
    if (!icon_dir.empty()) app_indicator_set_icon_theme_path(indicator, icon_dir.c_str());
    app_indicator_set_title(indicator, "Kembry");

    GtkWidget* menu = gtk_menu_new();
    GtkWidget* open_item = gtk_menu_item_new_with_label("打开 Kembry");
    GtkWidget* exit_item = gtk_menu_item_new_with_label("退出 Kembry");
    if (!menu || !open_item || !exit_item) return std::unexpected("cannot create the tray menu");
    g_signal_connect(open_item, "activate",
                     G_CALLBACK(+[](GtkMenuItem*, gpointer data) { static_cast<DesktopShellImpl*>(data)->show_main_window(); }),
                     this);
    g_signal_connect(exit_item, "activate",
                     G_CALLBACK(+[](GtkMenuItem*, gpointer data) { static_cast<DesktopShellImpl*>(data)->quit(); }), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), open_item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), exit_item);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // Hosts open the menu on a click; a middle click shows the main window at once.
    app_indicator_set_secondary_activate_target(indicator, open_item);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }
};

// Sets up the context and its scheme, the exit fd watch, both windows and the deferred tray, then
// runs the GTK loop until quit; returns the setup error if one was stored, else the restart flag.
std::expected<ShellExit, std::string> run_desktop(DesktopShellImpl& s) {
  // One persistent data manager: local storage is shared by both windows and survives restarts.
  std::string base = data_home() + "/kembry/webview";
  std::string cache = base + "/cache";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  // The context keeps the manager, so the local reference is dropped.
  s.context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // The handler's data is the shell, which is never freed.
  webkit_web_context_register_uri_scheme(
      s.context, kScheme,
      [](WebKitURISchemeRequest* request, gpointer data) { static_cast<DesktopShellImpl*>(data)->serve_asset(request); }, &s,
      nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.context);
  // The scheme is registered as secure and CORS-enabled for this context.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  // A negative fd means no exit signal is watched.
  if (s.deps.exit_signal_fd >= 0) {
    g_unix_fd_add(
        s.deps.exit_signal_fd, G_IO_IN,
        [](gint, GIOCondition, gpointer data) -> gboolean {
          static_cast<DesktopShellImpl*>(data)->quit();
          return G_SOURCE_REMOVE;  // it stays readable
        },
        &s);
  }

  GdkPixbuf* icon = icon_pixbuf(s.deps.config->window_icon_png);
  // The default icon applies to every window created after, dialogs included.
  if (icon) gtk_window_set_default_icon(icon);
  s.main_window = s.make_window(s.deps.config->main_window, icon);
  // Pickers parent to the main window until close_web_views.
  g_dialog_parent = GTK_WINDOW(s.main_window->window);

  // The setup step: the hidden updater window, hide on close for both, the tray.
  frontend::WindowConfig updater{"updater", "index.html?kembry-updater=1", "Kembry 软件更新", 460, 560, 0, 0,
                                 false, false, true};
  s.updater_window = s.make_window(updater, icon);
  // Both windows hide on close; only the main one may quit instead.
  s.hide_on_close(s.updater_window);
  s.hide_on_close(s.main_window);
  // The indicator sets itself up on the session bus asynchronously and can miss its own
  // connection when its menu arrives first: connect here, and build it once the loop runs,
  // after the connection's pending callbacks.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) s.session_bus = bus;
  // The idle step takes over this reference and releases it after building the tray.
  s.tray_icon = icon;
  // Low priority runs the step after pending default-priority callbacks, including the bus
  // connection's; a tray failure stores the error and quits.
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        auto* impl = static_cast<DesktopShellImpl*>(data);
        auto tray = impl->make_tray(impl->tray_icon);
        if (impl->tray_icon) g_object_unref(impl->tray_icon);
        impl->tray_icon = nullptr;
        if (!tray) {
          impl->setup_error = tray.error();
          impl->quit();
        }
        return G_SOURCE_REMOVE;
      },
      &s, nullptr);

  // Gives the exec path a way to end the views by a deadline.
  platform::set_exec_preparation([&s](std::chrono::steady_clock::time_point by) { s.end_web_views(by); });
  // Blocks this thread until quit.
  gtk_main();
  if (!s.setup_error.empty()) return std::unexpected(s.setup_error);
  return ShellExit{s.restart};
}


namespace {

class DesktopShellModule final : public DesktopShellApi {
 public:
  // gtk_init_check returns false when the toolkit cannot start instead of exiting.
  bool init_toolkit() override { return gtk_init_check(nullptr, nullptr); }
  // Each call makes a new GtkDialogs; all share the file-level picker state.
  std::shared_ptr<Dialogs> dialogs() override { return std::make_shared<GtkDialogs>(); }
  std::expected<ShellExit, std::string> run(ShellDeps deps,
                                            const std::function<void(std::function<void(HandOver)>)>& ready) override {
    auto impl = std::make_unique<DesktopShellImpl>(std::move(deps));
    impl->bridge = std::make_unique<Bridge>(*impl->deps.dispatcher, *impl->deps.events, *impl,
                                            impl->deps.config->permissions, impl->deps.updater, impl->deps.opener);
    impl->bridge->set_test_hooks(impl->deps.test_hooks);
    // The shell lives as long as the process: hand-overs may still arrive while it exits.
    auto* s = impl.release();
    // Each hand-over shows the main window on the window thread with its activation token.
    ready([s](HandOver message) {
      on_window_thread([s, token = std::move(message.activation_token)] { s->show_main_window(token); });
    });
    // The calling thread becomes the window thread.
    return run_desktop(*s);
  }
};

}  // namespace

}  // namespace kembry::shells

// Entry point of the module; the module is a function-local static, made on the first call and the
// same object after.
extern "C" kembry::shells::DesktopShellApi* kembry_desktop_shell() {
  static kembry::shells::DesktopShellModule module;
  return &module;
}
