/*
 * Chooses the storage engine from the --database text: a PostgreSQL
 * connection URL ("postgresql://..." or "postgres://...") opens PostgreSQL,
 * anything else is an SQLite file name.
 *
 * An open that fails says whether the failure may pass by itself
 * (OpenFailure, storage_engine.h), and a server's start waits a while for
 * one that may.
 */
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "storage/storage_engine.h"

bool IsPostgresLocation(const std::string& location);

// Opens the engine and makes sure its schema exists and is current. Null
// with a one-line `error` (which never repeats a password) and what kind of
// failure it was when the database is unusable.
std::unique_ptr<StorageEngine> OpenStorageEngine(const std::string& location, std::string& error,
                                                 OpenFailure& failure);
std::unique_ptr<StorageEngine> OpenStorageEngine(const std::string& location, std::string& error);

// Opens as above, and while the database is Busy tries again every
// BUSY_RETRY_INTERVAL until `deadline`. `report` gets one line when the
// wait begins and one when it ends, whichever way.
using OpenReporter = std::function<void(const std::string& line)>;
inline constexpr auto BUSY_RETRY_INTERVAL = std::chrono::seconds(1);
std::unique_ptr<StorageEngine> OpenStorageEngineWaiting(
    const std::string& location, std::chrono::steady_clock::time_point deadline,
    const OpenReporter& report, std::string& error, OpenFailure& failure);
