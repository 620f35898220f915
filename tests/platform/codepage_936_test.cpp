/*
 * The system code page as the updater meets it on a Chinese Windows (936,
 * GBK): what the address lookup converts UTF-8 pages into, and what the
 * status texts already are. Run with the Chinese locale (LC_ALL under Wine).
 */
#include <gtest/gtest.h>

#include "platform/codepage.h"

namespace {

TEST(SystemCodePage936, Utf8BecomesGbkAndGbkStaysAsItIs) {
  std::string converted;
  ASSERT_TRUE(platform::ConvertText("\xE4\xBD\xA0\xE5\xA5\xBD 1.2.3.4", platform::CODE_PAGE_UTF8,
                                    platform::CODE_PAGE_SYSTEM, converted));
  EXPECT_EQ(converted, "\xC4\xE3\xBA\xC3 1.2.3.4");  // 你好
  ASSERT_TRUE(platform::ConvertText("\xC4\xE3\xBA\xC3", platform::CODE_PAGE_GBK, platform::CODE_PAGE_SYSTEM,
                                    converted));
  EXPECT_EQ(converted, "\xC4\xE3\xBA\xC3");
  // A character GBK lacks becomes '?'.
  ASSERT_TRUE(platform::ConvertText("a\xF0\x9F\x98\x80" "b", platform::CODE_PAGE_UTF8, platform::CODE_PAGE_SYSTEM,
                                    converted));
  EXPECT_EQ(converted, "a?b");
}

}  // namespace
