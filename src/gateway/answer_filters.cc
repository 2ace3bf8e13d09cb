/*
 * Describes the JSON answers of several Prometheus endpoints as constant shape tables and passes
 * them, with the decisions for one call, to json_filter::Filter. Alerts and rules are decided by a
 * project id, metadata by a callback on the family name, and label values are collected rather
 * than filtered. ReadMetricNames produces the kind of set that FilterMetadata consults through
 * HasSeriesOf. The tables point to one another, so they are built from the innermost shape
 * outwards.
 */
#include "src/gateway/answer_filters.h"

#include <utility>

namespace scopegate {

namespace {

using json_filter::Decisions;
using json_filter::Effect;
using json_filter::Kind;
using json_filter::kAnyValue;
using json_filter::Member;
using json_filter::Shape;
using json_filter::Source;

// The suffixes that the exposition formats add to a family's name in its samples' names.
constexpr std::string_view kFamilySuffixes[] = {"_bucket", "_sum",     "_count",
                                                "_total",  "_created", "_info"};

// Every answer whose data is filtered is {"status":"success","data":DATA}.
constexpr Shape kSuccess{Kind::kString, Effect::kStatus, {}, nullptr, "success"};

// Labels: only project_id decides; every label is kept.
constexpr Shape kProjectLabel{Kind::kString, Effect::kProjectLabel};
constexpr Member kLabelsMembers[] = {{"project_id", &kProjectLabel}};
// Used for the labels of alerts and of rules alike, so a change here affects both endpoints.
constexpr Shape kLabels{Kind::kObject, Effect::kNone, kLabelsMembers, &kAnyValue};

// An alert, kept by its labels.
constexpr Member kAlertMembers[] = {{"labels", &kLabels}};
constexpr Shape kAlert{Kind::kObject, Effect::kItem, kAlertMembers, &kAnyValue};
// For an array the fourth field is the shape of its elements; for an object it is the shape of the
// members that its list does not name.
constexpr Shape kAlertList{Kind::kArray, Effect::kNone, {}, &kAlert};

// /api/v1/alerts.
constexpr Member kAlertsDataMembers[] = {{"alerts", &kAlertList, true}};
constexpr Shape kAlertsData{Kind::kObject, Effect::kNone, kAlertsDataMembers};
constexpr Member kAlertsAnswerMembers[] = {{"status", &kSuccess, true},
                                           {"data", &kAlertsData, true}};
constexpr Shape kAlertsAnswer{Kind::kObject, Effect::kNone, kAlertsAnswerMembers};

// /api/v1/rules: a rule kept by its own labels or by a kept alert; a group by a kept rule.
constexpr Member kRuleMembers[] = {{"labels", &kLabels}, {"alerts", &kAlertList}};
// The nested alerts reuse kAlertList, so an alert inside a rule is judged exactly as one from
// /api/v1/alerts.
constexpr Shape kRule{Kind::kObject, Effect::kItem, kRuleMembers, &kAnyValue};
constexpr Shape kRuleList{Kind::kArray, Effect::kNone, {}, &kRule};
constexpr Member kGroupMembers[] = {{"rules", &kRuleList}};
constexpr Shape kGroup{Kind::kObject, Effect::kItem, kGroupMembers, &kAnyValue};
constexpr Shape kGroupList{Kind::kArray, Effect::kNone, {}, &kGroup};
constexpr Member kRulesDataMembers[] = {{"groups", &kGroupList, true}};
constexpr Shape kRulesData{Kind::kObject, Effect::kNone, kRulesDataMembers};
constexpr Member kRulesAnswerMembers[] = {{"status", &kSuccess, true}, {"data", &kRulesData, true}};
constexpr Shape kRulesAnswer{Kind::kObject, Effect::kNone, kRulesAnswerMembers};

// /api/v1/metadata: one member per metric family, kept by its name.
constexpr Shape kMetadataEntry{Kind::kArray, Effect::kKeyedMember, {}, &kAnyValue};
// The member names are metric families and not known in advance, so the member list is empty and
// the fourth field describes them all.
constexpr Shape kMetadataData{Kind::kObject, Effect::kNone, {}, &kMetadataEntry};
constexpr Member kMetadataAnswerMembers[] = {{"status", &kSuccess, true},
                                             {"data", &kMetadataData, true}};
constexpr Shape kMetadataAnswer{Kind::kObject, Effect::kNone, kMetadataAnswerMembers};

// A label values answer: the names are collected.
constexpr Shape kName{Kind::kString, Effect::kCollect};
constexpr Shape kNameList{Kind::kArray, Effect::kNone, {}, &kName};
constexpr Member kNamesAnswerMembers[] = {{"status", &kSuccess, true}, {"data", &kNameList, true}};
constexpr Shape kNamesAnswer{Kind::kObject, Effect::kNone, kNamesAnswerMembers};

// Prometheus's error document.
constexpr Shape kErrorStatus{Kind::kString, Effect::kStatus, {}, nullptr, "error"};
constexpr Shape kText{Kind::kString};
// Differs from the success answers in the expected status text and in having no data member;
// errorType and error are plain strings without an effect.
constexpr Member kErrorMembers[] = {
    {"status", &kErrorStatus, true}, {"errorType", &kText}, {"error", &kText}};
constexpr Shape kErrorAnswer{Kind::kObject, Effect::kNone, kErrorMembers};

// The one way into the filter, so that all answers share the same spill threshold.
Result<http::SpillingBody> Run(const Source& answer, const Shape& shape,
                               const Decisions& decisions) {
  return json_filter::Filter(answer, shape, decisions, kFilteredSpillBytes);
}

}  // namespace

Result<http::SpillingBody> FilterAlerts(const Source& answer, std::string_view projectId) {
  // The callbacks stay unset because the alert tables use neither kKeyedMember nor kCollect; a
  // table that gains one of these needs its callback here.
  return Run(answer, kAlertsAnswer, Decisions{projectId});
}

Result<http::SpillingBody> FilterRules(const Source& answer, std::string_view projectId) {
  return Run(answer, kRulesAnswer, Decisions{projectId});
}

// A negative limit means no limit, and 0 keeps nothing. Only kept families count: with limit 2 and
// families a, b, c, d where a has no series, b and c are kept and d is dropped.
Result<http::SpillingBody> FilterMetadata(const Source& answer, const MetricNames& names,
                                          std::int64_t limit) {
  std::int64_t kept = 0;
  Decisions decisions;
  // The callback refers to locals of this call, so the filter must be done with it before Run
  // returns.
  decisions.keepMember = [&](std::string_view family) {
    // Tested first, which spares the up to seven name lookups of HasSeriesOf once the limit is
    // reached.
    if (limit >= 0 && kept >= limit) return false;
    if (!HasSeriesOf(names, family)) return false;
    ++kept;
    return true;
  };
  return Run(answer, kMetadataAnswer, decisions);
}

Result<MetricNames> ReadMetricNames(const Source& answer) {
  MetricNames names;
  Decisions decisions;
  decisions.collect = [&names](std::string_view name) { names.emplace(name); };
  // Only the collected names are wanted, so no filtered document is written and the body in `read`
  // goes unused.
  decisions.write = false;
  auto read = Run(answer, kNamesAnswer, decisions);
  // Names collected before the failure are dropped, so a caller does not mistake a partial set for
  // the whole one.
  if (!read.ok()) return read.failure();
  return names;
}

Result<http::SpillingBody> FilterError(const Source& answer) {
  // Empty decisions are enough: the error tables only check the status and use no project id or
  // callback.
  return Run(answer, kErrorAnswer, Decisions{});
}

// Tries the family name itself, then the name with each suffix: "rpc_seconds" is found through
// "rpc_seconds_bucket" even when no series has the bare name.
bool HasSeriesOf(const MetricNames& names, std::string_view family) {
  std::string name(family);
  if (names.contains(name)) return true;
  for (std::string_view suffix : kFamilySuffixes) {
    // Cuts off the suffix of the previous round, so "rpc_bucket" becomes "rpc" and then "rpc_sum"
    // rather than "rpc_bucket_sum".
    name.resize(family.size());
    name += suffix;
    if (names.contains(name)) return true;
  }
  return false;
}

}  // namespace scopegate
