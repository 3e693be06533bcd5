// The window over GTK 3 and WebKitGTK (4.0 API).
//
// Threading: every GTK and WebKit object is touched on the main thread only.
// Worker threads reach it through PostToMain, which queues a closure as a
// GLib idle source; sources of one priority run in the order they were
// added, and the events additionally pass through a queue of their own, so
// what one thread asks for happens in the order it asked.

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/bridge.h"
#include "shell/assets.h"
#include "shell/window.h"
#include "util/json_writer.h"

namespace tarvolen {
namespace {

using json = nlohmann::json;

constexpr char kScheme[] = "tarvolen";
constexpr char kPagePrefix[] = "tarvolen://app/";
constexpr char kPageUri[] = "tarvolen://app/index.html";
constexpr char kMessageChannel[] = "tarvolen";
// The page's window title, as plain text. The web view's own document title
// trims and collapses white space, so a file name would not show as it is.
constexpr char kTitleChannel[] = "tarvolenTitle";
// Everything the page may load comes from the page itself.
constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
    "connect-src 'none'; object-src 'none'; frame-src 'none'; base-uri 'none'; "
    "form-action 'none'";

// Queues fn to run on the main thread. Never runs it inline, even when called
// on the main thread, so the order of requests is the order of calls.
void PostToMain(std::function<void()> fn) {
  using Fn = std::function<void()>;
  auto holder = std::make_unique<Fn>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Fn*>(data))();
        return G_SOURCE_REMOVE;
      },
      holder.release(), [](gpointer data) { std::unique_ptr<Fn>(static_cast<Fn*>(data)); });
}

// JSON text that is also a safe JavaScript expression: every non-ASCII
// character (U+2028 and U+2029 among them) is escaped, and invalid UTF-8 in
// backend strings is replaced rather than thrown on.
std::string ScriptLiteral(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

// Connects a signal to a C++ object built in place on the heap and freed
// with the instance (or the handler). Never moved or copied, so objects that
// act in their destructor are safe here.
template <typename Closure, typename... Args>
void ConnectOwned(gpointer instance, const char* signal, GCallback callback, Args&&... args) {
  auto holder = std::make_unique<Closure>(std::forward<Args>(args)...);
  g_signal_connect_data(
      instance, signal, callback, holder.release(),
      [](gpointer data, GClosure*) { std::unique_ptr<Closure>(static_cast<Closure*>(data)); },
      GConnectFlags(0));
}

// The script given to the page before any of its own: the bound object's
// operations as promise-returning functions, and the event subscriptions.
std::string BridgeScript(const std::string& object, const std::vector<std::string>& operations) {
  std::string script = R"JS((function () {
  'use strict';
  if (window.tarvolen) return;
  const channel = window.webkit.messageHandlers.)JS";
  script += kMessageChannel;
  script += R"JS(;
  const titleChannel = window.webkit.messageHandlers.)JS";
  script += kTitleChannel;
  script += R"JS(;
  const pending = new Map();
  const listeners = new Map();
  // Ids never repeat across loads of the page, so a call settled after a
  // reload cannot answer a new call of the same number.
  let nextId = Date.now() * 1000;
  function call(method, args) {
    return new Promise(function (resolve, reject) {
      const id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        channel.postMessage(JSON.stringify({ id: id, method: method, args: args }));
      } catch (e) {
        pending.delete(id);
        reject(e);
      }
    });
  }
  const bound = {};
  for (const name of )JS";
  script += ScriptLiteral(operations);
  script += R"JS() {
    bound[name] = function (...args) { return call(name, args); };
  }
  const api = {
    EventsOn: function (name, callback) {
      if (typeof callback !== 'function') return function () {};
      let list = listeners.get(name);
      if (!list) { list = []; listeners.set(name, list); }
      list.push(callback);
      return function () {
        const current = listeners.get(name);
        const i = current ? current.indexOf(callback) : -1;
        if (i >= 0) current.splice(i, 1);
      };
    },
    EventsOff: function (name) { listeners.delete(name); },
    // Sets the window's title to exactly this text, white space and all.
    WindowSetTitle: function (title) { titleChannel.postMessage(String(title)); },
    _settle: function (id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(new Error(String(value)));
    },
    _emit: function (name, data) {
      const list = listeners.get(name);
      if (!list) return;
      for (const callback of list.slice()) {
        try { callback(...data); } catch (e) { console.error(e); }
      }
    },
  };
  api[)JS";
  script += ScriptLiteral(object);
  script += R"JS(] = Object.freeze(bound);
  Object.defineProperty(window, 'tarvolen', { value: Object.freeze(api) });
})();
)JS";
  return script;
}

