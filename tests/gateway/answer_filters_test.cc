// The answer filters on JSON fixtures written as Prometheus writes its answers: what each
// project keeps of rules, alerts and metadata, that the kept text is Prometheus's own, and
// that an answer of another shape is refused rather than passed on.
#include "src/gateway/answer_filters.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/gateway/json_filter.h"

namespace scopegate {
namespace {

using json_filter::Source;

// Returns the body of a successful result and fails the test if there is an error or the body went
// to a file; the small answers here must stay in memory. After an error it returns an empty
// string, so the caller can still compare and report its own case.
std::string Text(const Result<http::SpillingBody>& r) {
  EXPECT_TRUE(r.ok()) << r.error();
  if (!r.ok()) return "";
  EXPECT_FALSE(r->file);
  return r->memory;
}

// Alerts as Prometheus 2.42 writes them. The labels carry the values a project must not take
// for its own: p10 and "p1 " extend p1, and an annotation names p1 on p2's alert.
std::string Alert(const std::string& labels, const std::string& annotations = "{}") {
  // Both arguments are finished JSON placed in the text as they stand, which lets a case pass
  // repeated keys or broken strings. The member order and the lack of spaces match what the
  // filters write, so a kept alert can be compared byte for byte.
  return R"({"labels":)" + labels + R"(,"annotations":)" + annotations +
         R"(,"state":"firing","activeAt":"2023-11-14T22:13:20.123456789Z","value":"1e+00"})";
}
const std::string kP1 = Alert(R"({"alertname":"A","project_id":"p1"})");
const std::string kP2 = Alert(R"({"alertname":"A","project_id":"p2"})",
                              R"({"project_id":"p1","summary":"p1 is fine"})");
const std::string kP10 = Alert(R"({"alertname":"A","project_id":"p10"})");
const std::string kP1Blank = Alert(R"({"alertname":"A","project_id":"p1 "})");
// Without a project_id label an alert belongs to nobody, so it is dropped for whichever project
// asks.
const std::string kNoProject = Alert(R"({"alertname":"B","severity":"page"})");
// Text that Go escapes, multi-byte text and Prometheus's number forms.
const std::string kP1Awkward = Alert(
    R"({"alertname":"Q\"uoted\\back\nline",)"
    R"("path":"/größe/✓/日本 \u003ctag\u003e \u0026 \u2028","project_id":"p1"})",
    R"({"description":"\t\r\u0001 ü","summary":"value {{ $value }}"})");

// Builds both the input and the expected output, so a case just names the alerts that go in and
// those that remain, in their order.
std::string AlertsAnswer(const std::vector<std::string>& alerts) {
  std::string body = R"({"status":"success","data":{"alerts":[)";
  for (std::size_t i = 0; i < alerts.size(); ++i) body += (i ? "," : "") + alerts[i];
  return body + "]}}";
}

TEST(AnswerFiltersTest, Alerts) {
  // A label has to equal the project as a whole. For p1 the mixed case drops "p10", "p1 " with its
  // blank, and the p2 alert whose annotation names p1. A list that is null stays null and does not
  // become an empty array.
  struct Case {
    const char* name;
    std::string answer;
    std::string project;
    std::string want;
  } cases[] = {
      {"mixed", AlertsAnswer({kP2, kP1, kP10, kNoProject, kP1Blank, kP1Awkward}), "p1",
       AlertsAnswer({kP1, kP1Awkward})},
      {"another project", AlertsAnswer({kP2, kP1, kP10, kP1Blank}), "p2", AlertsAnswer({kP2})},
      {"id that extends another", AlertsAnswer({kP1, kP10}), "p10", AlertsAnswer({kP10})},
      {"none of the project", AlertsAnswer({kP2, kNoProject}), "p1", AlertsAnswer({})},
      {"empty", AlertsAnswer({}), "p1", AlertsAnswer({})},
      {"null list", R"({"status":"success","data":{"alerts":null}})", "p1",
       R"({"status":"success","data":{"alerts":null}})"},
      // Decisions read the decoded text, so an escaped key or value counts as written out;
      // what is kept is written as Prometheus writes it.
      {"escaped key and value",
       AlertsAnswer({R"({"labels":{"project\u005fid":"p\u0031"},"value":"1"})",
                     R"({"labels":{"project_id":"p\u0032"},"value":"2"})"}),
       "p1", AlertsAnswer({R"({"labels":{"project_id":"p1"},"value":"1"})"})},
      // Whitespace goes; members beyond those named in "data" and at the top are left out.
      {"whitespace and unknown members",
       " {\"status\" : \"success\",\"warnings\":[\"w\"], \"data\":{\"extra\":[1],\"alerts\":[ " +
           kP1 + " , " + kP2 + " ]} }\n",
       "p1", AlertsAnswer({kP1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(FilterAlerts(Source{c.answer}, c.project)), c.want);
  }
}

// A group of rules as Prometheus 2.42 writes it.
std::string Group(const std::string& name, const std::vector<std::string>& rules) {
  // The members after "rules" check that the rest of a group is copied once its list has been
  // filtered, with numbers such as 0.000312545 unchanged.
  std::string body = R"({"name":")" + name + R"(","file":"/etc/prometheus/rules.yml","rules":[)";
  for (std::size_t i = 0; i < rules.size(); ++i) body += (i ? "," : "") + rules[i];
  return body + R"(],"interval":15,"limit":0,"evaluationTime":0.000312545,)"
                R"("lastEvaluation":"2023-11-14T22:13:20.1Z"})";
}
std::string Alerting(const std::string& name, const std::string& labels,
                     const std::vector<std::string>& alerts) {
  // Whatever labels are passed, the query names p2 and the annotations name p1. Neither may decide
  // whose rule it is; the labels and the alerts inside do.
  std::string body = R"({"state":"firing","name":")" + name +
                     R"(","query":"up{project_id=\"p2\"} \u003e 0","duration":300,)"
                     R"("keepFiringFor":0,"labels":)" +
                     labels + R"(,"annotations":{"project_id":"p1"},"alerts":[)";
  for (std::size_t i = 0; i < alerts.size(); ++i) body += (i ? "," : "") + alerts[i];
  return body + R"(],"health":"ok","evaluationTime":4.4332e-05,)"
                R"("lastEvaluation":"2023-11-14T22:13:20.2Z","type":"alerting"})";
}
std::string Recording(const std::string& name, const std::string& labels) {
  // The raw string needs the delimiter j because its text contains )" after sum(x, which would end
  // a plain raw string early.
  return R"({"name":")" + name + R"j(","query":"sum(x)",)j" +
         (labels.empty() ? "" : R"("labels":)" + labels + ",") +
         R"("health":"ok","evaluationTime":0.000044332,)"
         R"("lastEvaluation":"2023-11-14T22:13:20.3Z","type":"recording"})";
}
std::string RulesAnswer(const std::vector<std::string>& groups) {
  std::string body = R"({"status":"success","data":{"groups":[)";
  for (std::size_t i = 0; i < groups.size(); ++i) body += (i ? "," : "") + groups[i];
  return body + "]}}";
}

// A rule stays if its own label names the project or if one of its alerts does, and its alerts are
// cut down to the project's. A group left without rules goes, including one that was empty from
// the start.
TEST(AnswerFiltersTest, Rules) {
  const std::string p1 = R"({"project_id":"p1","severity":"page"})";
  const std::string p2 = R"({"project_id":"p2"})";
  const std::string answer = RulesAnswer({
      Group("mixed",
            {
                Alerting("LabelledWithOthersAlerts", p1, {kP1, kP2}),
                Alerting("UnlabelledWithMine", "{}", {kP2, kP1Awkward, kP10}),
                Alerting("UnlabelledNotMine", "{}", {kP2, kNoProject}),
                Alerting("LabelledQuiet", p1, {}),
                Recording("p1:x:sum", p1),
                Recording("nobody:x:sum", ""),
                Recording("p10:x:sum", R"({"project_id":"p10"})"),
                Alerting("OthersAnnotatedMine", p2, {kP2}),
            }),
      Group("others", {Alerting("P2", p2, {kP2}), Recording("p2:x:sum", p2)}),
      Group("empty", {}),
      Group("unlabelled", {Recording("all:x:sum", ""), Alerting("Idle", "{}", {})}),
      Group("last", {Recording("p1:y:sum", p1)}),
  });
  // LabelledQuiet stays with no alerts because its label is p1's. UnlabelledWithMine stays for
  // kP1Awkward alone and loses the alerts of p2 and p10. Unlabelled rules without an alert of p1,
  // such as nobody:x:sum and Idle, go, and the groups "others", "empty" and "unlabelled" go with
  // them.
  const std::string want_p1 = RulesAnswer({
      Group("mixed",
            {
                Alerting("LabelledWithOthersAlerts", p1, {kP1}),
                Alerting("UnlabelledWithMine", "{}", {kP1Awkward}),
                Alerting("LabelledQuiet", p1, {}),
                Recording("p1:x:sum", p1),
            }),
      Group("last", {Recording("p1:y:sum", p1)}),
  });
  // LabelledWithOthersAlerts carries p1's label but also an alert of p2, so p2 sees the rule with
  // that one alert. Recording rules have no alerts, so just their label can keep them.
  const std::string want_p2 = RulesAnswer({
      Group("mixed",
            {
                Alerting("LabelledWithOthersAlerts", p1, {kP2}),
                Alerting("UnlabelledWithMine", "{}", {kP2}),
                Alerting("UnlabelledNotMine", "{}", {kP2}),
                Alerting("OthersAnnotatedMine", p2, {kP2}),
            }),
      Group("others", {Alerting("P2", p2, {kP2}), Recording("p2:x:sum", p2)}),
  });
  EXPECT_EQ(Text(FilterRules(Source{answer}, "p1")), want_p1);
  EXPECT_EQ(Text(FilterRules(Source{answer}, "p2")), want_p2);
  // With no group left, the answer is still a complete document with an empty list.
  EXPECT_EQ(Text(FilterRules(Source{answer}, "p3")), RulesAnswer({}));
  // An answer with nothing but the project's is written back byte for byte.
  EXPECT_EQ(Text(FilterRules(Source{want_p1}, "p1")), want_p1);
}

// The type, help and unit of metric families; the project has series of some of them.
TEST(AnswerFiltersTest, Metadata) {
  const std::string answer =
      R"({"status":"success","data":{)"
      R"("build":[{"type":"info","help":"Build of the app.","unit":""}],)"
      R"("go_gc":[{"type":"summary","help":"GC \u003c pauses.","unit":""}],)"
      R"("http_requests_total":[{"type":"counter","help":"Requests.","unit":""},)"
      R"({"type":"counter","help":"Requests served.","unit":""}],)"
      R"("jobs":[{"type":"counter","help":"Jobs done.","unit":""}],)"
      R"("lat_seconds":[{"type":"histogram","help":"Latency.","unit":"seconds"}],)"
      R"("p2_secret":[{"type":"gauge","help":"Not p1's.","unit":""}],)"
      R"("rpc":[{"type":"summary","help":"RPCs.","unit":""}],)"
      R"("up":[{"type":"gauge","help":"Up.","unit":""}]}})";
  // These are series names, while the answer is keyed by family, so suffixes have to be matched:
  // build_info belongs to build, jobs_total to jobs, lat_seconds_bucket to lat_seconds and
  // rpc_count to rpc. go_gc_seconds does not bring in go_gc, although it begins with the same
  // text.
  const MetricNames p1 = {"build_info", "go_gc_seconds", "http_requests_total", "jobs_total",
                          "lat_seconds_bucket", "lat_seconds_count", "rpc_count", "up"};
  // The project's first three families in the order of the answer, split from the rest so that the
  // case with limit 3 can expect exactly these.
  const std::string kept =
      R"("build":[{"type":"info","help":"Build of the app.","unit":""}],)"
      R"("http_requests_total":[{"type":"counter","help":"Requests.","unit":""},)"
      R"({"type":"counter","help":"Requests served.","unit":""}],)"
      R"("jobs":[{"type":"counter","help":"Jobs done.","unit":""}])";
  const std::string rest =
      R"("lat_seconds":[{"type":"histogram","help":"Latency.","unit":"seconds"}],)"
      R"("rpc":[{"type":"summary","help":"RPCs.","unit":""}],)"
      R"("up":[{"type":"gauge","help":"Up.","unit":""}])";
  auto data = [](const std::string& members) {
    return R"({"status":"success","data":{)" + members + "}}";
  };
  struct Case {
    // Counts families that remain after filtering, not entries: 3 gives build, http_requests_total
    // with its two entries, and jobs, and the dropped go_gc uses up nothing. A negative limit
    // means no limit, 0 gives an empty object, and a limit above the six families changes nothing.
    std::int64_t limit;
    std::string want;
  } cases[] = {
      {-1, data(kept + "," + rest)},
      {-7, data(kept + "," + rest)},
      {0, data("")},
      {3, data(kept)},
      {6, data(kept + "," + rest)},
      {100, data(kept + "," + rest)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(Text(FilterMetadata(Source{answer}, p1, c.limit)), c.want);
  }
  // A project without series gets no families, yet still a well-formed answer.
  EXPECT_EQ(Text(FilterMetadata(Source{answer}, {}, -1)), data(""));
  EXPECT_EQ(Text(FilterMetadata(Source{data("")}, p1, -1)), data(""));
}

TEST(AnswerFiltersTest, MetricNamesAndErrorDocuments) {
  auto names = ReadMetricNames(Source{R"({"status":"success","data":["up","a\u003cb","up"]})"});
  ASSERT_TRUE(names.ok()) << names.error();
  EXPECT_EQ(*names, (MetricNames{"up", "a<b"}));
  // A null list reads as no names, while an object in its place, as below, is a failure.
  names = ReadMetricNames(Source{R"({"status":"success","data":null})"});
  ASSERT_TRUE(names.ok()) << names.error();
  EXPECT_TRUE(names->empty());
  EXPECT_FALSE(ReadMetricNames(Source{R"({"status":"success","data":["up",1]})"}).ok());
  EXPECT_FALSE(ReadMetricNames(Source{R"({"status":"success","data":{}})"}).ok());

  // Keeps the status, error type and message and drops "data", even though the error document
  // carries one. The escaped quotes in the message come out as they went in.
  EXPECT_EQ(Text(FilterError(Source{R"({"status":"error","data":{"groups":[]},)"
                                    R"("errorType":"bad_data","error":"unknown \"type\""})"})),
            R"({"status":"error","errorType":"bad_data","error":"unknown \"type\""})");
  // A document with status "success" is refused here, just as FilterAlerts refuses one with status
  // "error".
  EXPECT_FALSE(FilterError(Source{R"({"status":"success","data":{}})"}).ok());
  EXPECT_FALSE(FilterError(Source{"Service Unavailable"}).ok());
}

// Whatever is not the expected document is refused, whole.
TEST(AnswerFiltersTest, RefusedAnswers) {
  const std::string alert = kP1;
  // The expected reason ties a case to the check it is meant for; an answer refused on other
  // grounds fails the test.
  struct Case {
    const char* name;
    std::string answer;
    std::string reason;  // a part of the failure's text
  } cases[] = {
      {"empty", "", "incomplete"},
      {"not JSON", "Service Unavailable", "syntax"},
      {"cut short", AlertsAnswer({alert}).substr(0, 60), "incomplete"},
      {"two values", AlertsAnswer({alert}) + " {}", "text after the JSON value"},
      {"top array", "[" + AlertsAnswer({alert}) + "]", "expected an object"},
      {"top null", "null", "expected an object"},
      {"error status", R"({"status":"error","data":{"alerts":[]}})", R"(status "error")"},
      {"status not text", R"({"status":1,"data":{"alerts":[]}})", "expected a string"},
      {"no status", R"({"data":{"alerts":[]}})", R"(no "status")"},
      {"no data", R"({"status":"success"})", R"(no "data")"},
      {"no alerts", R"({"status":"success","data":{}})", R"(no "alerts")"},
      {"data a list", R"({"status":"success","data":[]})", "expected an object"},
      {"alerts an object", R"({"status":"success","data":{"alerts":{}}})", "expected an array"},
      {"labels a list", AlertsAnswer({R"({"labels":["project_id","p1"]})"}), "expected an object"},
      {"label a number", AlertsAnswer({R"({"labels":{"project_id":1}})"}), "expected a string"},
      {"label null", AlertsAnswer({R"({"labels":{"project_id":null}})"}), "expected a string"},
      // A client reads the last of repeated keys: they would let another project's alert pass
      // as the project's.
      {"label twice", AlertsAnswer({R"({"labels":{"project_id":"p1","project_id":"p2"}})"}),
       R"("project_id" given twice)"},
      {"labels twice",
       AlertsAnswer({R"({"labels":{"project_id":"p1"},"labels":{"project_id":"p2"}})"}),
       R"("labels" given twice)"},
      {"alerts twice", R"({"status":"success","data":{"alerts":[],"alerts":[]}})",
       R"("alerts" given twice)"},
      {"bytes not UTF-8", AlertsAnswer({Alert("{\"project_id\":\"p1\",\"x\":\"\xff\"}")}),
       "syntax error"},
      {"lone surrogate", AlertsAnswer({Alert(R"({"project_id":"p1","x":"\ud800"})")}),
       "syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto filtered = FilterAlerts(Source{c.answer}, "p1");
    // The message after << is evaluated when the assertion fails, that is, when there is a value,
    // so reading memory through the result is valid there.
    ASSERT_FALSE(filtered.ok()) << filtered->memory;
    EXPECT_NE(filtered.error().find(c.reason), std::string::npos) << filtered.error();
  }
  // The rules and metadata answers have shapes of their own.
  EXPECT_FALSE(FilterRules(Source{AlertsAnswer({alert})}, "p1").ok());
  // The shape is checked at each level down: here "rules" is an object, then a rule is a string,
  // then an alert inside a rule is a list.
  EXPECT_FALSE(FilterRules(Source{RulesAnswer({R"({"rules":{}})"})}, "p1").ok());
  EXPECT_FALSE(FilterRules(Source{RulesAnswer({Group("g", {R"("rule")"})})}, "p1").ok());
  EXPECT_FALSE(
      FilterRules(Source{RulesAnswer({Group("g", {Alerting("A", "{}", {"[]"})})})}, "p1").ok());
  EXPECT_FALSE(FilterMetadata(Source{R"({"status":"success","data":[]})"}, {"up"}, -1).ok());
  // The family is one the project has, so it would be kept, but its value must be a list of
  // entries and not a string.
  EXPECT_FALSE(
      FilterMetadata(Source{R"({"status":"success","data":{"up":"gauge"}})"}, {"up"}, -1).ok());
}

// Go's escapes: what Prometheus writes reads back the same, byte for byte.
TEST(AnswerFiltersTest, StringsAndNumbersAsPrometheusWritesThem) {
  struct Case {
    std::string decoded, written;
  } strings[] = {
      {"plain ü ✓ 日本", R"("plain ü ✓ 日本")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t\b\f\x01\x1f\x7f", "\"\\n\\r\\t\\u0008\\u000c\\u0001\\u001f\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xaa", "\"\\u2028|\\u2029|\xe2\x80\xaa\""},
      {"", R"("")"},
  };
  for (const Case& c : strings) {
    std::string out;
    json_filter::AppendString(out, c.decoded);
    EXPECT_EQ(out, c.written);
  }
  // Numbers keep their digits, whatever their magnitude or form.
  const std::string numbers =
      R"([0,-0,1.0,1.50,4.4332e-05,0.000044332,1E+2,-9223372036854775808,)"
      R"(18446744073709551615,123456789012345678901234567890,3.141592653589793238462643383279])";
  // The single alert is p1's, so nothing is filtered out and the answer must equal its own input,
  // including the literals false, true and null.
  const std::string answer = AlertsAnswer(
      {R"({"labels":{"project_id":"p1"},"n":)" + numbers + R"(,"f":false,"t":true,"z":null})"});
  EXPECT_EQ(Text(FilterAlerts(Source{answer}, "p1")), answer);
}

// A body in a file, longer than the output kept in memory: read in pieces (strings and
// numbers cross their edges), written to a file of its own.
TEST(AnswerFiltersTest, LargeAnswersFromAndToFiles) {
  std::vector<std::string> all, mine;
  std::size_t bytes = 0;
  // Two alerts in three are p1's. With more than three times the in-memory limit going in, about
  // twice the limit comes out, which is still enough to spill.
  for (int i = 0; bytes < 3 * kFilteredSpillBytes; ++i) {
    const std::string project = i % 3 == 0 ? "p2" : "p1";
    // The run of x grows from 0 to 96 characters and starts over, so the alerts differ in length
    // and the piece edges fall at varying places within them.
    std::string alert = Alert(R"({"alertname":"A)" + std::to_string(i) +
                                  R"(","path":"/größe/\"\u003c)" + std::string(i % 97, 'x') +
                                  R"(","project_id":")" + project + R"("})",
                              R"({"value":)" + std::to_string(i) + ".25e-3}");
    bytes += alert.size();
    // Copied before the alert is moved into all; the other order would add an emptied string.
    if (project == "p1") mine.push_back(alert);
    all.push_back(std::move(alert));
  }
  const std::string answer = AlertsAnswer(all), want = AlertsAnswer(mine);
  auto file = http::BodyFile::Create();
  ASSERT_TRUE(file.ok()) << file.error();
  ASSERT_TRUE(file->Append(answer).ok());

