// The app window on Linux: a GTK 3 window holding a WebKitGTK web view.
#include "platform/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace zv::platform {

namespace {

// What the GTK callbacks share with the window object. Touched on the UI
// thread only.
struct LoopState {
  GtkWidget* window = nullptr;  // null once GTK destroyed it
  bool running = false;         // inside our gtk_main()
  bool quit = false;            // closed or terminate requested
  bool object_gone = false;     // the Window object was destroyed
};

void quit_loop(LoopState& st) {
  st.quit = true;
  // gtk_main_quit outside a loop is a programming error in GTK.
  if (st.running) gtk_main_quit();
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* st = static_cast<LoopState*>(data);
  st->window = nullptr;
  quit_loop(*st);
}

gboolean run_dispatched(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_dispatched(gpointer data) { delete static_cast<std::function<void()>*>(data); }

class GtkWebWindow final : public Window {
 public:
  GtkWebWindow() : st_(std::make_shared<LoopState>()) {
    content_ = webkit_user_content_manager_new();
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content_));
    g_object_ref_sink(view_);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);

    st_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_signal_connect(st_->window, "destroy", G_CALLBACK(on_destroy), st_.get());
    gtk_container_add(GTK_CONTAINER(st_->window), GTK_WIDGET(view_));
  }

  ~GtkWebWindow() override {
    st_->object_gone = true;
    if (st_->window) {
      g_signal_handlers_disconnect_by_data(st_->window, st_.get());
      gtk_widget_destroy(st_->window);
      st_->window = nullptr;
    }
    g_object_unref(view_);
    g_object_unref(content_);
    // Let GTK finish unmapping, so a closed window does not linger on screen
    // while the process shuts down.
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }

  void set_title(const std::string& title) override {
    if (st_->window) gtk_window_set_title(GTK_WINDOW(st_->window), title.c_str());
  }

  void set_size(int width, int height, SizeHint hint) override {
    if (!st_->window) return;
    auto* w = GTK_WINDOW(st_->window);
    gtk_window_set_resizable(w, hint != SizeHint::fixed);
    switch (hint) {
      case SizeHint::none:
        gtk_window_resize(w, width, height);
        break;
      case SizeHint::fixed:
        // A window that cannot be resized takes its size from its request.
        gtk_widget_set_size_request(st_->window, width, height);
        gtk_window_resize(w, width, height);
        break;
      case SizeHint::min:
      case SizeHint::max: {
        GdkGeometry g{};
        g.min_width = g.max_width = width;
        g.min_height = g.max_height = height;
        gtk_window_set_geometry_hints(w, nullptr, &g,
                                      hint == SizeHint::min ? GDK_HINT_MIN_SIZE : GDK_HINT_MAX_SIZE);
        break;
      }
    }
  }

  void add_init_script(const std::string& js) override {
    WebKitUserScript* script =
        webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  }

  void navigate(const std::string& url) override { webkit_web_view_load_uri(view_, url.c_str()); }

  void run() override {
    if (st_->quit || !st_->window) return;
    gtk_widget_show_all(st_->window);
    st_->running = true;
    gtk_main();
    st_->running = false;
  }

  void dispatch(std::function<void()> fn) override {
    // The default main context is the one gtk_main() runs; adding a source
    // to it is safe from any thread.
    // A function still queued when the window object is destroyed is dropped:
    // it would reach a window that is gone, possibly in a later loop.
    auto guarded = [st = st_, fn = std::move(fn)] {
      if (!st->object_gone) fn();
    };
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, run_dispatched, new std::function<void()>(std::move(guarded)),
                    free_dispatched);
  }

  void terminate() override {
    // The state, not this: the window may be gone when the function runs.
    dispatch([st = st_] { quit_loop(*st); });
  }

  void* native_handle() override { return st_->window; }

 private:
  std::shared_ptr<LoopState> st_;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace

std::unique_ptr<Window> create_window() {
  // False without a usable display; GTK then stays uninitialised.
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<GtkWebWindow>();
}

}  // namespace zv::platform
