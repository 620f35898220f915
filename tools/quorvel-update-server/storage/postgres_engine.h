/*
 * The PostgreSQL engine (libpq): the same `hellos` table as the SQLite
 * engine, for several server instances on one database. Client bytes reach
 * PostgreSQL only as statement parameters; the profile's text fields are
 * stored as printable ASCII (other bytes become '?'), because a UTF-8
 * database refuses invalid text and one updater's odd bytes must never
 * cost the rest of a batch. The raw 164 bytes keep every byte.
 *
 * A lost connection is made again at the next write.
 */
#pragma once

#include <memory>
#include <string>

#include "storage/storage_engine.h"

// Connects to `url` (postgresql://...) and creates what is missing of the
// schema. Null with a one-line `error` that never shows the password;
// `failure` is Busy when the server did not answer or took no connections
// (down, starting, shutting down), Unusable when it refused this login or
// database.
std::unique_ptr<StorageEngine> OpenPostgresEngine(const std::string& url, std::string& error,
                                                  OpenFailure& failure);
