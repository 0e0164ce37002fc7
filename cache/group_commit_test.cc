// Tests of writes made through the sets' queues: a write alone is made at once, writes that
// come during a batch are made together in the next one, and either way every write has the
// effect and outcome that putData or delData, called in the same order, would have had.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cache/cache.h"
#include "store/test_data_dir.h"

namespace kv {
namespace {

using testing_support::DataDir;
using testing_support::ReadFile;
using Kind = RecordWrite::Kind;

// Deferred batches, kept until the test runs them.
class HeldJobs {
 public:
  Deferral deferral() {
    return [this](std::function<void()> job) {
      jobs_.push_back(std::move(job));
      return true;
    };
  }
  std::size_t size() const { return jobs_.size(); }
  // Runs the held jobs, and those they defer in turn, oldest first.
  void RunAll() {
    while (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      job();
    }
  }

 private:
  std::deque<std::function<void()>> jobs_;
};

WriteResult Expected(Kind kind, Cache& cache, const std::string& key, const std::string& value) {
  if (kind == Kind::kPut) {
    return cache.putData(key, value) == WriteResult::kOk ? WriteResult::kOk
                                                         : WriteResult::kStorageError;
  }
  switch (cache.delData(key)) {
    case WriteResult::kOk:
      return WriteResult::kOk;
    case WriteResult::kNotFound:
      return WriteResult::kNotFound;
    case WriteResult::kStorageError:
      break;
  }
  return WriteResult::kStorageError;
}

void ExpectSameCaches(const Cache& a, const Cache& b, const std::string& what) {
  for (int set = 0; set < a.sets(); ++set) {
    EXPECT_EQ(a.lastVisited(set), b.lastVisited(set)) << what << ", set " << set;
    for (int p = 0; p < a.nway(); ++p) {
      const CacheEntry& x = a.entry(set, p);
      const CacheEntry& y = b.entry(set, p);
      EXPECT_EQ(std::tie(x.key, x.value, x.pinned, x.isReferenced, x.invalid),
                std::tie(y.key, y.value, y.pinned, y.isReferenced, y.invalid))
          << what << ", set " << set << ", position " << p;
    }
  }
}

TEST(GroupCommitTest, WriteToAnIdleSetIsMadeBeforeWriteReturns) {
  DataDir dir;
  std::unique_ptr<Cache> cache = Cache::cacheInit(1, 2, dir.data());
  HeldJobs held;
  cache->SetDeferral(held.deferral());
  cache->SetGatherWait(std::chrono::microseconds(0));  // the held jobs alone decide
  std::optional<WriteResult> put, del, missing;
  cache->Write(Kind::kPut, "k", "v", [&](WriteResult r) { put = r; });
  EXPECT_EQ(put, WriteResult::kOk);
  EXPECT_EQ(ReadFile(dir.record(0)), "k,v\n");
  EXPECT_EQ(cache->getData("k").value, "v");
  cache->Write(Kind::kDelete, "k", "", [&](WriteResult r) { del = r; });
  cache->Write(Kind::kDelete, "k", "", [&](WriteResult r) { missing = r; });
  EXPECT_EQ(del, WriteResult::kOk);
  EXPECT_EQ(missing, WriteResult::kNotFound);
  EXPECT_EQ(ReadFile(dir.record(0)), "");
  EXPECT_EQ(held.size(), 0u) << "nothing waited, so nothing was deferred";
}

TEST(GroupCommitTest, WritesThatComeDuringABatchAreMadeTogetherInTheNext) {
  DataDir dir;
  std::unique_ptr<Cache> cache = Cache::cacheInit(1, 4, dir.data());
  HeldJobs held;
  cache->SetDeferral(held.deferral());
  cache->SetGatherWait(std::chrono::microseconds(0));  // the held jobs alone decide
  ASSERT_EQ(cache->putData("a", "1"), WriteResult::kOk);
  ASSERT_EQ(cache->putData("b", "2"), WriteResult::kOk);

  // The first write's callback runs while its batch is still the set's: what it queues waits.
  std::vector<std::string> order;
  auto note = [&order](std::string what) {
    return [&order, what](WriteResult r) {
      order.push_back(what + (r == WriteResult::kOk ? " ok" : " not found"));
    };
  };
  cache->Write(Kind::kPut, "a", "3", [&](WriteResult) {
    order.push_back("a=3 ok");
    cache->Write(Kind::kPut, "b", "4", note("b=4"));
    cache->Write(Kind::kDelete, "a", "", note("del a"));
    cache->Write(Kind::kPut, "c", "5", note("c=5"));
    cache->Write(Kind::kDelete, "d", "", note("del d"));
  });
  EXPECT_EQ(order, std::vector<std::string>{"a=3 ok"});
  EXPECT_EQ(ReadFile(dir.record(0)), "b,2\na,3\n");
  ASSERT_EQ(held.size(), 1u) << "the waiting writes go to another thread as one batch";

  held.RunAll();
  EXPECT_EQ(order, (std::vector<std::string>{"a=3 ok", "b=4 ok", "del a ok", "c=5 ok",
                                             "del d not found"}));
  EXPECT_EQ(ReadFile(dir.record(0)), "b,4\nc,5\n");
  EXPECT_EQ(cache->getData("a").status, GetResult::Status::kNotFound);
  EXPECT_EQ(cache->getData("b").value, "4");
}

TEST(GroupCommitTest, WithoutADeferralTheCallerMakesEveryBatch) {
  DataDir dir;
  std::unique_ptr<Cache> cache = Cache::cacheInit(1, 4, dir.data());
  int answered = 0;
  cache->Write(Kind::kPut, "a", "1", [&](WriteResult) {
    ++answered;
    cache->Write(Kind::kPut, "b", "2", [&](WriteResult) { ++answered; });
  });
  EXPECT_EQ(answered, 2);
  EXPECT_EQ(ReadFile(dir.record(0)), "a,1\nb,2\n");
}

// Random writes, queued in bursts while batches are held back, against a second cache that
// makes the same writes one by one with putData and delData: the same outcomes, the same
// entries and flags, the same files.
TEST(GroupCommitTest, SameEffectsAsOneWriteAtATime) {
  DataDir dir, reference_dir;
  constexpr int kSets = 3;
  std::unique_ptr<Cache> cache = Cache::cacheInit(kSets, 3, dir.data());
  std::unique_ptr<Cache> reference = Cache::cacheInit(kSets, 3, reference_dir.data());
  HeldJobs held;
  cache->SetDeferral(held.deferral());
  cache->SetGatherWait(std::chrono::microseconds(0));  // the held jobs alone decide
  const std::vector<std::string> keys = {"a",  "b",   "c",   "d",    "ab",  "cd",
                                         "ef", "abc", "xyz", "abcd", "a,b", ""};
  std::mt19937 rng(7);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };

