/*
 * The console's JSON (see fleet_json.h).
 */
#include "console/fleet_json.h"

#include <algorithm>
#include <cstdio>

namespace {

struct KnownSystem {
  int major, minor;
  const char* name;
};
// What byOsMajor and byOsMinor hold on each Windows the updater runs on.
constexpr KnownSystem SYSTEMS[] = {{5, 1, "Windows XP"},   {5, 2, "Windows XP x64"},
                                   {6, 0, "Windows Vista"}, {6, 1, "Windows 7"},
                                   {6, 2, "Windows 8"},     {6, 3, "Windows 8.1"},
                                   {10, 0, "Windows 10 or 11"}};

std::string Number(uint64_t value) { return std::to_string(value); }

class JsonList {
public:
  void Add(const std::string& item) {
    text_ += text_.empty() ? "" : ",";
    text_ += item;
  }
  std::string Text() const { return "[" + text_ + "]"; }

private:
  std::string text_;
};

std::string Entry(const std::string& label, uint64_t count) {
  return "{\"label\":" + JsonString(label) + ",\"count\":" + Number(count) + "}";
}

// A mix list, and the hellos of the window it does not name as "other".
template <typename Rows, typename Label>
std::string MixList(const Rows& rows, Label label, uint64_t inWindow) {
  JsonList list;
  uint64_t named = 0;
  for (const auto& row : rows) {
    list.Add(Entry(label(row), row.count));
    named += row.count;
  }
  if (inWindow > named) {
    list.Add(Entry("other", inWindow - named));
  }
  return list.Text();
}

// The commonest rows, shown in the order of their values (2, 4, 8, ...).
std::vector<ValueCount> ByValue(std::vector<ValueCount> rows) {
  std::sort(rows.begin(), rows.end(),
            [](const ValueCount& a, const ValueCount& b) { return a.value < b.value; });
  return rows;
}

std::string InstanceJson(const InstanceRow& row) {
  const InstancePresence& p = row.presence;
  return "{\"name\":" + JsonString(p.name) + ",\"startedAt\":" + std::to_string(p.startedAt) +
         ",\"en\":" + Number(p.connected[static_cast<int>(Lane::English)]) +
         ",\"zh\":" + Number(p.connected[static_cast<int>(Lane::Chinese)]) +
         ",\"awaiting\":" + Number(p.awaitingHello) + ",\"hellos\":" + Number(p.hellosRecorded) +
         ",\"seenSecondsAgo\":" + std::to_string(row.secondsSinceSeen) +
         ",\"live\":" + (row.live() ? "true" : "false") + "}";
}

std::string ReleaseJson(const std::optional<Release>& release) {
  if (!release.has_value()) {
    return "null";
  }
  std::string version = std::to_string(release->major) + "." + std::to_string(release->minor) +
                        "." + std::to_string(release->patch);
  return std::string("{\"kind\":") + (release->kind == ReleaseKind::Push ? "\"push\"" : "\"notice\"") +
         ",\"version\":" + JsonString(version) +
         ",\"size\":" + Number(release->sizeThousandthsMiB) +
         ",\"pushBytes\":" + Number(release->pushFile.size()) +
         ",\"percent\":" + JsonString(PercentText(release->percentHundredths)) +
         ",\"percentHundredths\":" + Number(release->percentHundredths) +
         ",\"halted\":" + (release->halted ? "true" : "false") + "}";
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F || c >= 0x80) {
      // Hellos carry 8-bit text in the machine's code page: anything
      // outside ASCII is shown as an escaped code point of its byte.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else if (c == '<' || c == '>' || c == '&') {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;  // never markup, wherever the text lands
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string OsVersionLabel(int64_t value) {
  int major = static_cast<int>(value / 256);
  int minor = static_cast<int>(value % 256);
  std::string numbers = std::to_string(major) + "." + std::to_string(minor);
  for (const KnownSystem& system : SYSTEMS) {
    if (system.major == major && system.minor == minor) {
      return std::string(system.name) + " (" + numbers + ")";
    }
  }
  return "version " + numbers;
}

std::string CpuVendorLabel(const std::string& vendor) {
  if (vendor == "GenuineIntel") {
    return "Intel";
  }
  if (vendor == "AuthenticAMD") {
    return "AMD";
  }
  return vendor.empty() ? "(none)" : vendor;
}

std::string MemoryClassLabel(int64_t index) {
  constexpr int LAST = MEMORY_CLASSES - 1;
  auto gib = [](int i) { return std::to_string(MEMORY_CLASS_LIMITS_MIB[i] / 1024); };
  if (index <= 0) {
    return "below " + gib(0) + " GiB";
  }
  if (index >= LAST) {
    return gib(LAST - 1) + " GiB or more";
  }
  int i = static_cast<int>(index);
  return gib(i - 1) + " to " + gib(i) + " GiB";
}

std::string FleetJson(const FleetView& view, bool controls, std::time_t now) {
  uint64_t inWindow = 0;
  JsonList hourly;
  for (uint64_t count : view.hourly) {
    inWindow += count;
    hourly.Add(Number(count));
  }
  JsonList instances;
  uint64_t connected[LANE_COUNT] = {0, 0};
  for (const InstanceRow& row : view.instances) {
    instances.Add(InstanceJson(row));
    for (int lane = 0; lane < LANE_COUNT && row.live(); ++lane) {
      connected[lane] += row.presence.connected[lane];
    }
  }
  auto logical = [](const ValueCount& row) {
    return std::to_string(row.value) + (row.value == 1 ? " processor" : " processors");
  };
  std::string mix =
      "{\"os\":" +
      MixList(view.osVersions, [](const ValueCount& r) { return OsVersionLabel(r.value); },
              inWindow) +
      ",\"vendors\":" +
      MixList(view.cpuVendors, [](const TextCount& r) { return CpuVendorLabel(r.text); },
              inWindow) +
      ",\"memory\":" +
      MixList(view.memoryClasses, [](const ValueCount& r) { return MemoryClassLabel(r.value); },
              inWindow) +
      ",\"logical\":" + MixList(ByValue(view.logicalProcessors), logical, inWindow) + "}";
  JsonList lanes;
  for (int lane = 0; lane < LANE_COUNT; ++lane) {
    lanes.Add(std::string("{\"lane\":\"") + LaneName(static_cast<Lane>(lane)) +
              "\",\"release\":" + ReleaseJson(view.releases.lanes[lane]) + "}");
  }
  return "{\"database\":" + JsonString(view.database) + ",\"now\":" + std::to_string(now) +
         ",\"controls\":" + (controls ? "true" : "false") +
         ",\"connected\":{\"en\":" + Number(connected[0]) + ",\"zh\":" + Number(connected[1]) +
         "},\"instances\":" + instances.Text() + ",\"hellosTotal\":" + Number(view.hellosTotal) +
         ",\"hellosInWindow\":" + Number(inWindow) +
         ",\"windowStart\":" + std::to_string(view.windowStart) + ",\"hourly\":" + hourly.Text() +
         ",\"mix\":" + mix + ",\"lanes\":" + lanes.Text() +
         ",\"revision\":" + Number(view.releases.revision) + "}";
}