// Menu labels are plain text; GTK reads "_" in button labels as a mnemonic.
std::string EscapeMnemonic(const std::string& label) {
  std::string out;
  for (char c : label) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// Turns an accelerator into a GDK key and modifiers. Key names are taken
// without regard to case; "shift+" inside the name adds Shift.
bool ParseAccelerator(const Accelerator& accel, guint* key, GdkModifierType* mods) {
  std::string name = accel.key;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  int m = accel.cmdOrCtrl ? GDK_CONTROL_MASK : 0;
  if (name.size() > 6 && name.starts_with("shift+")) {
    m |= GDK_SHIFT_MASK;
    name = name.substr(6);
  }
  guint k = 0;
  if (name == "backspace") {
    k = GDK_KEY_BackSpace;
  } else if (name == "insert") {
    k = GDK_KEY_Insert;
  } else if (name == "delete") {
    k = GDK_KEY_Delete;
  } else if (name.size() == 1) {
    k = gdk_unicode_to_keyval(static_cast<unsigned char>(name[0]));
  } else {
    k = gdk_keyval_from_name(name.c_str());
  }
  if (k == 0 || k == GDK_KEY_VoidSymbol) return false;
  *key = k;
  *mods = static_cast<GdkModifierType>(m);
  return true;
}

using ResponseHandler = std::function<void(GtkDialog*, gint response)>;

// Runs onResponse for the dialog's first response only, then destroys the
// dialog. onResponse is dropped with the dialog, answered or not.
void OnFirstResponse(GtkWidget* dialog, ResponseHandler onResponse) {
  struct Once {
    ResponseHandler handler;
    bool done = false;
    explicit Once(ResponseHandler h) : handler(std::move(h)) {}
  };
  ConnectOwned<Once>(dialog, "response",
                     G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* once = static_cast<Once*>(data);
                       if (once->done) return;
                       once->done = true;
                       once->handler(d, response);
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     std::move(onResponse));
}

// A worker's wait for a dialog's answer.
using Answer = std::promise<Result<std::string>>;
using ResponseText = std::function<std::string(GtkDialog*, gint response)>;

// Settles answer once: with toText of the dialog's first response, or with an
// error when the dialog goes away unanswered (the window closing under it).
void AnswerOnResponse(GtkWidget* dialog, std::shared_ptr<Answer> answer, ResponseText toText) {
  struct Pending {
    std::shared_ptr<Answer> answer;
    bool answered = false;
    explicit Pending(std::shared_ptr<Answer> a) : answer(std::move(a)) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending() {
      if (!answered) answer->set_value(Error::New("the dialog was closed"));
    }
  };
  auto pending = std::make_shared<Pending>(std::move(answer));
  OnFirstResponse(dialog, [pending, toText = std::move(toText)](GtkDialog* d, gint response) {
    pending->answered = true;
    pending->answer->set_value(toText(d, response));
  });
}

// A message box of the window's own: modal on it, under the given title, its
// text selectable so that an error message can be copied.
GtkWidget* NewMessageDialog(GtkWidget* parent, const std::string& title, GtkMessageType type,
                            const char* message) {
  GtkWidget* dialog = gtk_message_dialog_new(
      GTK_WINDOW(parent), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_NONE, "%s", message);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* child = children; child != nullptr; child = child->next) {
    if (GTK_IS_LABEL(child->data)) gtk_label_set_selectable(GTK_LABEL(child->data), TRUE);
  }
  g_list_free(children);
  return dialog;
}

// What Shift turns a key without letter case into on the current keyboard:
// "shift+" with a grave accent arrives as a tilde on most layouts, which GTK
// does not match against the grave accent. Letters need none: GTK matches
// them whatever their case.
std::vector<guint> ShiftedKeyvals(guint key) {
  std::vector<guint> shifted;
  if (gdk_keyval_to_lower(key) != gdk_keyval_to_upper(key)) return shifted;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (keymap == nullptr || !gdk_keymap_get_entries_for_keyval(keymap, key, &keys, &count)) {
    return shifted;
  }
  for (gint i = 0; i < count; ++i) {
    if (keys[i].level != 0) continue;
    GdkKeymapKey up = keys[i];
    up.level = 1;
    guint k = gdk_keymap_lookup_key(keymap, &up);
    if (k != 0 && k != key && std::find(shifted.begin(), shifted.end(), k) == shifted.end()) {
      shifted.push_back(k);
    }
  }
  g_free(keys);
  return shifted;
}

