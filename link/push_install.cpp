/*
 * Installing a pushed package (see push_install.h).
 */
#include "link/push_install.h"

#include "package/install.h"
#include "platform/files.h"

bool InstallPushedPackage(const char* packagePath) {
  // What an interrupted install left would otherwise stand in the way.
  FinishInterruptedInstall();
  if (!platform::RenameFile(packagePath, APPLICATION_STAGING_PATH)) {
    platform::DiscardFile(packagePath);
    return false;
  }
  return CommitStagedApplication();
}