  std::vector<std::optional<WriteResult>> got;
  std::vector<WriteResult> expected;
  for (int round = 0; round < 400; ++round) {
    // A first write whose callback queues a burst behind it, then the held batches.
    std::vector<std::tuple<Kind, std::string, std::string>> burst;
    for (std::size_t n = pick(10); n > 0; --n) {
      burst.emplace_back(pick(3) == 0 ? Kind::kDelete : Kind::kPut, keys[pick(keys.size())],
                         "v" + std::to_string(pick(100)));
    }
    const std::string first = keys[pick(keys.size())];
    const std::size_t first_slot = got.size();
    got.emplace_back();
    expected.push_back(Expected(Kind::kPut, *reference, first, "first"));
    std::vector<std::size_t> slots;
    for (const auto& [kind, key, value] : burst) {
      slots.push_back(got.size());
      got.emplace_back();
      expected.push_back(Expected(kind, *reference, key, value));
    }
    cache->Write(Kind::kPut, first, "first", [&, first_slot, slots, burst](WriteResult r) {
      got[first_slot] = r;
      for (std::size_t i = 0; i < burst.size(); ++i) {
        const auto& [kind, key, value] = burst[i];
        const std::size_t slot = slots[i];
        cache->Write(kind, key, value, [&got, slot](WriteResult w) { got[slot] = w; });
      }
    });
    held.RunAll();
    if (pick(5) == 0) {  // gets pin entries, in both caches alike
      const std::string& key = keys[pick(keys.size())];
      EXPECT_EQ(cache->getData(key).status, reference->getData(key).status);
    }
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(got[i].has_value()) << "write " << i << " was never answered";
    EXPECT_EQ(*got[i], expected[i]) << "write " << i;
  }
  ExpectSameCaches(*cache, *reference, "after every round");
  for (int set = 0; set < kSets; ++set) {
    EXPECT_EQ(ReadFile(dir.record(set)), ReadFile(reference_dir.record(set))) << "set " << set;
  }
}

// After a batch of several writes the next batch gathers: it is made by the write that brings
// the queue to the size of the batch before, or by the timer once the wait is over.
TEST(GroupCommitTest, AfterABatchOfSeveralTheNextGathersAsManyWrites) {
  DataDir dir;
  std::unique_ptr<Cache> cache = Cache::cacheInit(1, 4, dir.data());
  HeldJobs held;
  cache->SetDeferral(held.deferral());
  cache->SetGatherWait(std::chrono::hours(1));
  std::vector<std::string> answered;
  auto note = [&answered](std::string what) {
    return [&answered, what](WriteResult) { answered.push_back(what); };
  };
  cache->Write(Kind::kPut, "a", "1", [&](WriteResult) {
    cache->Write(Kind::kPut, "b", "1", note("b"));
    cache->Write(Kind::kPut, "c", "1", note("c"));
    cache->Write(Kind::kPut, "d", "1", note("d"));
  });
  held.RunAll();  // the batch of b, c and d
  ASSERT_EQ(answered, (std::vector<std::string>{"b", "c", "d"}));
  ASSERT_EQ(ReadFile(dir.record(0)), "a,1\nb,1\nc,1\nd,1\n");

  cache->Write(Kind::kPut, "b", "2", note("b=2"));
  cache->Write(Kind::kDelete, "c", "", note("del c"));
  EXPECT_EQ(answered.size(), 3u) << "two writes of three wait";
  EXPECT_EQ(ReadFile(dir.record(0)), "a,1\nb,1\nc,1\nd,1\n");
  cache->Write(Kind::kPut, "e", "2", note("e=2"));
  EXPECT_EQ(answered, (std::vector<std::string>{"b", "c", "d", "b=2", "del c", "e=2"}))
      << "the third write made all three before it returned";
  EXPECT_EQ(ReadFile(dir.record(0)), "a,1\nd,1\nb,2\ne,2\n");
  EXPECT_EQ(held.size(), 0u);
}

TEST(GroupCommitTest, AGatheringBatchIsMadeWhenItsWaitIsOver) {
  DataDir dir;
  std::unique_ptr<Cache> cache = Cache::cacheInit(1, 4, dir.data());
  cache->SetGatherWait(std::chrono::milliseconds(200));  // no deferral: the timer thread makes it
  cache->Write(Kind::kPut, "a", "1", [&](WriteResult) {
    cache->Write(Kind::kPut, "b", "1", [](WriteResult) {});
    cache->Write(Kind::kPut, "c", "1", [](WriteResult) {});
  });
  ASSERT_EQ(ReadFile(dir.record(0)), "a,1\nb,1\nc,1\n");

  std::promise<WriteResult> done;
  cache->Write(Kind::kPut, "a", "2", [&](WriteResult r) { done.set_value(r); });
  std::future<WriteResult> result = done.get_future();
  EXPECT_NE(result.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the write alone waits for others";
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), WriteResult::kOk);
  EXPECT_EQ(ReadFile(dir.record(0)), "b,1\nc,1\na,2\n");
  EXPECT_EQ(cache->getData("a").value, "2");
}

