// Tests of the metrics page: a checker of the exposition format's rules (names, one TYPE per
// family before its samples, cumulative histogram buckets ending in +Inf equal to _count,
// escaped label values, no sample twice) is run over pages made from counted sources, and its
// values are read back; the checker itself is shown to refuse each broken rule.
#include "server/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/temp_dir.h"
#include "cache/cache.h"
#include "server/options.h"

namespace kv {
namespace {

// Checks the metrics page by parsing it back. Check reads the text line by line into a Page of
// Sample records, stopping at the first broken rule, and then verifies each histogram as a whole.
// MustCheck wraps it for pages that have to be valid. The checker is first tried on broken input,
// then used on ExpositionWriter's output and on pages rendered from a real cache and counters,
// whose values the tests look up by name and labels.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// A page read by the checker: every sample, by its line's name and labels.
struct Page {
  // Kept in page order, which the histogram check relies on to see the buckets as they were
  // written.
  std::vector<Sample> samples;
  std::map<std::string, std::string> types;  // family -> type

  // The value of the sample `name` with exactly `labels`; none if there is no such sample.
  std::optional<double> Value(const std::string& name,
                              const std::map<std::string, std::string>& labels = {}) const {
    for (const Sample& sample : samples) {
      // The labels must match completely: a lookup with only some of a sample's labels finds
      // nothing. A missing sample gives none, which does not compare equal to 0.
      if (sample.name == name && sample.labels == labels) return sample.value;
    }
    return std::nullopt;
  }
  std::size_t Count(const std::string& name) const {
    std::size_t n = 0;
    for (const Sample& sample : samples) n += sample.name == name ? 1 : 0;
    return n;
  }
};

// Metric names may contain a colon and label names may not; digits are allowed after the first
// character only. So "a9" is a name and "9a" is not.
bool IsName(std::string_view name, bool label) {
  if (name.empty()) return false;
  auto first = [label](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (!label && c == ':');
  };
  if (!first(name[0])) return false;
  for (const char c : name.substr(1)) {
    if (!first(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Reads `text` by the exposition format's rules; the first rule broken, if any, in `error`.
std::optional<Page> Check(std::string_view text, std::string& error) {
  Page page;
  std::set<std::string> seen_samples;
  std::set<std::string> families_with_samples;
  // Set by a TYPE line; samples of another family are refused until the next one.
  std::string current;  // the family whose samples may follow
  std::istringstream lines{std::string(text)};
  std::string line;
  // Tested on the text itself, since getline returns a last line the same way with or without its
  // line feed. An empty text passes and gives an empty page.
  if (!text.empty() && text.back() != '\n') {
    error = "the page does not end with a line feed";
    return std::nullopt;
  }
  while (std::getline(lines, line)) {
    // Returns nullopt, which converts to the function's result, so a rule can be refused in one
    // statement. The line is captured by reference and is quoted in the message.
    auto fail = [&](const std::string& why) {
      error = why + ": " + line;
      return std::nullopt;
    };
    if (line.starts_with("# HELP ")) continue;
    if (line.starts_with("# TYPE ")) {
      // The prefix "# TYPE " is 7 characters long; the name and the type follow it.
      std::istringstream words(line.substr(7));
      std::string name, type;
      words >> name >> type;
      if (!IsName(name, false)) return fail("a bad family name");
      if (type != "counter" && type != "gauge" && type != "histogram") return fail("a bad type");
      if (page.types.contains(name)) return fail("a second TYPE");
      if (families_with_samples.contains(name)) return fail("a TYPE after its samples");
      page.types[name] = type;
      current = name;
      continue;
    }
    // Stricter than the format, which lets other comments pass: the page writes nothing but HELP
    // and TYPE.
    if (line.starts_with("#")) return fail("an unknown comment");
    Sample sample;
    // From here on i is the position of the next unread character of the line. An empty line
    // leaves the name empty and is refused below.
    std::size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    sample.name = line.substr(0, i);
    if (!IsName(sample.name, false)) return fail("a bad sample name");
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        // Each round starts at a label name. An unescaped quote shows up here: in a{k="v"x"} the
        // value ends after v, the next round starts at x, and no equals sign follows.
        const std::size_t equals = line.find('=', i);
        if (equals == std::string::npos || equals + 1 >= line.size() || line[equals + 1] != '"') {
          return fail("a label without a quoted value");
        }
        const std::string key = line.substr(i, equals - i);
        if (!IsName(key, true)) return fail("a bad label name");
        std::string value;
        // Starts behind the equals sign and the opening quote. The loop undoes the escapes and
        // stops at the first quote that is not escaped, so a\"b is read as a"b.
        std::size_t j = equals + 2;
        for (; j < line.size() && line[j] != '"'; ++j) {
          if (line[j] != '\\') {
            value += line[j];
            continue;
          }
          // Steps onto the character after the backslash; a line that ends there has nothing to
          // unescape.
          if (++j == line.size()) return fail("an escape at the end");
          if (line[j] == 'n') {
            value += '\n';
          } else if (line[j] == '\\' || line[j] == '"') {
            value += line[j];
          } else {
            return fail("an unknown escape");
          }
        }
        if (j == line.size()) return fail("an unterminated label value");
        if (sample.labels.contains(key)) return fail("a label given twice");
        sample.labels[key] = value;
        // Moves past the closing quote, and past a comma if one follows.
        i = j + 1;
        if (i < line.size() && line[i] == ',') ++i;
      }
      // The loop also ends when the line runs out, so a missing closing brace is caught here.
      if (i == line.size()) return fail("unterminated labels");
      ++i;
    }
    if (i >= line.size() || line[i] != ' ') return fail("no value");
    const std::string number = line.substr(i + 1);
    std::size_t used = 0;
    try {
      // stod stops at the first character it cannot use and stores how many it read; it throws if
      // there is no number at all.
      sample.value = number == "+Inf" ? HUGE_VAL : std::stod(number, &used);
    } catch (const std::exception&) {
      return fail("a value that is not a number");
    }
    // For "1 123" only one character is used, so a timestamp after the value is refused. "+Inf"
    // does not go through stod and leaves the count at 0, hence the exception for it.
    if (number != "+Inf" && used != number.size()) return fail("text after the value");

    // The family: the sample's own name, or a histogram's name before _bucket/_sum/_count.
    std::string family = sample.name;
    // A suffix is removed only while the name is not a known family. "h_bucket" becomes "h" when h
    // has a TYPE line, but a gauge declared as "x_count" keeps its full name.
    for (const std::string_view suffix : {"_bucket", "_sum", "_count"}) {
      if (page.types.contains(family)) break;
      if (family.ends_with(suffix)) family.resize(family.size() - suffix.size());
    }
    if (!page.types.contains(family)) return fail("a sample before its family's TYPE");
    // The samples of a family must stand together under its TYPE line: after TYPE a and TYPE b, a
    // sample of a is refused.
    if (family != current) return fail("a sample outside its family's group");
    if (page.types[family] == "counter" && !family.ends_with("_total")) {
      return fail("a counter whose name does not end in _total");
    }
    // An unshortened name means the sample carries the bare family name, which a histogram never
    // does.
    if (page.types[family] == "histogram" && family == sample.name) {
      return fail("a histogram sample without _bucket, _sum or _count");
    }
    // The map iterates in key order, so the same labels written in another order count as the same
    // sample. For a_total{k="v"} the text is "a_total,k=v".
    std::string identity = sample.name;
    for (const auto& [key, value] : sample.labels) identity += "," + key + "=" + value;
    if (!seen_samples.insert(identity).second) return fail("a sample given twice");
    families_with_samples.insert(family);
    // The sample is moved last, after the checks that still read its name and labels.
    page.samples.push_back(std::move(sample));
  }

  // Histograms: per series (labels other than le), buckets in ascending le, cumulative, the
  // last +Inf, equal to _count.
  for (const auto& [family, type] : page.types) {
    if (type != "histogram") continue;
    // Keyed by the labels without le, so each request type, for example, is checked as a histogram
    // of its own. Each pair holds a bound and its cumulative count.
    std::map<std::map<std::string, std::string>, std::vector<std::pair<double, double>>> series;
    for (const Sample& sample : page.samples) {
      if (sample.name != family + "_bucket") continue;
      std::map<std::string, std::string> labels = sample.labels;
      if (!labels.contains("le")) {
        error = family + ": a bucket without le";
        return std::nullopt;
      }
      // Copied before the erase below, which destroys the entry.
      const std::string le = labels["le"];
      labels.erase("le");
      series[labels].emplace_back(le == "+Inf" ? HUGE_VAL : std::stod(le), sample.value);
    }
    for (const auto& [labels, buckets] : series) {
      for (std::size_t k = 1; k < buckets.size(); ++k) {
        // Bounds must rise strictly, while counts may stay equal, since an empty bucket adds
        // nothing to the total.
        if (buckets[k].first <= buckets[k - 1].first || buckets[k].second < buckets[k - 1].second) {
          error = family + ": buckets not ascending and cumulative";
          return std::nullopt;
        }
      }
      if (buckets.empty() || buckets.back().first != HUGE_VAL) {
        error = family + ": no +Inf bucket";
        return std::nullopt;
      }
      const std::optional<double> count = page.Value(family + "_count", labels);
      // Counts are whole numbers, which a double holds exactly up to 2^53, so comparing for
      // equality is sound here.
      if (!count || *count != buckets.back().second || !page.Value(family + "_sum", labels)) {
        error = family + ": +Inf differs from _count, or _count or _sum is missing";
        return std::nullopt;
      }
    }
  }
  return page;
}

// A failed expectation does not end the test, so an empty page is returned: later lookups then
// find none and fail as well, instead of reading a missing value. The whole page is printed to
// show where the rule broke.
Page MustCheck(std::string_view text) {
  std::string error;
  std::optional<Page> page = Check(text, error);
  EXPECT_TRUE(page.has_value()) << error << "\nin the page:\n" << text;
  return page.value_or(Page{});
}

TEST(MetricsCheckerTest, RefusesEachBrokenRule) {
  const std::string_view good =
      "# HELP a_total A.\n# TYPE a_total counter\na_total{k=\"v\"} 1\n";
  std::string error;
  // The valid page comes first, so that the refusals below cannot come from a checker that refuses
  // everything.
  ASSERT_TRUE(Check(good, error)) << error;
  const std::string_view histogram_head = "# TYPE h histogram\n";
  const std::string_view broken[] = {
      "a_total 1\n",                                                   // no TYPE
      "# TYPE a_total counter\n# TYPE a_total counter\na_total 1\n",   // TYPE twice
      "# TYPE a_total counter\na_total 1\na_total 2\n",                // a sample twice
      "# TYPE 9a gauge\n9a 1\n",                                       // a bad name
      "# TYPE a gauge\na{k=\"v\"x\"} 1\n",                             // unescaped quote
      "# TYPE a gauge\na{k=\"\\q\"} 1\n",                              // unknown escape
      "# TYPE a counter\na 1\n",                                       // counter without _total
      "# TYPE a gauge\na one\n",                                       // not a number
      "# TYPE a gauge\n# TYPE b gauge\na 1\n",                         // out of its group
  };
  for (const std::string_view page : broken) {
    SCOPED_TRACE(std::string(page));
    // Only the refusal is tested, not its message, so a page has to break just the rule it stands
    // for.
    EXPECT_FALSE(Check(page, error));
  }
  const std::string histograms[] = {
      // Not cumulative.
      std::string(histogram_head) +
          "h_bucket{le=\"1\"} 2\nh_bucket{le=\"2\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 2\n",
      // No +Inf.
      std::string(histogram_head) + "h_bucket{le=\"1\"} 2\nh_sum 1\nh_count 2\n",
      // +Inf other than _count.
      std::string(histogram_head) + "h_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 3\n",
  };
  for (const std::string& page : histograms) {
    SCOPED_TRACE(page);
    EXPECT_FALSE(Check(page, error));
  }
}

TEST(ExpositionWriterTest, EscapesLabelValuesAndHelp) {
  ExpositionWriter out;
  out.Family("kv_x", "gauge", "back\\slash and\nline feed");
  // Holds the three characters that need escaping in a label value. The writer turns it into
  // a\"b\\c\nd, and the checker has to read back the original.
  const std::string hostile = "a\"b\\c\nd";
  out.Sample("kv_x", {{"v", hostile}}, std::uint64_t{7});
  out.Sample("kv_x", {{"v", "plain"}}, 2.5);
  EXPECT_NE(out.text().find("# HELP kv_x back\\\\slash and\\nline feed\n"), std::string::npos);
  // The help text was compared as raw text because the checker skips HELP lines; label values are
  // compared after parsing.
  const Page page = MustCheck(out.text());
  EXPECT_EQ(page.Value("kv_x", {{"v", hostile}}), 7);
  EXPECT_EQ(page.Value("kv_x", {{"v", "plain"}}), 2.5);
}

// A cache over a fresh data directory, and the counters a loop would keep.
class MetricsPageTest : public ::testing::Test {
 protected:
  // Makes a fresh Metrics on each call, but keeps the cache while the number of sets is the same,
  // so what a test stored between two calls appears on the second page. Asking for another number
  // of sets replaces the cache over the same directory.
  Page Render(Health health = Health::kServing, int sets = 4) {
    if (!cache_ || cache_->sets() != sets) cache_ = Cache::cacheInit(sets, 2, dir_.root().string());
    // With no listening socket the backlog family still appears, with 0.
    Metrics metrics({.server = &counters_, .cache = cache_.get(), .listener = -1,
                     .max_connections = 199},
                    VersionNumber(kVersion));
    metrics.SetHealth(health);
    return MustCheck(metrics.Render());
  }

  // Declared before the cache and therefore destroyed after it, so the directory outlives the
  // cache that uses it.
  testing_support::TempDir dir_{"kv_metrics_test"};
  ServerCounters counters_;
  std::unique_ptr<Cache> cache_;
};

TEST_F(MetricsPageTest, EveryFamilyIsThereBeforeAnythingIsCounted) {
  const Page page = Render(Health::kStarting);
  EXPECT_EQ(page.Value("kv_build_info", {{"version", "1.0"}}), 1);
  EXPECT_EQ(page.Value("kv_health", {{"state", "starting"}}), 1);
  EXPECT_EQ(page.Value("kv_health", {{"state", "serving"}}), 0);
  // Every pair of type and status has its sample, although nothing was counted.
  EXPECT_EQ(page.Count("kv_requests_total"), kRequestTypes * kAnswerStatuses);
  EXPECT_EQ(page.Value("kv_request_duration_seconds_count", {{"type", "get"}}), 0);
  EXPECT_EQ(page.Value("kv_connections_limit"), 199);
  // These two describe the running test process itself, so only a value above 0 can be expected; 0
  // would also be the sign that /proc could not be read.
  EXPECT_GT(page.Value("kv_open_descriptors").value_or(0), 0);
  EXPECT_GT(page.Value("kv_resident_memory_bytes").value_or(0), 0);
  for (const std::string family :
       {"kv_uptime_seconds", "kv_connections_open", "kv_connections_waiting",
        "kv_received_bytes_total", "kv_sent_bytes_total", "kv_cache_hits_total",
        "kv_cache_misses_total", "kv_cache_evictions_total", "kv_record_keys",
        "kv_record_file_bytes", "kv_kept_value_bytes", "kv_journal_bytes",
        "kv_checkpoint_pending_bytes", "kv_checkpoint_pending_writes",
        "kv_checkpoint_oldest_lag_seconds", "kv_checkpoints_total"}) {
    SCOPED_TRACE(family);
    // Type and sample are tested separately, because a family could have a header and no sample.
    EXPECT_TRUE(page.types.contains(family));
    EXPECT_TRUE(page.Value(family).has_value());
  }
}

TEST_F(MetricsPageTest, ShowsWhatWasCounted) {
  counters_.CountAnswer(RequestType::kGet, AnswerStatus::kOk);
  counters_.CountAnswer(RequestType::kGet, AnswerStatus::kOk);
  counters_.CountAnswer(RequestType::kPut, AnswerStatus::kWriteError);
  counters_.CountAnswer(RequestType::kGet, AnswerStatus::kReadError);
  counters_.Time(RequestType::kGet, std::chrono::microseconds(5));
  counters_.Time(RequestType::kGet, std::chrono::microseconds(100));
  counters_.Time(RequestType::kGet, std::chrono::seconds(3));
  // Three accepted less one closed gives the 2 open connections expected below.
  counters_.accepted.Add(3);
  counters_.closed.Add(1);
  counters_.bytes_received.Add(1234);
  Render();  // makes the cache
  ASSERT_EQ(cache_->putData("ab", "1"), WriteResult::kOk);
  ASSERT_EQ(cache_->putData("cd", "22"), WriteResult::kOk);
  ASSERT_EQ(cache_->getData("ab").status, GetResult::Status::kFound);
  ASSERT_EQ(cache_->getData("zz").status, GetResult::Status::kNotFound);

  // Asks for the same number of sets as the call above, so it shows the cache that holds the two
  // pairs.
  const Page page = Render();
  EXPECT_EQ(page.Value("kv_requests_total", {{"type", "get"}, {"status", "ok"}}), 2);
  EXPECT_EQ(page.Value("kv_requests_total", {{"type", "put"}, {"status", "write_error"}}), 1);
  // Shows that the failed put was counted under its own status and not also as a success.
  EXPECT_EQ(page.Value("kv_requests_total", {{"type", "put"}, {"status", "ok"}}), 0);
  EXPECT_EQ(page.Value("kv_storage_errors_total", {{"kind", "write"}}), 1);
  EXPECT_EQ(page.Value("kv_storage_errors_total", {{"kind", "read"}}), 1);
  // 5 us in the first bucket (le 8 us), 100 us in le 128 us, 3 s beyond every bound.
  const std::map<std::string, std::string> get = {{"type", "get"}};
  // The bound is looked up as text, so these strings must be just what the writer prints, its
  // shortest form: "8e-06", not "0.000008".
  auto bucket = [&](const std::string& le) {
    return page.Value("kv_request_duration_seconds_bucket", {{"type", "get"}, {"le", le}});
  };
  EXPECT_EQ(bucket("8e-06"), 1);
  EXPECT_EQ(bucket("6.4e-05"), 1);
  EXPECT_EQ(bucket("0.000128"), 2);
  // The largest bound tried is still below 3 s, so the third timing appears in +Inf alone.
  EXPECT_EQ(bucket("1.048576"), 2);
  EXPECT_EQ(bucket("+Inf"), 3);
  EXPECT_EQ(page.Value("kv_request_duration_seconds_count", get), 3);
  // 0.000005 + 0.0001 + 3 seconds; compared with a tolerance because the page value is read back
  // as a floating-point number.
  EXPECT_NEAR(page.Value("kv_request_duration_seconds_sum", get).value_or(0), 3.000105, 1e-9);
  EXPECT_EQ(page.Value("kv_connections_open"), 2);
  EXPECT_EQ(page.Value("kv_connections_accepted_total"), 3);
  EXPECT_EQ(page.Value("kv_received_bytes_total"), 1234);
  // "ab" was put and then found in its entry; "zz" was looked for in its record file.
  EXPECT_EQ(page.Value("kv_cache_hits_total"), 1);
  EXPECT_EQ(page.Value("kv_cache_misses_total"), 1);
  // Keys of 2 bytes live in set 2 of 4: "ab,1\n" and "cd,22\n".
  EXPECT_EQ(page.Value("kv_set_record_keys", {{"set", "2"}}), 2);
  // 5 bytes for "ab,1" and 6 for "cd,22", each with its line feed.
  EXPECT_EQ(page.Value("kv_set_record_file_bytes", {{"set", "2"}}), 11);
  EXPECT_EQ(page.Value("kv_record_keys"), 2);
  EXPECT_EQ(page.Value("kv_record_file_bytes"), 11);
  // Any count passes, 0 included; only a missing sample, replaced by -1, fails.
  EXPECT_GT(page.Value("kv_flushes_total", {{"kind", "file"}}).value_or(-1), -1);
}

TEST_F(MetricsPageTest, EvictionsCountPairsPlacedOverAnotherKey) {
  // Called for its side effect: it creates the cache the puts below need.
  Render(Health::kServing, 1);  // one set of 2 entries
  for (const std::string_view key : {"a", "b", "c", "d"}) {
    ASSERT_EQ(cache_->putData(key, "v"), WriteResult::kOk);
  }
  const Page page = Render(Health::kServing, 1);
  // "a" and "b" fill the two empty entries, and "c" and "d" each displace another key, which makes
  // 2. The record file loses nothing by that and holds all 4 keys.
  EXPECT_EQ(page.Value("kv_cache_evictions_total"), 2);
  EXPECT_EQ(page.Value("kv_record_keys"), 4);
}

TEST_F(MetricsPageTest, ShowsAtMost64SetsWhateverTheGeometry) {
  const Page page = Render(Health::kReplaying, 1000);
  EXPECT_EQ(page.Count("kv_set_record_keys"), std::size_t{Metrics::kMaxSetsShown});
  EXPECT_EQ(page.Count("kv_set_record_file_bytes"), std::size_t{Metrics::kMaxSetsShown});
  // Sets are numbered from 0, so the 64 shown end at 63.
  EXPECT_TRUE(page.Value("kv_set_record_keys", {{"set", "63"}}));
  EXPECT_FALSE(page.Value("kv_set_record_keys", {{"set", "64"}}));
  // Nothing was put, so the total is 0 for all 1000 sets.
  EXPECT_EQ(page.Value("kv_record_keys"), 0);
  EXPECT_EQ(page.Value("kv_health", {{"state", "replaying"}}), 1);
}

}  // namespace
}  // namespace kv
