/*
 * Counts the saves of config.cfg in an install folder. Every save renames a
 * finished file onto the name, so each one is a rename event here, whatever
 * inode numbers the file system hands out (a freed number is soon reused, so
 * comparing them misses saves that follow each other quickly).
 */
#pragma once

#include <string>

namespace e2e {

class SettingsSaves {
 public:
  // Starts counting at once: make it before the run starts.
  explicit SettingsSaves(const std::string& installFolder);
  ~SettingsSaves();
  SettingsSaves(const SettingsSaves&) = delete;
  SettingsSaves& operator=(const SettingsSaves&) = delete;

  bool watching() const { return watch_ >= 0; }

  // Saves seen since construction.
  int Count();

 private:
  int inotify_ = -1;
  int watch_ = -1;
  int count_ = 0;
};

}  // namespace e2e
