/*
 * Reading /proc and /sys for the tests (see kernel_facts.h).
 */
#include "kernel_facts.h"

#include <fstream>
#include <sstream>

namespace kernel_facts {

namespace {

std::optional<double> FirstNumberIn(const std::string& path) {
  std::ifstream file(path);
  double value = 0;
  if (file >> value && value > 0) {
    return value;
  }
  return std::nullopt;
}

// The value after "name<spaces>:" on a line of a /proc file, for the
// `index`-th block (blocks are separated by blank lines; -1: any block).
std::optional<std::string> ProcField(const std::string& path, const std::string& name,
                                     int index = -1) {
  std::ifstream file(path);
  std::string line;
  int block = 0;
  while (std::getline(file, line)) {
    if (line.empty()) {
      ++block;
      continue;
    }
    if ((index >= 0 && block != index) || line.rfind(name, 0) != 0) {
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos || line.find_first_not_of(" \t", name.size()) != colon) {
      continue;
    }
    size_t start = line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> ProcessorMHz(int processor) {
  const std::string cpufreq =
      "/sys/devices/system/cpu/cpu" + std::to_string(processor) + "/cpufreq/";
  // The time-stamp counter runs at the base (nominal) rate; kHz in sysfs.
  for (const char* name : {"base_frequency", "cpuinfo_max_freq"}) {
    if (std::optional<double> kHz = FirstNumberIn(cpufreq + name)) {
      return *kHz / 1000;
    }
  }
  if (std::optional<std::string> mhz = ProcField("/proc/cpuinfo", "cpu MHz", processor)) {
    std::istringstream text(*mhz);
    double value = 0;
    if (text >> value && value > 0) {
      return value;
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> MemTotalKiB() {
  std::optional<std::string> total = ProcField("/proc/meminfo", "MemTotal");
  if (!total) {
    return std::nullopt;
  }
  std::istringstream text(*total);
  uint64_t kib = 0;
  if (text >> kib) {
    return kib;
  }
  return std::nullopt;
}

std::optional<std::string> CpuVendorId() { return ProcField("/proc/cpuinfo", "vendor_id", 0); }

}  // namespace kernel_facts
