/*
 * The storage interface of the update server: where received hellos are
 * written, whatever database holds them. Two engines fill it: SQLite (one
 * file, no server to run; the default) and PostgreSQL (several instances on
 * one database). The link handling sees only this interface and HelloStore
 * above it.
 *
 * The release state (records/release_state.h) lives beside the hellos, in
 * table `releases`, one row per lane with the revision of its last change.
 * Each instance's live counts live in table `instances`, one row per
 * instance name, stamped with the database's clock, so that the console of
 * any instance sees the whole fleet.
 *
 * Beside `hellos`, table `hello_counts` holds the running count of its
 * rows (their sum over its few rows), so that the console, which asks
 * every 2 s for each open page, never counts a table of hundreds of
 * millions of hellos. Triggers keep it in the transaction of every insert
 * and delete, whoever makes it (an instance of an older release, a vendor
 * pruning old hellos by hand), so it stays exact. A database from before
 * it is counted once, on the first open by this release, with writers
 * held off meanwhile. Table `hello_hours` is the hourly summary of the
 * hellos that the console's profile mix and plot read, kept the same way
 * (storage/fleet_queries.h).
 *
 * An engine writes a batch of hellos all or none: after a failed write the
 * database holds none of that batch, so the caller may offer the same batch
 * again without recording anything twice. Each engine records the version
 * of its schema in the database: an open finds it current and only reads
 * it (taking no lock that holds up another instance's writes), or makes
 * what is missing, once, under a lock that lets one instance do it while
 * the others wait. So any number of instances may open the same database
 * at once, and starting one never stalls the fleet's writes.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/fleet_view.h"
#include "records/hello_record.h"
#include "records/release_state.h"

// Why a database could not be opened. A database that is busy (another
// process holds SQLite's lock) or not answering (PostgreSQL down, starting
// or shutting down) is a moment to wait out; a folder that does not exist,
// a refused login or a database that is not there is a mistake to fix, and
// waiting would only hide it.
enum class OpenFailure {
  Unusable,  // a mistake in the setup: trying again cannot help
  Busy,      // the database cannot be had now; it may be soon
};

class StorageEngine {
public:
  virtual ~StorageEngine() = default;
  // Writes every hello of `hellos` in one transaction. False with a one-line
  // `error` when none was written.
  virtual bool WriteHellos(const std::vector<HelloRecord>& hellos, std::string& error) = 0;
  // How many hellos the database holds (from every instance), from the
  // running count.
  virtual bool CountHellos(uint64_t& count, std::string& error) = 0;
  // Reads every lane's release and the revision of the table.
  virtual bool LoadReleases(ReleaseTable& table, std::string& error) = 0;
  // Sets `lane`'s release in one transaction that also raises the revision,
  // and tells the running instances (each learns it from ReleasesChanged).
  virtual bool SaveRelease(Lane lane, const Release& release, std::string& error) = 0;
  // Changes only the halt switch and/or the share of `lane`'s release, in
  // one statement that raises the revision and tells the running instances,
  // so that two vendors' changes at once never undo each other (a halt is
  // never lost to a share set from an older reading). `found` is false when
  // the lane has no release (nothing is changed then).
  virtual bool EditRelease(Lane lane, std::optional<bool> halted,
                           std::optional<uint32_t> percentHundredths, bool& found,
                           std::string& error) = 0;
  // Cheap enough for every turn of the event loop: true when the release
  // table may differ from what LoadReleases last returned.
  virtual bool ReleasesChanged() = 0;
  // Writes the instance's row (`presence.name`), stamped with the database's
  // clock.
  virtual bool PublishPresence(const InstancePresence& presence, std::string& error) = 0;
  // Reads what the console shows: every instance's row, the mix and the
  // hourly counts of the hellos of the window that ends with `now`'s hour,
  // the releases. Every outside value reaches the database as a bound
  // parameter.
  virtual bool LoadFleetView(std::time_t now, FleetView& view, std::string& error) = 0;
  // Where the hellos go, fit to print: a file name, or the database's
  // address without its password.
  virtual std::string Describe() const = 0;
};
