/*
 * The objects a release put in OUT, as the store must hold them: every file
 * of either update bucket's folder whose name is the version's package key
 * or begins with it and a dot (the package, its ".sig", and whatever else
 * is released beside it under the same key, such as deltas from older
 * versions and their signatures). The list comes from OUT's files, so a new
 * kind of object beside the package is fetched and compared with no change
 * here.
 */
#pragma once

#include <string>
#include <vector>

#include "core/version.h"

struct ReleasedObject {
  std::string bucket;     // update-en-1 or tandrel-update-1
  std::string key;        // "1/2.4.BIN", "1/2.4.BIN.sig", ...
  std::string localPath;  // OUT/BUCKET/KEY
  std::string suffix;     // what follows the package key: "", ".sig", ".from-1.2.3", ...
  bool IsSignature() const;
};

// The package key of `version`: "M/m.p.BIN".
std::string PackageKeyOf(const VersionTriple& version);

// The released objects of `version` in `out`, bucket by bucket, names in
// order. False, with `error`, when a bucket folder lacks the package itself
// or cannot be read.
bool ListReleasedObjects(const std::string& out, const VersionTriple& version,
                         std::vector<ReleasedObject>& objects, std::string& error);
