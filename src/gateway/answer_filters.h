// Answer filters: the part of Prometheus's rules, alerts and metric metadata answers that one
// project may see, since Prometheus cannot confine these itself. Each reads an answer body
// (json_filter.h) and gives the project's part with everything else as Prometheus wrote it,
// or a Failure when the body is not the answer expected (never a part of it):
//
//   - alerts (/api/v1/alerts): {"status":"success","data":{"alerts":[ALERT...]}}; an alert is
//     kept when its labels carry project_id="<project>".
//   - rules (/api/v1/rules): {"status":"success","data":{"groups":[GROUP...]}}, each group
//     with "rules"; a rule is kept when its own labels carry project_id="<project>" or when
//     one of its alerts is kept, with only the kept alerts; a group is kept when one of its
//     rules is. Nothing else decides: annotations, names and queries never do.
//   - metadata (/api/v1/metadata): {"status":"success","data":{"<metric>":[...], ...}}; an
//     entry is kept when the project has series of its metric (see HasSeriesOf), at most
//     `limit` of them in the answer's order.
//   - metric names: the list of a label values answer ({"status":"success","data":[...]}).
//   - error document: {"status":"error","errorType":...,"error":...}, kept with those three
//     members only.
// Members of "data" and of the document other than those named are left out; every member of
// a kept group, rule, alert and metadata entry is kept. The kept part is held in memory up to
// kFilteredSpillBytes and in a temporary file beyond.
//
// Thread safety: plain functions of their arguments.
#ifndef SCOPEGATE_GATEWAY_ANSWER_FILTERS_H_
#define SCOPEGATE_GATEWAY_ANSWER_FILTERS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "src/common/result.h"
#include "src/gateway/json_filter.h"
#include "src/http/body_file.h"

namespace scopegate {

using MetricNames = std::unordered_set<std::string>;

// The kept part of an answer longer than this moves to a temporary file, as the answers of
// Prometheus do (BackendClient::kSpillBytes).
inline constexpr std::size_t kFilteredSpillBytes = 4 << 20;

// Requires !projectId.empty().
Result<http::SpillingBody> FilterAlerts(const json_filter::Source& answer,
                                        std::string_view projectId);

// Requires !projectId.empty().
Result<http::SpillingBody> FilterRules(const json_filter::Source& answer,
                                       std::string_view projectId);

// `names`: the metric names the project has series of. `limit` < 0: no limit.
Result<http::SpillingBody> FilterMetadata(const json_filter::Source& answer,
                                          const MetricNames& names, std::int64_t limit);

// The names listed in a label values answer.
Result<MetricNames> ReadMetricNames(const json_filter::Source& answer);

// The error document of an answer that is one.
Result<http::SpillingBody> FilterError(const json_filter::Source& answer);

// Whether metadata of metric family `family` concerns a project with series named `names`:
// `family` itself is among them, or `family` with one of the suffixes that the exposition
// formats add to a family's samples (_bucket, _sum, _count, _total, _created, _info).
bool HasSeriesOf(const MetricNames& names, std::string_view family);

}  // namespace scopegate

#endif  // SCOPEGATE_GATEWAY_ANSWER_FILTERS_H_
