/*
 * Packages published as the vendor publishes them: the package object and,
 * for an updater that checks signatures, its signature object "<key>.sig",
 * signed by the dev build's key with quorvel-pack (a Linux program, so this
 * is for the tests that drive Update.exe from Linux).
 *
 * The end-to-end suite runs twice: against bin/Update.exe, which checks
 * signatures with the dev key, and with QUORVEL_TEST_UNCHECKED_UPDATER=1
 * against bin/unchecked/Update.exe, the same program built with the key
 * setting empty, to show that such a build behaves as before signatures.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/object_store.h"

namespace test_support {

inline constexpr char UNCHECKED_UPDATER_VARIABLE[] = "QUORVEL_TEST_UNCHECKED_UPDATER";

// The Update.exe of this run of the suite, and whether it checks signatures.
std::string UpdaterUnderTest();
bool UpdaterUnderTestChecksSignatures();
// The build without a key; the program for whatever only such a build does
// (installing a pushed package).
std::string UncheckedUpdater();

// The 64-byte signature of `package` as `version` ("1.2.4") by the private
// key in `keyFile` (the dev key by default); empty when quorvel-pack failed.
std::vector<uint8_t> SignPackage(const std::vector<uint8_t>& package, const std::string& version,
                                 const std::string& keyFile = "");

// Puts `package` under `key` in `bucket`, and its signature as `version`
// beside it when `withSignature` is true.
void PublishPackage(LocalObjectStore& store, const std::string& bucket, const std::string& key,
                    const std::vector<uint8_t>& package, const std::string& version, bool withSignature);

// The delta quorvel-pack makes to rebuild `newApplication` (as `newVersion`)
// from `oldApplication` (as `oldVersion`); empty when quorvel-pack failed.
std::vector<uint8_t> MakeDelta(const std::vector<uint8_t>& oldApplication, const std::string& oldVersion,
                               const std::vector<uint8_t>& newApplication, const std::string& newVersion);

// The 64-byte signature of `delta` (versions and hashes from its header) by
// the private key in `keyFile` (the dev key by default); empty when
// quorvel-pack failed.
std::vector<uint8_t> SignDelta(const std::vector<uint8_t>& delta, const std::string& keyFile = "");

// Puts `delta` under `deltaKey` ("1/2.4.BIN.from-1.2.3") in `bucket`, and its
// signature beside it when `withSignature` is true.
void PublishDelta(LocalObjectStore& store, const std::string& bucket, const std::string& deltaKey,
                  const std::vector<uint8_t>& delta, bool withSignature);

// The lines of `requests` (the store's log) for packages: neither signatures
// nor deltas.
std::vector<std::string> PackageRequests(const std::vector<std::string>& requests);

}  // namespace test_support