class GtkShell final : public Shell, public std::enable_shared_from_this<GtkShell> {
 public:
  explicit GtkShell(WindowOptions options) : options_(std::move(options)) {}

  // Builds the window, the menu bar and the view. Main thread.
  void Build();
  // Starts the start hook and the page, and shows the window. Main thread.
  void Start();
  // Tears the window down after the loop has ended. Main thread.
  void Close();

  Result<std::string> QuestionDialog(const QuestionDialogOptions& options) override;
  Result<std::string> OpenFileDialog(const std::string& title) override;
  Result<std::string> SaveFileDialog(const std::string& title) override;
  void EmitEvent(const std::string& name, const nlohmann::ordered_json& data) override;
  void SetMenu(Menu menu) override;
  void Quit() override;
  void OnFileDrop(FileDropCallback callback) override;

 private:
  Result<std::string> FileDialog(const std::string& title, GtkFileChooserAction action);
  void InstallMenu(std::shared_ptr<Menu> menu);  // main thread
  GtkWidget* BuildMenuItem(const MenuItem& item);
  void HandleCall(const std::string& message);  // main thread
  void SetTitle(const std::string& title);       // main thread
  // Hands each text the page posts on channel to Handle, on the main thread.
  template <void (GtkShell::*Handle)(const std::string&)>
  void ListenToPage(WebKitUserContentManager* content, const char* channel);
  // value is JSON text, which is also a JavaScript expression.
  void Settle(int64_t id, bool ok, JsonText value);
  void DrainEvents();  // main thread
  void WaitForStart();
  void Evaluate(const std::string& script);  // main thread

  static void ServePage(WebKitURISchemeRequest* request, gpointer self);
  static gboolean DecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                               WebKitPolicyDecisionType type, gpointer self);
  static gboolean ShowScriptDialog(WebKitWebView* view, WebKitScriptDialog* request,
                                   gpointer self);

  const WindowOptions options_;

  // Main thread only.
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menuHolder_ = nullptr;  // the viewport the menu bar sits in
  GtkWidget* menuBar_ = nullptr;
  GtkWidget* view_ = nullptr;
  GtkAccelGroup* accel_ = nullptr;
  std::shared_ptr<Menu> menu_;
  bool closed_ = false;
  bool pageLoaded_ = false;

  std::mutex eventsMu_;
  std::deque<std::string> events_;  // scripts, in emission order
  bool drainPosted_ = false;

  std::mutex startMu_;
  std::condition_variable startCv_;
  bool started_ = false;

  std::mutex dropMu_;
  FileDropCallback drop_;
};

