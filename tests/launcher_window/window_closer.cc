// Closes a program's window the way a window manager does when the user
// clicks its close button (a WM_DELETE_WINDOW message), waits for a line in
// the program's log, then sends it SIGTERM at once.
//
//   zv-window-closer <pid> <log file> <line>
//
// Prints "signalled while running" when the signal reached the program
// before it had ended, "too late" otherwise.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Windows come and go while the tree is walked; a request about one that
// is gone fails harmlessly instead of ending this program.
int ignoreError(Display*, XErrorEvent*) { return 0; }

long windowPid(Display* dpy, Window w) {
  Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", True);
  if (pidAtom == None) return -1;
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(dpy, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
      data && n == 1 && format == 32)
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

// The program's mapped top-level window (a child of the root: there is no
// window manager to reparent it).
Window findWindow(Display* dpy, long pid) {
  Window root, parent, *kids = nullptr;
  unsigned int n = 0;
  Window found = None;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &kids, &n)) return None;
  for (unsigned int i = 0; i < n && found == None; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(dpy, kids[i], &a) && a.map_state == IsViewable && windowPid(dpy, kids[i]) == pid)
      found = kids[i];
  }
  if (kids) XFree(kids);
  return found;
}

bool running(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

bool logHas(const char* path, const std::string& line) {
  std::ifstream f(path);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return text.find(line) != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <pid> <log file> <line>\n", argv[0]);
    return 2;
  }
  long pid = std::strtol(argv[1], nullptr, 10);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  XSetErrorHandler(ignoreError);
  auto deadline = Clock::now() + std::chrono::seconds(30);
  Window w = None;
  while ((w = findWindow(dpy, pid)) == None && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (w == None) {
    std::fprintf(stderr, "no window of pid %ld\n", pid);
    return 1;
  }
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &ev);
  XFlush(dpy);

  // The signal has to land after the window is gone and before the program
  // has finished shutting down, so the log is watched closely.
  const std::string line = argv[3];
  while (!logHas(argv[2], line) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(200));
  bool before = running(pid);
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  std::printf("%s\n", before ? "signalled while running" : "too late");
  XCloseDisplay(dpy);
  return 0;
}
