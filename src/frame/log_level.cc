#include "src/frame/log_level.h"

#include <array>

namespace scopegate {
namespace {

struct LevelInfo {
  std::string_view name;
  Level level;
};

// Declared from the lowest severity up; a setting lets its own level and every later one pass.
constexpr std::array<LevelInfo, 4> kLevels{{
    {"debug", Level::kDebug},
    {"info", Level::kInfo},
    {"warn", Level::kWarn},
    {"error", Level::kError},
}};

}  // namespace

std::string_view LevelName(Level level) { return kLevels[static_cast<int>(level)].name; }

std::optional<std::string> LogLevel::Set(std::string_view text) {
  for (const LevelInfo& info : kLevels) {
    if (info.name != text) continue;
    text_ = text;
    allowed_ = static_cast<uint8_t>(0xF & (0xF << static_cast<int>(info.level)));
    return std::nullopt;
  }
  return "unrecognized log level: " + std::string(text);
}

}  // namespace scopegate
