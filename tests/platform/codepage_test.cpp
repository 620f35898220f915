#include "platform/codepage.h"

#include <gtest/gtest.h>

namespace {

TEST(CodePage, GbkToUtf8ConvertsAndMarksInvalidBytes) {
  EXPECT_EQ(platform::GbkToUtf8("\xC4\xE3\xBA\xC3 ok"), "你好 ok");
  EXPECT_EQ(platform::GbkToUtf8("plain"), "plain");
  // 0xFF is no GBK lead byte; a lone lead byte at the end is incomplete.
  EXPECT_EQ(platform::GbkToUtf8("a\xFF" "b\xC4"), "a?b?");
}

TEST(CodePage, UnrepresentableCharactersBecomeQuestionMarks) {
  std::string converted;
  ASSERT_TRUE(platform::ConvertText("A\xE2\x82\xAC" "B", platform::CODE_PAGE_UTF8, platform::CODE_PAGE_LATIN1, converted));
  EXPECT_EQ(converted, "A?B");
  EXPECT_FALSE(platform::ConvertText("x", 12345, platform::CODE_PAGE_UTF8, converted));
}

}  // namespace
