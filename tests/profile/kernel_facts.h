/*
 * What the kernel says about this machine, read the way a person would check
 * it, independently of the code under test.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kernel_facts {

// The clock rate of `processor` in MHz: cpufreq's base or highest frequency
// when the kernel has cpufreq, else the "cpu MHz" line of /proc/cpuinfo.
std::optional<double> ProcessorMHz(int processor);

// MemTotal of /proc/meminfo, in KiB.
std::optional<uint64_t> MemTotalKiB();

// The "vendor_id" line of /proc/cpuinfo.
std::optional<std::string> CpuVendorId();

}  // namespace kernel_facts