void GtkShell::Build() {
  // The page is dark; so are the menus and dialogs around it.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
  GdkRGBA background{options_.red / 255.0, options_.green / 255.0, options_.blue / 255.0,
                     options_.alpha / 255.0};
  // Alpha is on the 0-255 scale like the channels; 1 would be nearly clear,
  // which the window cannot show anyway, so treat anything above 0 as opaque.
  if (options_.alpha > 0) background.alpha = 1.0;
  {
    GtkCssProvider* css = gtk_css_provider_new();
    gchar* color = gdk_rgba_to_string(&background);
    std::string rule = std::string("window { background-color: ") + color + "; }";
    g_free(color);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                   GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  accel_ = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window_), accel_);

  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);

  // A menu bar cannot be narrower than its items, and one given less width
  // than that (a window made narrower than its minimum, which only a window
  // manager would prevent) fails an assertion while it lays them out. In a
  // scrolled window without scrollbars it always gets its full width and is
  // clipped at the window's edge instead.
  GtkWidget* menuScroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(menuScroller), GTK_POLICY_EXTERNAL,
                                 GTK_POLICY_NEVER);
  gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(menuScroller), TRUE);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(menuScroller), GTK_SHADOW_NONE);
  menuHolder_ = gtk_viewport_new(nullptr, nullptr);
  gtk_viewport_set_shadow_type(GTK_VIEWPORT(menuHolder_), GTK_SHADOW_NONE);
  gtk_container_add(GTK_CONTAINER(menuScroller), menuHolder_);
  gtk_box_pack_start(GTK_BOX(box_), menuScroller, FALSE, FALSE, 0);

  // An ephemeral context keeps nothing on disk; the page is served by our
  // scheme handler alone.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, kScheme, &GtkShell::ServePage, this, nullptr);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  ListenToPage<&GtkShell::HandleCall>(content, kMessageChannel);
  ListenToPage<&GtkShell::SetTitle>(content, kTitleChannel);
  std::string bridge = BridgeScript(options_.boundObject, options_.boundOperations);
  WebKitUserScript* script = webkit_user_script_new(
      bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                  "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);

  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view_), &background);

  // Keys without Ctrl, Alt or Super (the bare Backspace and Insert of the
  // menu among them) go to the page first and reach the menu only when the
  // page leaves them: a text field in the page keeps its Backspace. The view
  // hands keys its page did not take back to the window, which then comes
  // here a second time.
  g_signal_connect(window_, "key-press-event",
                   G_CALLBACK(+[](GtkWidget* window, GdkEventKey* event, gpointer) -> gboolean {
                     constexpr guint kCommandMods =
                         GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK;
                     if ((event->state & kCommandMods) != 0) return FALSE;
                     if (!gtk_window_propagate_key_event(GTK_WINDOW(window), event)) {
                       gtk_window_activate_key(GTK_WINDOW(window), event);
                     }
                     // Either way the key is done: passed on again it would
                     // reach the page twice.
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::DecidePolicy), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(&GtkShell::ShowScriptDialog), this);
  // The page has its own menus; the browser's (Back, Reload...) make no sense.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     if (event == WEBKIT_LOAD_STARTED) shell->pageLoaded_ = false;
                     if (event == WEBKIT_LOAD_FINISHED) {
                       shell->pageLoaded_ = true;
                       shell->DrainEvents();
                     }
                   }),
                   this);

  // Dropped files go to the drop callback, never to the view, which would
  // otherwise navigate to them.
  gtk_drag_dest_unset(view_);
  static const GtkTargetEntry kUriList[] = {
      {const_cast<gchar*>("text/uri-list"), 0, 0},
  };
  gtk_drag_dest_set(window_, GTK_DEST_DEFAULT_ALL, kUriList, 1, GDK_ACTION_COPY);
  g_signal_connect(
      window_, "drag-data-received",
      G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint,
                     guint, gpointer self) {
        std::vector<std::string> paths;
        gchar** uris = gtk_selection_data_get_uris(data);
        for (gchar** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
          gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
          if (path != nullptr) paths.emplace_back(path);
          g_free(path);
        }
        g_strfreev(uris);
        if (paths.empty()) return;
        auto* shell = static_cast<GtkShell*>(self);
        FileDropCallback callback;
        {
          std::lock_guard<std::mutex> lock(shell->dropMu_);
          callback = shell->drop_;
        }
        if (!callback) return;
        std::thread([callback = std::move(callback), x, y, paths = std::move(paths)]() mutable {
          callback(x, y, std::move(paths));
        }).detach();
      }),
      this);

  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     shell->closed_ = true;
                     shell->window_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);

  InstallMenu(std::make_shared<Menu>(options_.menu));
  gtk_box_pack_end(GTK_BOX(box_), view_, TRUE, TRUE, 0);
}

void GtkShell::Start() {
  std::thread([self = shared_from_this()] {
    try {
      if (self->options_.onStartup) self->options_.onStartup(self);
    } catch (...) {
      // A failing start must still let the page in; it then shows what the
      // backend has.
    }
    {
      std::lock_guard<std::mutex> lock(self->startMu_);
      self->started_ = true;
    }
    self->startCv_.notify_all();
  }).detach();
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), kPageUri);
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(view_);
}

void GtkShell::Close() {
  closed_ = true;
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
    window_ = nullptr;
  }
  if (accel_ != nullptr) {
    g_object_unref(accel_);
    accel_ = nullptr;
  }
}

void GtkShell::WaitForStart() {
  std::unique_lock<std::mutex> lock(startMu_);
  startCv_.wait(lock, [this] { return started_; });
}

