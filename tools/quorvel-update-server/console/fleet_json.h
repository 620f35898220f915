/*
 * The console's data as JSON, the one answer its page draws from: the
 * instances with their live counts (stale ones marked gone), the connected
 * updaters per lane summed over the live instances, the profile mix with
 * readable labels (and the rest of the window as "other"), the hellos of
 * the window hour by hour, and each lane's release.
 *
 * Texts that came from hellos (a processor vendor, an instance name) are
 * escaped as JSON strings, every control character included; the page puts
 * them into the document as text, never as markup. No secret is in the
 * view, so none can be in the answer.
 */
#pragma once

#include <ctime>
#include <string>

#include "records/fleet_view.h"

// `controls`: whether the console has a token, so the page can say why its
// buttons refuse. `now` is the time the view was read.
std::string FleetJson(const FleetView& view, bool controls, std::time_t now);

// `text` as a JSON string, quotes included.
std::string JsonString(const std::string& text);

// Readable labels of the mix: "Windows 7 (6.1)", "Intel", "8 to 16 GiB".
std::string OsVersionLabel(int64_t majorTimes256PlusMinor);
std::string CpuVendorLabel(const std::string& vendor);
std::string MemoryClassLabel(int64_t index);
