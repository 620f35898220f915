/*
 * The console's questions to the database, and the hourly summary of hellos
 * that answers them, in the SQL that SQLite and PostgreSQL both speak.
 *
 * Table `hello_hours` holds, per hour (hours since 1970, UTC) and per field
 * of the profile mix, how many hellos of that hour carried each value:
 *
 *   os_version          os_major * 256 + os_minor
 *   cpu_vendor          the vendor text
 *   memory_class        the class of MEMORY_CLASS_LIMITS_MIB (records/
 *                       fleet_view.h) the machine's memory falls in
 *   logical_processors  the logical processor count
 *
 * Each hello counts once under every field, so the sum of one field's rows
 * of an hour is that hour's hellos. The engines' triggers keep it in the
 * transaction of every insert, delete and update of `hellos`, whoever
 * writes, so it equals what a scan of the table would count; the console
 * reads the window's few hundred rows instead of scanning a day of hellos
 * every 2 s for each open page. Rows older than SUMMARY_HOURS_KEPT are
 * pruned (the console reads only FLEET_WINDOW_HOURS); a hello removed from
 * an hour already pruned changes nothing.
 *
 * Each list is cut at MIX_ROWS_MAX rows, the commonest first, so that
 * hostile hellos with endless distinct values cannot make the answer grow;
 * the console counts the rest as "other". $1 is always the first hour of
 * the window, a bound parameter.
 */
#pragma once

#include <cstdint>
#include <string>

#include "records/fleet_view.h"

inline constexpr int MIX_ROWS_MAX = 12;
inline constexpr int SUMMARY_HOURS_KEPT = 7 * 24;
static_assert(SUMMARY_HOURS_KEPT >= FLEET_WINDOW_HOURS);

// The four fields, one row each, to cross with the hellos being counted.
inline constexpr char kSummaryFields[] =
    "(SELECT 'os_version' AS field UNION ALL SELECT 'cpu_vendor'"
    " UNION ALL SELECT 'memory_class' UNION ALL SELECT 'logical_processors') AS mix";

// The value of field `mix.field` for the hello `row` (a table name, or a
// trigger's NEW or OLD), as text. A column left empty by a hand-made row
// counts as 0 or "", so that every hello has a value under every field.
inline std::string SummaryValueOf(const std::string& row) {
  std::string memory = "coalesce(" + row + ".memory_mb, 0)";
  return "CASE mix.field"
         " WHEN 'os_version' THEN CAST(coalesce(" + row + ".os_major, 0) * 256 + coalesce(" +
         row + ".os_minor, 0) AS TEXT)"
         " WHEN 'cpu_vendor' THEN coalesce(" + row + ".cpu_vendor, '')"
         " WHEN 'memory_class' THEN CAST(CASE WHEN " + memory + " < 2048 THEN 0"
         " WHEN " + memory + " < 4096 THEN 1 WHEN " + memory + " < 8192 THEN 2"
         " WHEN " + memory + " < 16384 THEN 3 WHEN " + memory + " < 32768 THEN 4"
         " WHEN " + memory + " < 65536 THEN 5 ELSE 6 END AS TEXT)"
         " ELSE CAST(coalesce(" + row + ".logical_count, 0) AS TEXT) END";
}

// value: os_major * 256 + os_minor
inline constexpr char kMixOsVersions[] =
    "SELECT CAST(value AS BIGINT), sum(hellos) FROM hello_hours"
    " WHERE hour >= $1 AND field = 'os_version'"
    " GROUP BY value HAVING sum(hellos) > 0 ORDER BY 2 DESC, 1 LIMIT 12";
inline constexpr char kMixCpuVendors[] =
    "SELECT value, sum(hellos) FROM hello_hours WHERE hour >= $1 AND field = 'cpu_vendor'"
    " GROUP BY value HAVING sum(hellos) > 0 ORDER BY 2 DESC, 1 LIMIT 12";
// value: the index of the memory class
inline constexpr char kMixMemoryClasses[] =
    "SELECT CAST(value AS BIGINT), sum(hellos) FROM hello_hours"
    " WHERE hour >= $1 AND field = 'memory_class'"
    " GROUP BY value HAVING sum(hellos) > 0 ORDER BY 1";
inline constexpr char kMixLogicalProcessors[] =
    "SELECT CAST(value AS BIGINT), sum(hellos) FROM hello_hours"
    " WHERE hour >= $1 AND field = 'logical_processors'"
    " GROUP BY value HAVING sum(hellos) > 0 ORDER BY 2 DESC, 1 LIMIT 12";
// Hellos per hour of the window: the hour's rows of the field with the
// fewest values.
inline constexpr char kHourly[] =
    "SELECT hour - $1, sum(hellos) FROM hello_hours WHERE hour >= $1 AND field = 'memory_class'"
    " GROUP BY hour";
// $1: the first hour kept.
inline constexpr char kPruneSummary[] = "DELETE FROM hello_hours WHERE hour < $1";

// Every hello the database holds, from the running count that the engines'
// triggers keep (storage_engine.h): a few rows, however long the table.
inline constexpr char kCountAllHellos[] = "SELECT coalesce(sum(total), 0) FROM hello_counts";

// Hours since 1970 of `seconds` since 1970.
inline constexpr int64_t HourOf(int64_t seconds) { return seconds / 3600; }