// ---- Page content ----

void GtkShell::ServePage(WebKitURISchemeRequest* request, gpointer self) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  const EmbeddedFile* file = nullptr;
  if (uri.starts_with(kPagePrefix)) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    if (path.empty()) path = "index.html";
    file = FindEmbeddedFile(static_cast<GtkShell*>(self)->options_.pageFiles, path);
  }
  if (file == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(file->data, file->size, nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->size));
  webkit_uri_scheme_response_set_content_type(response, MimeTypeForPath(file->path));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean GtkShell::DecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only the page itself, in this view; no new windows, no other address.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
      std::string_view(uri).starts_with(kPagePrefix)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// ---- Page calls ----

template <void (GtkShell::*Handle)(const std::string&)>
void GtkShell::ListenToPage(WebKitUserContentManager* content, const char* channel) {
  webkit_user_content_manager_register_script_message_handler(content, channel);
  const std::string signalName = std::string("script-message-received::") + channel;
  g_signal_connect(content, signalName.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     if (!jsc_value_is_string(value)) return;
                     gchar* text = jsc_value_to_string(value);
                     (static_cast<GtkShell*>(self)->*Handle)(text);
                     g_free(text);
                   }),
                   this);
}

void GtkShell::SetTitle(const std::string& title) {
  if (window_ == nullptr) return;
  // GTK takes UTF-8 only; a string with unpaired surrogates may come out
  // otherwise.
  gchar* valid = g_utf8_make_valid(title.c_str(), static_cast<gssize>(title.size()));
  gtk_window_set_title(GTK_WINDOW(window_), valid);
  g_free(valid);
}

void GtkShell::HandleCall(const std::string& message) {
  ParsedMessage parsed = ParseMessage(message);
  json& call = parsed.value;
  if (call.is_discarded() || !call.is_object()) return;
  auto id = call.find("id");
  if (id == call.end() || !id->is_number_integer()) return;
  int64_t callId = id->get<int64_t>();
  if (parsed.error) {
    Settle(callId, false, ToJsonText(parsed.error.message()));
    return;
  }
  auto method = call.find("method");
  if (method == call.end() || !method->is_string()) return;
  std::string operation = method->get<std::string>();
  json args = json::array();
  if (auto a = call.find("args"); a != call.end() && a->is_array()) args = std::move(*a);
  // A thread per call: dialogs block their caller, so a bounded pool could
  // be exhausted by a few open dialogs.
  std::thread([self = shared_from_this(), callId, operation = std::move(operation),
               args = std::move(args)]() mutable {
    self->WaitForStart();
    bool ok = false;
    JsonText value;
    const auto& ops = self->options_.boundOperations;
    try {
      if (!self->options_.dispatch ||
          std::find(ops.begin(), ops.end(), operation) == ops.end()) {
        value = ToJsonText("unknown operation: " + operation);
      } else {
        Result<JsonText> result = self->options_.dispatch(operation, std::move(args));
        ok = result.ok();
        value = ok ? std::move(result.value()) : ToJsonText(result.error().message());
      }
    } catch (const std::exception& e) {
      ok = false;
      value = ToJsonText(std::string(e.what()));
    }
    self->Settle(callId, ok, std::move(value));
  }).detach();
}

void GtkShell::Settle(int64_t id, bool ok, JsonText value) {
  const std::string head = "window.tarvolen._settle(" + std::to_string(id) + "," + (ok ? "true" : "false") + ",";
  const std::string_view tail = ");";
  // The answer is copied once, into a script reserved whole.
  std::string script;
  script.reserve(head.size() + value.size() + tail.size());
  script += head;
  value.AppendTo(script);
  script += tail;
  PostToMain([self = shared_from_this(), script = std::move(script)] { self->Evaluate(script); });
}

