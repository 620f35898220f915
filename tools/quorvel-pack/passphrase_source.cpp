/*
 * Passphrase options and reading, on POSIX descriptors (the signing tool is
 * a Linux program). What is read is wiped from every buffer it passed
 * through before the function returns.
 */
#include "passphrase_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

constexpr char FILE_OPTION[] = "--passphrase-file";
constexpr char DESCRIPTOR_OPTION[] = "--passphrase-fd";
constexpr int LAST_STANDARD_DESCRIPTOR = 2;

// Accepts digits only, so a sign, a space or an empty text fails, while leading zeros pass. "12"
// goes 0, 1, 12. `descriptor` is written only on success.
bool ParseDescriptor(const std::string& text, int& descriptor) {
  // Nine digits reach at most 999999999, so the multiplication below cannot overflow an int.
  if (text.empty() || text.size() > 9) return false;  // below 2^31
  int value = 0;
  for (char digit : text) {
    if (digit < '0' || digit > '9') return false;
    value = value * 10 + (digit - '0');
  }
  descriptor = value;
  return true;
}

// Reads `fd` up to its first line end, its end, or one byte past the
// longest passphrase, into `line` (without the line end). False on a read error.
bool ReadFirstLine(int fd, std::string& line, bool& tooLong) {
  tooLong = false;
  char byte = 0;
  while (true) {
    ssize_t got = read(fd, &byte, 1);  // byte by byte: nothing past the line is taken
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0 || byte == '\n') break;
    // Checked before appending, so a passphrase of exactly LONGEST_PASSPHRASE bytes is accepted
    // when a newline or the end of input follows it.
    if (line.size() == LONGEST_PASSPHRASE) {
      tooLong = true;
      break;
    }
    line += byte;
  }
  byte = 0;
  // Drops one carriage return, so "abc\r\n" gives "abc"; a line holding only "\r\n" becomes empty,
  // which ReadPassphrase refuses.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// True when `fd` is not a regular file, or one only its owner may use.
bool OnlyTheOwnerMayRead(int fd) {
  // Works on the open descriptor, so the file checked is the one then read. Mode 0600 passes; 0640
  // leaves 0040 after the mask and is refused. Pipes and terminals pass whatever their mode, and a
  // failing fstat counts as a refusal.
  struct stat info {};
  if (fstat(fd, &info) != 0) return false;
  return !S_ISREG(info.st_mode) || (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

}  // namespace

// Removes the option and its value wherever they stand, keeping the other arguments in order, so
// RunSigningCommand can count positions: "--passphrase-fd 3 PACKAGE VERSION KEY SIGNATURE" leaves
// four. `source` must arrive with kind None, or the first option is taken for a second one.
bool TakePassphraseOption(std::vector<std::string>& arguments, PassphraseSource& source,
                          std::string& error) {
  std::vector<std::string> rest;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument != FILE_OPTION && argument != DESCRIPTOR_OPTION) {
      rest.push_back(argument);
      continue;
    }
    if (source.kind != PassphraseSource::Kind::None) {
      error = "give one passphrase option: --passphrase-file FILE or --passphrase-fd N";
      return false;
    }
    if (i + 1 == arguments.size()) {
      error = argument + " needs a value";
      return false;
    }
    const std::string& value = arguments[++i];
    if (argument == FILE_OPTION) {
      source.kind = PassphraseSource::Kind::File;
      source.file = value;
    } else if (ParseDescriptor(value, source.descriptor)) {
      source.kind = PassphraseSource::Kind::Descriptor;
    } else {
      error = "--passphrase-fd needs a descriptor number, not '" + value + "'";
      return false;
    }
  }
  // Replaced only after the loop, because `argument` and `value` refer into the old vector. On
  // failure `arguments` is unchanged, though `source` may already be set.
  arguments = std::move(rest);
  return true;
}

// Callers check first that the kind is not None. On failure `passphrase` is not assigned and
// `error` says why.
bool ReadPassphrase(const PassphraseSource& source, Passphrase& passphrase, std::string& error) {
  int fd = source.descriptor;
  std::string where = "descriptor " + std::to_string(source.descriptor);
  if (source.kind == PassphraseSource::Kind::File) {
    where = source.file;
    fd = open(source.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      error = "cannot read the passphrase file " + source.file;
      return false;
    }
    if (!OnlyTheOwnerMayRead(fd)) {
      close(fd);
      error = "the passphrase file " + source.file +
              " may be read by others than its owner: chmod 600 it";
      return false;
    }
  }
  std::string line;
  bool tooLong = false;
  bool read = ReadFirstLine(fd, line, tooLong);
  // An inherited descriptor above 2 is closed too, so it serves for one read only; standard input,
  // output and error stay open.
  if (source.kind == PassphraseSource::Kind::File || fd > LAST_STANDARD_DESCRIPTOR) close(fd);
  bool usable = read && !tooLong && !line.empty();
  if (!read) {
    error = "cannot read the passphrase from " + where;
  } else if (tooLong) {
    error = "the passphrase from " + where + " is longer than " +
            std::to_string(LONGEST_PASSPHRASE) + " bytes";
  } else if (line.empty()) {
    error = "the passphrase from " + where + " is empty";
  }
  if (usable) passphrase.Assign(line);
  // Must follow Assign, which would otherwise be given zeros.
  std::fill(line.begin(), line.end(), '\0');
  return usable;
}

bool ReadKeyForSigning(const std::string& path, const PassphraseSource& source, SigningKey& key,
                       std::string& error) {
  Passphrase passphrase;
  const bool given = source.kind != PassphraseSource::Kind::None;
  // Read before the key file, so a bad passphrase source is reported first.
  if (given && !ReadPassphrase(source, passphrase, error)) return false;
  if (!key.ReadPemFile(path, given ? &passphrase : nullptr, error)) return false;
  // An unencrypted key still succeeds; the warning goes to standard error and leaves the result
  // true.
  if (!key.WasPassphraseProtected()) {
    std::fprintf(stderr, "quorvel-pack: warning: %s is not passphrase-protected; move it to a "
                         "protected file with quorvel-pack protect-key\n",
                 path.c_str());
  }
  return true;
}
