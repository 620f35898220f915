/*
 * Xvfb and window helpers (see x11_display.h).
 */
#include "x11_display.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace x11_display {

namespace {

// Reads the display number Xvfb writes to -displayfd once it is ready.
bool ReadDisplayNumber(int fd, int timeoutMs, std::string& number) {
  // The steady clock keeps the timeout right even if the system time is changed meanwhile.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char c = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd wait{fd, POLLIN, 0};
    // Waits in slices of 100 ms so that the deadline is checked again; a timeout and an
    // interrupted call both just retry.
    if (poll(&wait, 1, 100) <= 0) {
      continue;
    }
    if (read(fd, &c, 1) != 1) {
      return false;  // Xvfb ended without a display
    }
    // The newline completes the number: "99\n" gives "99", while a newline alone counts as
    // failure.
    if (c == '\n') {
      return !number.empty();
    }
    number.push_back(c);
  }
  return false;
}

bool TitleIs(Display* display, Window window, const std::string& title) {
  return WindowTitle(display, window) == title;
}

bool SearchTree(Display* display, Window parent, const std::string& title, Window& found, int depth) {
  Window root = 0;
  Window ignored = 0;
  Window* children = nullptr;
  unsigned count = 0;
  // The root's children are looked at with depth 0, so the search reaches five levels down. The
  // query also fails when `parent` has vanished, which only ends this branch.
  if (depth > 4 || XQueryTree(display, parent, &root, &ignored, &children, &count) == 0) {
    return false;
  }
  bool hit = false;
  for (unsigned i = 0; i < count && !hit; ++i) {
    XWindowAttributes attributes{};
    // A window with the right title that is not viewable yet is no hit; its children are searched
    // and the caller tries again later.
    if (TitleIs(display, children[i], title) && XGetWindowAttributes(display, children[i], &attributes) &&
        attributes.map_state == IsViewable) {
      found = children[i];
      hit = true;
    } else {
      hit = SearchTree(display, children[i], title, found, depth + 1);
    }
  }
  if (children != nullptr) {
    XFree(children);
  }
  return hit;
}

// Windows vanish while they are searched or read; such errors are expected.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::string WindowTitle(Display* display, Window window) {
  XTextProperty property{};
  // Where the locale is UTF-8 the title is a UTF8_STRING, which XFetchName
  // does not read; window managers read _NET_WM_NAME first as well.
  Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
  if (XGetTextProperty(display, window, &property, netName) == 0 &&
      XGetWMName(display, window, &property) == 0) {
    return "";
  }
  std::string title;
  char** list = nullptr;
  int count = 0;
  // A positive result counts characters that could not be converted; the title then stays empty
  // rather than being partly right.
  if (Xutf8TextPropertyToTextList(display, &property, &list, &count) == Success && count > 0) {
    title = list[0];
  }
  if (list != nullptr) {
    XFreeStringList(list);
  }
  XFree(property.value);
  return title;
}

XvfbServer::~XvfbServer() {
  // The check matters beyond tidiness: kill with -1 would signal every process the user may
  // signal. waitpid then reaps the server, so none is left behind.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

bool XvfbServer::Start(int width, int height) {
  int ready[2];
  if (pipe(ready) != 0) {
    return false;
  }
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // The child inherits the pipe's write end under the same number, so Xvfb can be told it as text.
  const std::string fd = std::to_string(ready[1]);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    // Reached only if Xvfb could not be run. _exit skips the exit handlers and buffered output
    // copied from the parent; the closing pipe tells the parent of the failure.
    _exit(127);
  }
  // Must come before reading: while the parent holds a write end, the pipe never reports its end
  // if Xvfb dies.
  close(ready[1]);
  if (pid < 0) {
    close(ready[0]);
    return false;
  }
  // Stored before the wait, so the destructor also stops a server that never became ready.
  pid_ = pid;
  std::string number;
  bool started = ReadDisplayNumber(ready[0], 20000, number);
  close(ready[0]);
  name_ = ":" + number;
  // Xlib's default handler ends the process on an error. This one replaces it for every display
  // connection in the process.
  XSetErrorHandler(IgnoreErrors);
  return started;
}

bool FindWindowByTitle(Display* display, const std::string& title, int timeoutMs, Window& found) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Searches at least once, even with a timeout of 0.
  do {
    if (SearchTree(display, DefaultRootWindow(display), title, found, 0)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

void SendCloseRequest(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the message goes to the client that created the window, whatever
  // events it selected. The flush sends it now instead of leaving it in Xlib's buffer.
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

uint32_t ReadWindowPixel(Display* display, Window window, int x, int y) {
  XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) {
    // Failure looks the same as a black pixel, so a caller polling for another colour simply keeps
    // waiting.
    return 0;
  }
  uint32_t pixel = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
  XDestroyImage(image);
  return pixel;
}

void WindowPosition(Display* display, Window window, int& x, int& y) {
  Window child = 0;
  // Translates the window's own origin to root coordinates, which also holds when the window sits
  // inside another one.
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
}

}  // namespace x11_display
