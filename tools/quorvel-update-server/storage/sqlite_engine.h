/*
 * The SQLite engine: every hello in one file, table `hellos` (the time, the
 * caller's address, each profile field decoded, and the 164 bytes as they
 * arrived). Client bytes reach SQLite only as bound parameters. The file is
 * in WAL mode, so readers (sqlite3, tests) never block the server, and a
 * start on a file of this release's schema only reads it, so it never
 * waits for a writer.
 */
#pragma once

#include <memory>
#include <string>

#include "storage/storage_engine.h"

// Opens or creates the file and its tables. Null with a one-line `error`;
// `failure` is Busy when another process held the file's lock throughout
// the busy wait.
std::unique_ptr<StorageEngine> OpenSqliteEngine(const std::string& path, std::string& error,
                                                OpenFailure& failure);
