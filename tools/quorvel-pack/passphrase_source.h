/*
 * Where the signing tool takes a key file's passphrase from: a file
 * (--passphrase-file FILE) or a descriptor the caller opened
 * (--passphrase-fd N). Never the command line or the environment, which
 * every user of the machine can read (ps, /proc/PID/environ).
 *
 * The passphrase is the first line of what is read, without its line end.
 */
#pragma once

#include <string>
#include <vector>

#include "signing_key.h"

struct PassphraseSource {
  enum class Kind { None, File, Descriptor };
  Kind kind = Kind::None;
  std::string file;    // Kind::File
  int descriptor = -1;  // Kind::Descriptor
};

// Longest passphrase line read, and the shortest passphrase a new key file
// is written under.
inline constexpr size_t LONGEST_PASSPHRASE = 1023;
inline constexpr size_t SHORTEST_NEW_PASSPHRASE = 12;

// Removes --passphrase-file FILE or --passphrase-fd N from `arguments`,
// wherever they stand, into `source`. False, with one line in `error`, for
// an option without its value, a descriptor that is not a number, or both
// options (or one twice).
bool TakePassphraseOption(std::vector<std::string>& arguments, PassphraseSource& source,
                          std::string& error);

// Reads the passphrase of `source` into `passphrase`. A file must be one its
// owner alone can read and write, when it is a regular file; a descriptor is
// read to its first line end and closed (unless it is 0, 1 or 2). False,
// with `error`, when nothing usable was read: an empty first line, one longer
// than LONGEST_PASSPHRASE, a file others may read.
bool ReadPassphrase(const PassphraseSource& source, Passphrase& passphrase, std::string& error);

// Reads the vendor's private key file at `path` for signing, with the
// passphrase of `source` when one is given. An unencrypted key file still
// signs, with a warning on standard error on every use: vendors who made
// theirs before keys were encrypted must be able to release while they move
// it over with protect-key. False, with `error`, otherwise.
bool ReadKeyForSigning(const std::string& path, const PassphraseSource& source, SigningKey& key,
                       std::string& error);