  // Here the Source has no text and points to the file instead. The pointer refers to the BodyFile
  // inside the result, which has to outlive the call.
  auto filtered = FilterAlerts(Source{{}, &*file}, "p1");
  ASSERT_TRUE(filtered.ok()) << filtered.error();
  ASSERT_TRUE(filtered->file);
  // Once the output has gone to a file, nothing of it remains in memory, so a reader must look at
  // the file first.
  EXPECT_TRUE(filtered->memory.empty());
  ASSERT_EQ(filtered->file.size(), want.size());
  std::string got(want.size(), '\0');
  auto read = filtered->file.ReadAt(0, got.data(), got.size());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, want.size());
  // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both long texts on a
  // failure.
  EXPECT_TRUE(got == want);

  // The same text in memory gives the same.
  auto in_memory = FilterAlerts(Source{answer}, "p1");
  ASSERT_TRUE(in_memory.ok());
  // Whether the output spills depends on its size, not on where the input came from.
  ASSERT_TRUE(in_memory->file);
  EXPECT_EQ(in_memory->file.size(), want.size());

  // A file whose end is cut off is refused.
  auto cut = http::BodyFile::Create();
  ASSERT_TRUE(cut.ok());
  // Cuts off just the closing "]}}", so the alerts themselves are whole. The filter must reach the
  // end of the document before it may report success, even after long output has been produced.
  ASSERT_TRUE(cut->Append(std::string_view(answer).substr(0, answer.size() - 3)).ok());
  EXPECT_FALSE(FilterAlerts(Source{{}, &*cut}, "p1").ok());
}

}  // namespace
}  // namespace scopegate
