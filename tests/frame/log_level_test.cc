/*
 * Checks how a log level is read from text and then used as a threshold. Set stores the level or
 * returns an error string, String gives the stored text back, and Allows compares a record's
 * severity with it. The cases start from a fresh LogLevel, so nothing carries over between them.
 */
#include "src/frame/log_level.h"

#include <gtest/gtest.h>

namespace scopegate {
namespace {

TEST(LogLevelTest, EachLevelLetsItselfAndHigherPass) {
  struct Case {
    const char* text;
    bool debug, info, warn, error;
  };
  const Case cases[] = {
      {"debug", true, true, true, true},
      {"info", false, true, true, true},
      {"warn", false, false, true, true},
      {"error", false, false, false, true},
  };
  for (const Case& c : cases) {
    LogLevel level;
    EXPECT_EQ(level.Set(c.text), std::nullopt) << c.text;
    EXPECT_EQ(level.String(), c.text);
    EXPECT_EQ(level.Allows(Level::kDebug), c.debug) << c.text;
    EXPECT_EQ(level.Allows(Level::kInfo), c.info) << c.text;
    EXPECT_EQ(level.Allows(Level::kWarn), c.warn) << c.text;
    EXPECT_EQ(level.Allows(Level::kError), c.error) << c.text;
  }
}

TEST(LogLevelTest, UnsetLetsNothingPass) {
  LogLevel level;
  EXPECT_EQ(level.String(), "");
  EXPECT_FALSE(level.Allows(Level::kError));
}

TEST(LogLevelTest, RejectedTextLeavesValueUnchanged) {
  // Matching is exact: case, white space and "warning" for "warn" matter. Starting from "error"
  // makes a failed Set that cleared or lowered the level show up.
  for (const char* bad : {"INFO", "", "verbose", " info", "info\n", "warning"}) {
    LogLevel level;
    ASSERT_EQ(level.Set("error"), std::nullopt);
    EXPECT_EQ(level.Set(bad), std::optional<std::string>(std::string("unrecognized log level: ") + bad));
    EXPECT_EQ(level.String(), "error");
    EXPECT_FALSE(level.Allows(Level::kWarn));
    EXPECT_TRUE(level.Allows(Level::kError));
  }
}

}  // namespace
}  // namespace scopegate
