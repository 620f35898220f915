/*
 * The release's objects, from the folders of OUT (std::filesystem: a Linux
 * tool of the vendor's, beside the updater).
 */
#include "released_objects.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "oss/oss_options.h"
#include "package/package_signature.h"

bool ReleasedObject::IsSignature() const {
  const std::string tail = SIGNATURE_OBJECT_SUFFIX;
  return suffix.size() >= tail.size() && suffix.compare(suffix.size() - tail.size(), tail.size(), tail) == 0;
}

std::string PackageKeyOf(const VersionTriple& version) {
  return std::to_string(version.major) + "/" + std::to_string(version.minor) + "." +
         std::to_string(version.patch) + ".BIN";
}

bool ListReleasedObjects(const std::string& out, const VersionTriple& version,
                         std::vector<ReleasedObject>& objects, std::string& error) {
  objects.clear();
  const std::string packageKey = PackageKeyOf(version);
  const std::string folderKey = std::to_string(version.major);
  const std::string packageName = packageKey.substr(folderKey.size() + 1);
  for (const char* bucket : {OSS_BUCKET_OTHER, OSS_BUCKET_CHINESE}) {
    std::filesystem::path folder = std::filesystem::path(out) / bucket / folderKey;
    std::error_code failure;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder, failure)) {
      std::string name = entry.path().filename().string();
      bool ours = name == packageName ||
                  (name.size() > packageName.size() + 1 && name.compare(0, packageName.size(), packageName) == 0 &&
                   name[packageName.size()] == '.');
      if (ours && entry.is_regular_file()) names.push_back(name);
    }
    if (failure) {
      error = "cannot read " + folder.string();
      return false;
    }
    if (std::find(names.begin(), names.end(), packageName) == names.end()) {
      error = (folder / packageName).string() + " is missing: no release of this version in OUT";
      return false;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      objects.push_back({bucket, folderKey + "/" + name, (folder / name).string(),
                         name.substr(packageName.size())});
    }
  }
  return true;
}