void GtkShell::Evaluate(const std::string& script) {
  if (closed_ || view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// ---- Events ----

void GtkShell::EmitEvent(const std::string& name, const nlohmann::ordered_json& data) {
  using ordered_json = nlohmann::ordered_json;
  ordered_json items = data.is_array() ? data : (data.is_null() ? ordered_json::array() : ordered_json::array({data}));
  std::string script =
      "window.tarvolen._emit(" + ScriptLiteral(name) + "," + ScriptLiteral(items) + ");";
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(eventsMu_);
    events_.push_back(std::move(script));
    if (!drainPosted_) {
      drainPosted_ = true;
      post = true;
    }
  }
  if (post) PostToMain([self = shared_from_this()] { self->DrainEvents(); });
}

void GtkShell::DrainEvents() {
  std::deque<std::string> scripts;
  {
    std::lock_guard<std::mutex> lock(eventsMu_);
    drainPosted_ = false;
    // Events wait for the page's subscribers: they are sent once it has
    // loaded, in order.
    if (!pageLoaded_) return;
    scripts.swap(events_);
  }
  for (const std::string& script : scripts) Evaluate(script);
}

// ---- Dialogs ----

Result<std::string> GtkShell::QuestionDialog(const QuestionDialogOptions& options) {
  auto answer = std::make_shared<Answer>();
  auto future = answer->get_future();
  PostToMain([self = shared_from_this(), options, answer] {
    if (self->closed_ || self->window_ == nullptr) {
      answer->set_value(Error::New("the window is closed"));
      return;
    }
    GtkWidget* dialog = NewMessageDialog(self->window_, options.title, GTK_MESSAGE_QUESTION,
                                         options.message.c_str());
    for (size_t i = 0; i < options.buttons.size(); ++i) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), EscapeMnemonic(options.buttons[i]).c_str(),
                            static_cast<gint>(i));
      if (options.buttons[i] == options.defaultButton) {
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<gint>(i));
      }
    }
    // A button's label, or the cancel label when dismissed without one.
    AnswerOnResponse(dialog, answer, [options](GtkDialog*, gint response) {
      bool button = response >= 0 && static_cast<size_t>(response) < options.buttons.size();
      return button ? options.buttons[static_cast<size_t>(response)] : options.cancelButton;
    });
    gtk_widget_show_all(dialog);
  });
  return future.get();
}

// The page's alert, confirm and prompt (and a question before leaving the
// page) as message boxes of the window's own, under the program's title
// rather than WebKit's "JavaScript - " and the page's address. The page's
// script waits until the box is answered; the window goes on meanwhile.
gboolean GtkShell::ShowScriptDialog(WebKitWebView*, WebKitScriptDialog* request, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // Handled, and answered as dismissed, once the window is going.
  if (shell->closed_ || shell->window_ == nullptr) return TRUE;
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
  bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* dialog =
      NewMessageDialog(shell->window_, shell->options_.title,
                       alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                       webkit_script_dialog_get_message(request));
  if (!alert) gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(request));
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_container_add(
        GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), entry);
    gtk_widget_show(entry);
  }
  // Held until the box is answered; the last reference dropped unanswered
  // (the window closing under the box) closes it as dismissed.
  std::shared_ptr<WebKitScriptDialog> held(webkit_script_dialog_ref(request),
                                           webkit_script_dialog_unref);
  OnFirstResponse(dialog, [held, type, entry](GtkDialog*, gint response) {
    bool ok = response == GTK_RESPONSE_OK;
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM ||
        type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
      webkit_script_dialog_confirm_set_confirmed(held.get(), ok);
    }
    if (entry != nullptr && ok) {
      webkit_script_dialog_prompt_set_text(held.get(), gtk_entry_get_text(GTK_ENTRY(entry)));
    }
    webkit_script_dialog_close(held.get());
  });
  gtk_window_present(GTK_WINDOW(dialog));
  return TRUE;
}

Result<std::string> GtkShell::OpenFileDialog(const std::string& title) {
  return FileDialog(title, GTK_FILE_CHOOSER_ACTION_OPEN);
}

Result<std::string> GtkShell::SaveFileDialog(const std::string& title) {
  return FileDialog(title, GTK_FILE_CHOOSER_ACTION_SAVE);
}

