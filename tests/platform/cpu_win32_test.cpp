/*
 * The machine facts on Windows: the version read from the process
 * environment block is the one the kernel reports (RtlGetVersion), which no
 * compatibility shim rewrites; the processor count is the native system's.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/cpu.h"
#include "platform/processes.h"

namespace {

using RtlGetVersionCall = LONG(WINAPI*)(OSVERSIONINFOW*);

TEST(Win32Machine, TheVersionIsTheKernelsOwn) {
  auto rtlGetVersion = reinterpret_cast<RtlGetVersionCall>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  ASSERT_NE(rtlGetVersion, nullptr);
  OSVERSIONINFOW kernel{};
  kernel.dwOSVersionInfoSize = sizeof kernel;
  ASSERT_EQ(rtlGetVersion(&kernel), 0);
  uint32_t major = 0;
  uint32_t minor = 0;
  ASSERT_TRUE(platform::OperatingSystemVersion(major, minor));
  EXPECT_EQ(major, kernel.dwMajorVersion);
  EXPECT_EQ(minor, kernel.dwMinorVersion);
}

TEST(Win32Machine, CountsTheNativeSystemsProcessorsAndItsMemory) {
  SYSTEM_INFO native{};
  GetNativeSystemInfo(&native);
  EXPECT_EQ(platform::OnlineProcessorCount(), native.dwNumberOfProcessors);
  uint64_t bytes = 0;
  ASSERT_TRUE(platform::TotalPhysicalMemory(bytes));
  EXPECT_GT(bytes, uint64_t{64} << 20);
}

}  // namespace
