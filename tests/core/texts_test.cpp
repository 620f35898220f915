/*
 * Checks the status texts against one table written in readable UTF-8. A pointer to member in each
 * row picks the text, so the same rows serve both languages. The Chinese texts are converted from
 * GBK and back, which compares their characters and then their exact bytes; the English ones are
 * compared directly.
 */
#include "core/texts.h"

#include <gtest/gtest.h>

#include "platform/codepage.h"

namespace {

struct TextRow {
  const char* name;
  const char* StatusTexts::*field;
  const char* chinese;  // UTF-8, as the texts read
  const char* english;
};

const TextRow kTextTable[] = {
    {"connecting", &StatusTexts::connecting, "正在连接更新服务器……",
     "Connecting the update server..."},
    {"newVersion", &StatusTexts::newVersionFormat, "探测到新版本 %u.%u.%u, 正在更新...\n\n",
     "Found a new version %u.%u.%u, downloading...\n\n"},
    {"noNewVersion", &StatusTexts::noNewVersionFormat, "没有新版本, 当前为 %u.%u.%u\n\n",
     "No new version."},
    {"downloadFailed", &StatusTexts::downloadFailed, "更新文件存在故障, 请稍后再试。",
     "File fault, please try again later."},
    {"updateCompleted", &StatusTexts::updateCompleted, "更新已经完成！", "Update completed."},
};

TEST(StatusTexts, ChineseTextsAreGbkOfTheTable) {
  const StatusTexts& chinese = TextsForLanguage(LANGUAGE_CHINESE);
  for (const TextRow& row : kTextTable) {
    SCOPED_TRACE(row.name);
    std::string utf8;
    ASSERT_TRUE(platform::ConvertText(chinese.*row.field, platform::CODE_PAGE_GBK, platform::CODE_PAGE_UTF8, utf8));
    EXPECT_EQ(utf8, row.chinese);
    std::string backToGbk;
    ASSERT_TRUE(platform::ConvertText(row.chinese, platform::CODE_PAGE_UTF8, platform::CODE_PAGE_GBK, backToGbk));
    EXPECT_EQ(backToGbk, chinese.*row.field) << "no byte lost or added in the escapes";
  }
}

TEST(StatusTexts, EveryOtherLanguageIsEnglish) {
  // 2051 and 2053 lie on either side of 2052 (0x0804), and 0x10804 has the same low 16 bits as
  // that number, so a lookup that narrowed the value to 16 bits would confuse the two.
  for (uint32_t language : {9u, 0u, 1033u, 2051u, 2053u, 0x10804u}) {
    SCOPED_TRACE(language);
    const StatusTexts& texts = TextsForLanguage(language);
    for (const TextRow& row : kTextTable) {
      EXPECT_STREQ(texts.*row.field, row.english) << row.name;
    }
  }
}

}  // namespace
