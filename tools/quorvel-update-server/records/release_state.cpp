/*
 * Lanes and percentages of the release state (see release_state.h).
 */
#include "records/release_state.h"

const char* LaneName(Lane lane) { return lane == Lane::Chinese ? "zh" : "en"; }

bool ParseLane(const std::string& text, Lane& lane) {
  if (text == "en" || text == "zh") {
    lane = text == "zh" ? Lane::Chinese : Lane::English;
    return true;
  }
  return false;
}

Lane LaneOfLanguage(uint16_t language) {
  return language == CHINESE_LANGUAGE ? Lane::Chinese : Lane::English;
}

bool ParsePercent(const std::string& text, uint32_t& hundredths) {
  size_t point = text.find('.');
  std::string whole = text.substr(0, point);
  std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
  auto digits = [](const std::string& part) {
    return part.find_first_not_of("0123456789") == std::string::npos;
  };
  if (whole.empty() || whole.size() > 3 || fraction.size() > 2 || !digits(whole) ||
      !digits(fraction) || (point != std::string::npos && fraction.empty())) {
    return false;
  }
  fraction.resize(2, '0');
  uint32_t value = static_cast<uint32_t>(std::stoul(whole)) * 100 +
                   static_cast<uint32_t>(std::stoul(fraction));
  if (value > FULL_ROLLOUT) {
    return false;
  }
  hundredths = value;
  return true;
}

std::string PercentText(uint32_t hundredths) {
  std::string text = std::to_string(hundredths / 100);
  uint32_t rest = hundredths % 100;
  if (rest != 0) {
    text += (rest < 10 ? ".0" : ".") + std::to_string(rest);
    if (text.back() == '0') {
      text.pop_back();
    }
  }
  return text;
}
