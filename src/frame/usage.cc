/*
 * Renders the flag table as a two-column usage text or as troff source. Both outputs take their
 * rows from VisibleRows, so a hidden flag is missing from both. UsageText goes over the rows
 * twice, because the column width must be known before the first row can be padded or its help
 * wrapped.
 */
#include "src/frame/usage.h"

#include <algorithm>
#include <vector>

#include "src/frame/flags.h"
#include "src/frame/text_wrap.h"

namespace scopegate {
namespace {

constexpr std::string_view kDescription = "The Scopegate";
constexpr std::string_view kFlagsSummary = " [<flags>]";

// Left columns of this length or more do not set the width of the column.
constexpr size_t kLongColumn = 30;
constexpr int64_t kIndent = 2;
constexpr int64_t kGap = 2;
// Widths beyond this fit every text on one line anyway; clamping keeps the arithmetic safe.
constexpr int64_t kMaxWidth = int64_t{1} << 30;

struct Row {
  std::string left;
  // Only a view: the flag's help text must outlive the row.
  std::string_view help;
};

std::vector<Row> VisibleRows() {
  std::vector<Row> rows;
  for (const Flag& f : Flags()) {
    if (!f.hidden) rows.push_back({FlagSynopsis(f), f.help});
  }
  return rows;
}

void AppendLines(std::string& out, const std::vector<std::string>& lines, size_t from,
                 const std::string& indent) {
  for (size_t i = from; i < lines.size(); ++i) out += indent + lines[i] + "\n";
}

}  // namespace

std::string UsageText(std::string_view app, int64_t width) {
  width = std::clamp(width, -kMaxWidth, kMaxWidth);
  std::string out = "usage: " + std::string(app) + std::string(kFlagsSummary) + "\n\n";
  AppendLines(out, WrapText(kDescription, width), 0, "");
  out += "\nFlags:\n";

  const std::vector<Row> rows = VisibleRows();
  // Left columns of 12, 20 and 35 characters give 20, and continuation lines then start after 2 +
  // 20 + 2 = 24 spaces. If all are long, the column stays 0.
  size_t column = 0;
  for (const Row& r : rows) {
    if (r.left.size() < kLongColumn) column = std::max(column, r.left.size());
  }
  const std::string indent(kIndent, ' ');
  const std::string gap(kGap, ' ');
  const std::string continuation(kIndent + column + kGap, ' ');
  for (const Row& r : rows) {
    const std::vector<std::string> lines =
        WrapText(r.help, width - static_cast<int64_t>(column) - kIndent - kGap);
    out += indent + r.left;
    // The test keeps the unsigned subtraction from wrapping around when a long left column exceeds
    // the width.
    if (r.left.size() < column) out.append(column - r.left.size(), ' ');
    out += gap;
    if (r.left.size() >= kLongColumn) out += "\n" + continuation;
    out += (lines.empty() ? "" : lines[0]) + "\n";
    AppendLines(out, lines, 1, continuation);
  }
  out += "\n";
  return out;
}

std::string ManPage(std::string_view app) {
  const std::string name(app);
  std::string out = ".TH " + name + " 1  \"\"\n";
  out += ".SH \"NAME\"\n" + name + "\n";
  out += ".SH \"SYNOPSIS\"\n.TP\n\\fB" + name + std::string(kFlagsSummary) + "\\fR\n\n";
  out += ".SH \"DESCRIPTION\"\n" + std::string(kDescription) + "\n";
  out += ".SH \"OPTIONS\"\n";
  for (const Row& r : VisibleRows()) {
    // .TP takes the next line as the tag, here in bold, and sets the text after it as the indented
    // paragraph.
    out += ".TP\n\\fB" + r.left + "\\fR\n" + std::string(r.help) + "\n";
  }
  return out;
}

}  // namespace scopegate
