/*
 * The install step.
 */
#include "package/install.h"

#include "platform/files.h"

void RetireApplication() {
  platform::RemoveFile(PREVIOUS_APPLICATION_PATH);
  platform::RenameFile(APPLICATION_PATH, PREVIOUS_APPLICATION_PATH);
}
