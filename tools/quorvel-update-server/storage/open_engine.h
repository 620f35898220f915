/*
 * Chooses the storage engine from the --database text: a PostgreSQL
 * connection URL ("postgresql://..." or "postgres://...") opens PostgreSQL,
 * anything else is an SQLite file name.
 */
#pragma once

#include <memory>
#include <string>

#include "storage/storage_engine.h"

bool IsPostgresLocation(const std::string& location);

// Opens the engine and makes sure its schema exists. Null with a one-line
// `error` (which never repeats a password) when the database is unusable.
std::unique_ptr<StorageEngine> OpenStorageEngine(const std::string& location, std::string& error);
