/*
 * The choice of storage engine (see open_engine.h).
 */
#include "storage/open_engine.h"

#include "storage/postgres_engine.h"
#include "storage/sqlite_engine.h"

bool IsPostgresLocation(const std::string& location) {
  return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

std::unique_ptr<StorageEngine> OpenStorageEngine(const std::string& location, std::string& error) {
  if (IsPostgresLocation(location)) {
    return OpenPostgresEngine(location, error);
  }
  return OpenSqliteEngine(location, error);
}
