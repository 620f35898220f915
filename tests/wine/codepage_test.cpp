/*
 * The Chinese system code page under Wine. CTest runs this program with
 * LC_ALL=zh_CN.UTF-8, which is how a Wine process gets code page 936 (a child
 * started through CreateProcess keeps its parent's code page whatever its
 * environment says). Creating a file with a Chinese name also needs the
 * locale to exist on the machine (scripts/setup generates it): without it,
 * Wine converts file names to ASCII and the file cannot be created.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr UINT kChineseCodePage = 936;
// "更新" (update) in GBK and in UTF-16.
const char kUpdateGbk[] = "\xb8\xfc\xd0\xc2";
const wchar_t kUpdateUtf16[] = L"\u66f4\u65b0";

TEST(ChineseCodePageTest, IsTheSystemCodePage) {
  EXPECT_EQ(GetACP(), kChineseCodePage);
}

TEST(ChineseCodePageTest, ConvertsGbkBothWays) {
  wchar_t wide[8] = {};
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, kUpdateGbk, 4, wide, 8), 2);
  EXPECT_EQ(std::wstring(wide, 2), kUpdateUtf16);
  char narrow[8] = {};
  BOOL lossy = FALSE;
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, kUpdateUtf16, 2, narrow, 8, nullptr, &lossy), 4);
  EXPECT_FALSE(lossy);
  EXPECT_EQ(std::string(narrow, 4), kUpdateGbk);
}

TEST(ChineseCodePageTest, FilesWithChineseNamesCanBeMade) {
  wchar_t folder[MAX_PATH] = {};
  ASSERT_GT(GetTempPathW(MAX_PATH, folder), 0u);
  const std::wstring path = std::wstring(folder) + L"quorvel-" + kUpdateUtf16 + L".txt";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << "error " << GetLastError();
  CloseHandle(file);
}

}  // namespace
