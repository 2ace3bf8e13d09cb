/*
 * Answers the rules, alerts and metadata endpoints by forwarding the request and cutting the
 * answer down to the project's part. An empty project id means no restriction, and the forwarded
 * answer is returned whole. Otherwise the answer passes through reduced, which runs the endpoint's
 * filter and turns a body it cannot read into a 500 instead of relaying it. Metadata entries carry
 * no project, so metadata first fetches the project's metric names and filters by them.
 */
#include "src/gateway/filtered_worker.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "src/gateway/api_error.h"
#include "src/gateway/offload.h"
#include "src/gateway/selector_confinement.h"
#include "src/gateway/worker_queries.h"
#include "src/http/client/query_text.h"
#include "src/http/params.h"

namespace scopegate {

namespace {

static_assert(kFilteredSpillBytes == BackendClient::kSpillBytes,
              "a filtered answer is held as Prometheus's answers are");

constexpr std::string_view kLimit = "limit";
constexpr std::string_view kNamesPath = "/api/v1/label/__name__/values";

using Work = boost::asio::awaitable<apiFuncResult> (FilteredWorker::*)(http::Request&,
                                                                       const std::string&) const;

// The filtered routes and the feature that enables each.
struct FilteredRoute {
  const char* path;
  bool Features::*feature;
  Work work;
};
constexpr FilteredRoute kRoutes[] = {
    {"/api/v1/rules", &Features::RulesApi, &FilteredWorker::rules},
    {"/api/v1/alerts", &Features::RulesApi, &FilteredWorker::alerts},
    {"/api/v1/metadata", &Features::MetadataApi, &FilteredWorker::metadata},
};

// "limit" as Prometheus reads it (Go's strconv.Atoi): optional sign, decimal digits, within
// 64 bits; empty means no limit (-1). Nothing when it is not such a number.
std::optional<std::int64_t> ParseLimit(std::string_view text) {
  // FilterMetadata takes any negative limit as none, so "-5" has the same effect as an empty text.
  if (text.empty()) return -1;
  const bool negative = text.front() == '-';
  // At most one sign is removed. Parsing into an unsigned type accepts no sign, so "+-5" is
  // refused.
  if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
  std::uint64_t magnitude = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, magnitude);
  // Refuses a lone sign, a value beyond 64 bits and trailing text such as "10x".
  if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further: -9223372036854775808 is accepted, the same digits
  // without the sign are not.
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // Negated while unsigned, where wrapping is defined; negating the signed value would overflow
  // for the smallest number. For 5, 0 - 5 wraps to 2^64 - 5, which converts to -5.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// The query string of the project's metric names: match[]={project_id="<id>"}.
std::shared_ptr<const http::QueryText> NamesQuery(const std::string& projectId) {
  std::string query;
  // The parameter's name is escaped as well as its value, since "match[]" has brackets.
  http::AppendQueryEscaped(kMatchParam, query);
  query += '=';
  http::AppendQueryEscaped(ProjectSelector(projectId), query);
  return std::make_shared<const http::HeldQueryText>(std::move(query));
}

std::uint64_t BodySize(const apiFuncResult& answer) {
  return answer.data_file ? answer.data_file.size() : answer.data.size();
}

}  // namespace

boost::asio::awaitable<apiFuncResult> FilteredWorker::rules(http::Request& r,
                                                            const std::string& projectId) const {
  apiFuncResult answer = co_await forwarder_.forward(
      r, projectId, [&r] { return PlainQuery(r); }, Forwarder::Use::kRead);
  if (projectId.empty()) co_return answer;
  // The path is a view into `r` and the filter refers to `projectId`; both must live until this
  // await completes.
  apiFuncResult result = co_await reduced(std::move(answer), r.target().path,
                                          [&projectId](const json_filter::Source& body) {
                                            return FilterRules(body, projectId);
                                          });
  co_return result;
}

boost::asio::awaitable<apiFuncResult> FilteredWorker::alerts(http::Request& r,
                                                             const std::string& projectId) const {
  apiFuncResult answer = co_await forwarder_.forward(
      r, projectId, [&r] { return PlainQuery(r); }, Forwarder::Use::kRead);
  if (projectId.empty()) co_return answer;
  apiFuncResult result = co_await reduced(std::move(answer), r.target().path,
                                          [&projectId](const json_filter::Source& body) {
                                            return FilterAlerts(body, projectId);
                                          });
  co_return result;
}

boost::asio::awaitable<apiFuncResult> FilteredWorker::metadata(
    http::Request& r, const std::string& projectId) const {
  // Decided before the limit is read: with nothing to filter, the caller's limit is left to
  // Prometheus, which also judges whether it is valid.
  if (projectId.empty()) {
    apiFuncResult all = co_await forwarder_.forward(
        r, projectId, [&r] { return PlainQuery(r); }, Forwarder::Use::kRead);
    co_return all;
  }
  // Checked before the first exchange, so a bad limit costs Prometheus no request.
  const std::optional<std::int64_t> limit = ParseLimit(r.params().First(kLimit));
  if (!limit) co_return badData("limit must be a number");
  auto names = co_await metricNames(projectId);
  // The names could not be had, so their error answer becomes the answer to the metadata request.
  if (auto* instead = std::get_if<apiFuncResult>(&names)) co_return std::move(*instead);
  // Refers into `names`, which stays in this coroutine's frame while the filter runs.
  const MetricNames& known = std::get<MetricNames>(names);
  apiFuncResult answer =
      co_await forwarder_.forward(r, projectId, [&r] { return PlainQuery(r, {kLimit}); },
                                  Forwarder::Use::kRead);
  // The limit must count kept entries. With limit=2 applied to the unfiltered answer, two metrics
  // of other projects could use it up and leave the caller nothing.
  apiFuncResult result = co_await reduced(
      std::move(answer), r.target().path,
      [&known, limit = *limit](const json_filter::Source& body) {
        return FilterMetadata(body, known, limit);
      });
  co_return result;
}

boost::asio::awaitable<std::variant<MetricNames, apiFuncResult>> FilteredWorker::metricNames(
    const std::string& projectId) const {
  // A request of its own, so that it takes the forwarding step as the caller's does.
  http::Request request("GET", http::Target{std::string(kNamesPath)}, {}, http::RequestBody());
  apiFuncResult answer = co_await forwarder_.forward(
      request, projectId, [&projectId] { return Forwarder::Confined(NamesQuery(projectId)); },
      Forwarder::Use::kRead);
  MetricNames names;
  // The names leave through the captured variable, because reduced expects a filter to give a
  // body. The empty body returned on success is a filler that is not read.
  apiFuncResult result = co_await reduced(
      std::move(answer), kNamesPath, [&names](const json_filter::Source& body) -> Filtering {
        auto read = ReadMetricNames(body);
        if (!read.ok()) return read.failure();
        names = std::move(*read);
        return http::SpillingBody{};
      });
  // The filter runs for status 200 alone, and its failure sets an Error, so past this line `names`
  // has been filled. Any other result goes back to the caller.
  if (result.err || result.status != 200) co_return result;
  co_return names;
}

// `answer` and `filter` are taken by value, so they live in this coroutine's frame until the job
// ends.
template <class Filter>
boost::asio::awaitable<apiFuncResult> FilteredWorker::reduced(apiFuncResult answer,
                                                              std::string_view path,
                                                              Filter filter) const {
  // There is no body of Prometheus to filter when the exchange itself failed.
  if (answer.err) co_return answer;
  // Refers to the body inside `answer`, which must therefore not be moved or changed before the
  // job is done.
  const json_filter::Source body{answer.data, answer.data_file ? &answer.data_file : nullptr};
  const bool success = answer.status == 200;
  // Written in place by the job (see Forwarder::forward on co_await in a conditional).
  Filtering kept = Failure{};
  auto job = [&] {
    // Other statuses are filtered as well, so their bodies are not relayed unread. A 502 whose
    // body is an HTML page is no error document and ends as a 500 through broken.
    kept = success ? filter(body) : FilterError(body);
    return true;
  };
  // Long bodies are handed to Offload, so that reading them does not hold up this thread's other
  // work. The job captures locals by reference, which holds because the coroutine waits for it.
  if (BodySize(answer) > kInlineAnswerBytes) {
    co_await Offload(job);
  } else {
    job();
  }
  if (!kept.ok()) co_return broken(path, kept.failure());
  // The status stays Prometheus's own; the body is in memory or in the file, as the filter left
  // it.
  co_return apiFuncResult{std::move(kept->memory), answer.status, std::nullopt,
                          std::move(kept->file)};
}

// The caller gets status 500 and an empty body; the cause goes to the log and into the result's
// Error. `path` tells which request failed, which for metadata may be the one for the names.
apiFuncResult FilteredWorker::broken(std::string_view path, const Failure& failure) const {
  Failure logged{"unexpected answer of Prometheus to " + std::string(path) + ": " +
                 failure.message};
  logger_.Error("err", logged.message);
  return apiFuncResult{{}, 500, Error{500, std::move(logged)}};
}

void RegisterFilteredRoutes(const FilteredWorker& worker, const Features& features,
                            const authenticateFunc& authenticate, http::Router& router,
                            std::vector<http::Handler>& handlers) {
  for (const FilteredRoute& route : kRoutes) {
    // A route whose feature is off is not registered at all. Rules and alerts share one feature,
    // so they come and go together.
    if (!(features.*route.feature)) continue;
    // Read from the vector on each pass, so skipped routes leave no gap and handlers added earlier
    // keep their ids.
    const http::Router::HandlerId id = handlers.size();
    handlers.push_back(endpointHandler(
        authenticate, [&worker, work = route.work](http::Request& r, const std::string& p) {
          return (worker.*work)(r, p);
        }));
    router.Handle("GET", route.path, id);
  }
}

}  // namespace scopegate