Result<std::string> GtkShell::FileDialog(const std::string& title, GtkFileChooserAction action) {
  auto answer = std::make_shared<Answer>();
  auto future = answer->get_future();
  PostToMain([self = shared_from_this(), title, action, answer] {
    if (self->closed_ || self->window_ == nullptr) {
      answer->set_value(Error::New("the window is closed"));
      return;
    }
    bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), GTK_WINDOW(self->window_), action, "_Cancel", GTK_RESPONSE_CANCEL,
        save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_show_hidden(chooser, FALSE);
    if (save) gtk_file_chooser_set_create_folders(chooser, FALSE);
    // The chooser moves the focus to its location entry (Ctrl+L) before the
    // entry is realized, which waits for the next layout. A key event that
    // comes in between, typically the release of that very key, would meet
    // an unrealized widget: GTK drops it with a critical warning. Realizing
    // the focus first lets the event through.
    auto realizeFocus = +[](GtkWidget* window, GdkEventKey*, gpointer) -> gboolean {
      GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
      if (focus != nullptr && !gtk_widget_get_realized(focus)) gtk_widget_realize(focus);
      return FALSE;
    };
    g_signal_connect(dialog, "key-press-event", G_CALLBACK(realizeFocus), nullptr);
    g_signal_connect(dialog, "key-release-event", G_CALLBACK(realizeFocus), nullptr);
    AnswerOnResponse(dialog, answer, [](GtkDialog* d, gint response) {
      std::string path;
      if (response == GTK_RESPONSE_ACCEPT) {
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
        if (name != nullptr) path = name;
        g_free(name);
      }
      return path;
    });
    gtk_widget_show_all(dialog);
  });
  return future.get();
}

// ---- Menu ----

void GtkShell::SetMenu(Menu menu) {
  auto shared = std::make_shared<Menu>(std::move(menu));
  PostToMain([self = shared_from_this(), shared] {
    if (self->closed_ || self->window_ == nullptr) return;
    self->InstallMenu(shared);
  });
}

void GtkShell::InstallMenu(std::shared_ptr<Menu> menu) {
  if (menuBar_ != nullptr) {
    gtk_widget_destroy(menuBar_);
    menuBar_ = nullptr;
  }
  // A fresh accelerator group, so the old menu's keys go with it.
  if (accel_ != nullptr) {
    gtk_window_remove_accel_group(GTK_WINDOW(window_), accel_);
    g_object_unref(accel_);
  }
  accel_ = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window_), accel_);

  menu_ = std::move(menu);
  menuBar_ = gtk_menu_bar_new();
  for (const MenuItem& submenu : menu_->submenus) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menuBar_), BuildMenuItem(submenu));
  }
  gtk_container_add(GTK_CONTAINER(menuHolder_), menuBar_);
  gtk_widget_show_all(menuBar_);
}

GtkWidget* GtkShell::BuildMenuItem(const MenuItem& item) {
  if (item.kind == MenuItem::Kind::kSeparator) return gtk_separator_menu_item_new();
  GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
  gtk_widget_set_sensitive(widget, !item.disabled);
  if (item.kind == MenuItem::Kind::kSubmenu) {
    GtkWidget* submenu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(submenu), accel_);
    for (const MenuItem& child : item.children) {
      gtk_menu_shell_append(GTK_MENU_SHELL(submenu), BuildMenuItem(child));
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
    return widget;
  }
  guint key = 0;
  GdkModifierType mods{};
  if (item.accelerator && ParseAccelerator(*item.accelerator, &key, &mods)) {
    gtk_widget_add_accelerator(widget, "activate", accel_, key, mods, GTK_ACCEL_VISIBLE);
    if ((mods & GDK_SHIFT_MASK) != 0) {
      for (guint k : ShiftedKeyvals(key)) {
        gtk_widget_add_accelerator(widget, "activate", accel_, k, mods, GtkAccelFlags(0));
      }
    }
  }
  if (item.onClick) {
    ConnectOwned<std::function<void()>>(
        widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto callback = *static_cast<std::function<void()>*>(data);
          std::thread(std::move(callback)).detach();
        }),
        item.onClick);
  }
  return widget;
}

void GtkShell::Quit() {
  PostToMain([self = shared_from_this()] {
    if (self->closed_) return;
    self->closed_ = true;
    gtk_main_quit();
  });
}

void GtkShell::OnFileDrop(FileDropCallback callback) {
  std::lock_guard<std::mutex> lock(dropMu_);
  drop_ = std::move(callback);
}

}  // namespace

Error RunWindow(WindowOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return Error::New("cannot open display");
    return Error::New(std::string("cannot open display: ") + display);
  }
  auto onShutdown = options.onShutdown;
  auto shell = std::make_shared<GtkShell>(std::move(options));
  shell->Build();
  shell->Start();
  gtk_main();
  shell->Close();
  if (onShutdown) onShutdown();
  return Error();
}

}  // namespace tarvolen
