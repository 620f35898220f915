/*
 * The console's questions to the database, in the SQL that SQLite and
 * PostgreSQL both speak: counts of the hellos recorded since $1 (a UTC time
 * in the text form of records/hello_record.h, always a bound parameter),
 * grouped by one field of the machine profile. Each list is cut at
 * MIX_ROWS_MAX rows, the commonest first, so that hostile hellos with
 * endless distinct values cannot make the answer grow; the console counts
 * the rest as "other".
 */
#pragma once

inline constexpr int MIX_ROWS_MAX = 12;

// value: os_major * 256 + os_minor
inline constexpr char kMixOsVersions[] =
    "SELECT os_major * 256 + os_minor, count(*) FROM hellos WHERE received_at >= $1"
    " GROUP BY 1 ORDER BY 2 DESC, 1 LIMIT 12";
inline constexpr char kMixCpuVendors[] =
    "SELECT cpu_vendor, count(*) FROM hellos WHERE received_at >= $1"
    " GROUP BY 1 ORDER BY 2 DESC, 1 LIMIT 12";
// value: the class of MEMORY_CLASS_LIMITS_MIB (records/fleet_view.h) the
// machine's memory falls in; the bounds here are those.
inline constexpr char kMixMemoryClasses[] =
    "SELECT CASE WHEN memory_mb < 2048 THEN 0 WHEN memory_mb < 4096 THEN 1"
    " WHEN memory_mb < 8192 THEN 2 WHEN memory_mb < 16384 THEN 3"
    " WHEN memory_mb < 32768 THEN 4 WHEN memory_mb < 65536 THEN 5 ELSE 6 END, count(*)"
    " FROM hellos WHERE received_at >= $1 GROUP BY 1 ORDER BY 1";
inline constexpr char kMixLogicalProcessors[] =
    "SELECT logical_count, count(*) FROM hellos WHERE received_at >= $1"
    " GROUP BY 1 ORDER BY 2 DESC, 1 LIMIT 12";
// Every hello the database holds, from the running count that the engines'
// triggers keep (storage_engine.h): a few rows, however long the table.
inline constexpr char kCountAllHellos[] = "SELECT coalesce(sum(total), 0) FROM hello_counts";
