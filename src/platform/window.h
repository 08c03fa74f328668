// The native window that hosts the web view of the app's pages.
//
// Everything but dispatch() and terminate() must be called on the UI thread,
// the thread that created the window (the process's main thread). Other
// threads reach the window only through dispatch().
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zv::platform {

enum class SizeHint {
  none,   // the size is a starting size; the user may resize freely
  min,    // the size is the smallest the user may make the window
  max,    // the size is the largest the user may make the window
  fixed,  // the user cannot resize the window
};

class Window {
 public:
  // Destroying the window closes it; dispatched functions that have not run
  // yet are dropped.
  virtual ~Window() = default;

  virtual void set_title(const std::string& title) = 0;
  virtual void set_size(int width, int height, SizeHint hint) = 0;
  // Registers a script that runs at the start of every page load in the top
  // frame, before the page's own scripts.
  virtual void add_init_script(const std::string& js) = 0;
  virtual void navigate(const std::string& url) = 0;
  // Runs the event loop until the user closes the window or terminate() is
  // requested. Returns at once when either has already happened.
  virtual void run() = 0;
  // Runs fn on the UI thread during the event loop. Thread-safe.
  virtual void dispatch(std::function<void()> fn) = 0;
  // Ends the event loop. Thread-safe: goes through dispatch().
  virtual void terminate() = 0;
  // The toolkit's window object (GtkWindow* on Linux), for tests and
  // platform-specific tweaks.
  virtual void* native_handle() = 0;
};

// Makes a window without developer tools and without a parent window. Null
// when no window can be made here (no display, or no web view in this build).
std::unique_ptr<Window> create_window();

// A JavaScript double-quoted string literal of s: quotes, backslashes and
// control characters (and the line separators U+2028/U+2029) are escaped, so
// the literal is one line and evaluates to exactly s.
std::string js_string_literal(std::string_view s);

// The initialisation script that tells the pages served from control_url
// (and from no other origin) that system screen capture is offered.
std::string init_script_for(std::string_view control_url);

}  // namespace zv::platform