// Many threads writing keys of their own, some sharing sets, with batches deferred to other
// threads: every write is answered once, and each key ends as its thread's last write left it.
TEST(GroupCommitTest, ConcurrentWritersEachSeeTheirOwnWrites) {
  DataDir dir;
  constexpr int kThreads = 8;
  constexpr int kWrites = 300;
  std::unique_ptr<Cache> cache = Cache::cacheInit(2, 4, dir.data());
  std::mutex helpers_mutex;
  std::vector<std::thread> helpers;
  cache->SetDeferral([&](std::function<void()> job) {
    const std::lock_guard lock(helpers_mutex);
    helpers.emplace_back(std::move(job));
    return true;
  });
  std::atomic<int> answered = 0;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kWrites; ++i) {
        // Keys "t<thread>" padded to 2..5 bytes: two sets, shared by every thread.
        const std::string key = "t" + std::to_string(t) + std::string(rng() % 4, '.');
        const Kind kind = rng() % 4 == 0 ? Kind::kDelete : Kind::kPut;
        std::promise<void> done;
        cache->Write(kind, key, std::to_string(i), [&](WriteResult r) {
          EXPECT_NE(r, WriteResult::kStorageError);
          answered.fetch_add(1);
          done.set_value();
        });
        done.get_future().wait();  // the next write of this thread sees this one
        const GetResult read = cache->getData(key);
        if (kind == Kind::kPut) {
          EXPECT_EQ(read.value, std::to_string(i)) << key;
        } else {
          EXPECT_EQ(read.status, GetResult::Status::kNotFound) << key;
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (;;) {  // deferred batches may still be starting helpers of their own
    std::vector<std::thread> joining;
    {
      const std::lock_guard lock(helpers_mutex);
      joining.swap(helpers);
    }
    if (joining.empty()) break;
    for (std::thread& helper : joining) helper.join();
  }
  EXPECT_EQ(answered.load(), kThreads * kWrites);
}

}  // namespace
}  // namespace kv
