#include "settings_saves.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

namespace e2e {

SettingsSaves::SettingsSaves(const std::string& installFolder) {
  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ >= 0) {
    // Both ends of each rename: the kernel merges an event into the last
    // unread one when mask, watch and name match (the rename cookie is not
    // compared), so two saves in a row, seen as arrivals only, count once.
    watch_ = inotify_add_watch(inotify_, installFolder.c_str(), IN_MOVED_FROM | IN_MOVED_TO);
  }
}

SettingsSaves::~SettingsSaves() {
  if (inotify_ >= 0) {
    close(inotify_);
  }
}

int SettingsSaves::Count() {
  alignas(inotify_event) char events[16 * 1024];
  for (;;) {
    ssize_t got = read(inotify_, events, sizeof events);
    if (got <= 0) {
      return count_;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 &&
          std::strcmp(event->name, "config.cfg") == 0) {
        ++count_;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

}  // namespace e2e
