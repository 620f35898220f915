/*
 * The status texts. The Chinese ones are GBK bytes, written as escapes so that
 * the source file stays plain ASCII; each is split before any byte that could
 * otherwise be read as part of the preceding hexadecimal escape.
 */
#include "core/texts.h"

namespace {

// "正在连接更新服务器……"
constexpr char kChineseConnecting[] =
    "\xD5\xFD\xD4\xDA\xC1\xAC\xBD\xD3\xB8\xFC\xD0\xC2\xB7\xFE\xCE\xF1\xC6\xF7\xA1\xAD\xA1\xAD";
// "探测到新版本 %u.%u.%u, 正在更新...\n\n"
constexpr char kChineseNewVersion[] =
    "\xCC\xBD\xB2\xE2\xB5\xBD\xD0\xC2\xB0\xE6\xB1\xBE"
    " %u.%u.%u, "
    "\xD5\xFD\xD4\xDA\xB8\xFC\xD0\xC2"
    "...\n\n";
// "没有新版本, 当前为 %u.%u.%u\n\n"
constexpr char kChineseNoNewVersion[] =
    "\xC3\xBB\xD3\xD0\xD0\xC2\xB0\xE6\xB1\xBE"
    ", "
    "\xB5\xB1\xC7\xB0\xCE\xAA"
    " %u.%u.%u\n\n";
// "更新文件存在故障, 请稍后再试。"
constexpr char kChineseDownloadFailed[] =
    "\xB8\xFC\xD0\xC2\xCE\xC4\xBC\xFE\xB4\xE6\xD4\xDA\xB9\xCA\xD5\xCF"
    ", "
    "\xC7\xEB\xC9\xD4\xBA\xF3\xD4\xD9\xCA\xD4\xA1\xA3";
// "更新已经完成！"
constexpr char kChineseUpdateCompleted[] = "\xB8\xFC\xD0\xC2\xD2\xD1\xBE\xAD\xCD\xEA\xB3\xC9\xA3\xA1";

constexpr StatusTexts kChinese = {
    kChineseConnecting, kChineseNewVersion, kChineseNoNewVersion,
    kChineseDownloadFailed, kChineseUpdateCompleted,
};

constexpr StatusTexts kEnglish = {
    "Connecting the update server...",
    "Found a new version %u.%u.%u, downloading...\n\n",
    "No new version.",
    "File fault, please try again later.",
    "Update completed.",
};

}  // namespace

const StatusTexts& TextsForLanguage(uint32_t language) {
  return language == LANGUAGE_CHINESE ? kChinese : kEnglish;
}
