// Tests of the worker pool: start-up, queue order, waiting for idleness, the stop protocol and
// concurrent producers. Events are ordered with latches and promises only; a fault in the
// waiting logic shows as a failed expectation or as a test that never ends.
#include "pool/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kv {
namespace {

struct CountCase {
  std::size_t requested;
  std::size_t expected;
};

class ThreadCountTest : public testing::TestWithParam<CountCase> {};

TEST_P(ThreadCountTest, CountsEveryWorkerAtOnceAndRunsThemAll) {
  const CountCase& c = GetParam();
  std::latch all_running(static_cast<std::ptrdiff_t>(c.expected));
  std::unique_ptr<ThreadPool> pool = tpool_create(c.requested);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->thread_count(), c.expected);

  // Each job holds its worker until all of them run, which takes `expected` distinct workers.
  for (std::size_t i = 0; i < c.expected; ++i) {
    ASSERT_TRUE(pool->tpool_add_work([&all_running] { all_running.arrive_and_wait(); }));
  }
  all_running.wait();
  pool->tpool_destroy();
  EXPECT_EQ(pool->thread_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Requests, ThreadCountTest,
                         testing::Values(CountCase{0, 2}, CountCase{1, 1}, CountCase{5, 5}));

// Holds a pool and can occupy its workers with jobs that return only once the gate opens.
// The pool is destroyed first, with the gate open, so a failed test does not hang.
class ThreadPoolTest : public testing::Test {
 protected:
  ~ThreadPoolTest() override {
    OpenGate();
    pool_.reset();
  }

  void Create(std::size_t workers) {
    pool_ = tpool_create(workers);
    ASSERT_NE(pool_, nullptr);
  }

  // Queues `n` jobs that each hold a worker until OpenGate(); returns once all of them run.
  // REQUIRES: called once per test, with n no more than the pool's workers.
  void OccupyWorkers(std::size_t n) {
    started_.emplace(static_cast<std::ptrdiff_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(pool_->tpool_add_work([this, opened = opened_, token = blocker_token_] {
        started_->count_down();
        opened.wait();
        blockers_returned_.fetch_add(1);
      }));
    }
    started_->wait();
  }

  // Safe to call from any thread, any number of times.
  void OpenGate() {
    std::call_once(gate_once_, [this] { gate_.set_value(); });
  }

  // Opens the gate when its last copy is destroyed: held by queued jobs, it lets the blocked
  // workers go only once those Job objects are gone.
  class GateOpener {
   public:
    explicit GateOpener(ThreadPoolTest* test) : test_(test) {}
    GateOpener(const GateOpener&) = delete;
    GateOpener& operator=(const GateOpener&) = delete;
    ~GateOpener() { test_->OpenGate(); }

   private:
    ThreadPoolTest* test_;
  };
  std::shared_ptr<GateOpener> OpenGateOnDestruction() { return std::make_shared<GateOpener>(this); }

  std::promise<void> gate_;
  std::shared_future<void> opened_ = gate_.get_future().share();
  std::once_flag gate_once_;
  std::optional<std::latch> started_;
  std::atomic<int> blockers_returned_ = 0;
  // Held by every blocking job; its use count tells whether their Job objects still exist.
  std::shared_ptr<int> blocker_token_ = std::make_shared<int>();
  std::unique_ptr<ThreadPool> pool_;
};

TEST_F(ThreadPoolTest, RefusesAnEmptyJob) {
  Create(1);
  OccupyWorkers(1);  // so that a queued job would stay visible in queued()
  EXPECT_FALSE(pool_->tpool_add_work(ThreadPool::Job()));
  EXPECT_EQ(pool_->queued(), 0u);
  EXPECT_TRUE(pool_->tpool_add_work([] {}));
  EXPECT_EQ(pool_->queued(), 1u);
}

TEST_F(ThreadPoolTest, RefusesAnEmptyFunctionAsAnEmptyJob) {
  Create(1);
  OccupyWorkers(1);
  EXPECT_FALSE(pool_->tpool_add_work(std::function<void()>()));
  EXPECT_EQ(pool_->queued(), 0u);
}

// Jobs held inline and jobs too big for that (or whose move may throw) are alike to the pool:
// each runs once, on its own captures, and what it holds is released once it has run.
TEST_F(ThreadPoolTest, JobsOfEverySizeRunOnceAndReleaseTheirCaptures) {
  Create(1);
  OccupyWorkers(1);  // everything is queued, and moved about, before the first job runs
  const auto token = std::make_shared<int>();
  std::atomic<long> sum = 0;
  struct alignas(64) Wide {
    long values[16];
  };
  Wide wide{};
  for (long i = 0; i < 16; ++i) wide.values[i] = i + 1;  // adds up to 136
  std::vector<long> list(100, 1);
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(pool_->tpool_add_work([&sum, token] { sum.fetch_add(1); }));
    ASSERT_TRUE(pool_->tpool_add_work([&sum, token, wide] {
      for (long value : wide.values) sum.fetch_add(value);
    }));
    ASSERT_TRUE(pool_->tpool_add_work(std::function<void()>([&sum, token, list] {
      for (long value : list) sum.fetch_add(value);
    })));
  }
  EXPECT_EQ(token.use_count(), 61);
  OpenGate();
  pool_->tpool_wait();
  EXPECT_EQ(sum.load(), 20 * (1 + 136 + 100));
  EXPECT_EQ(token.use_count(), 1);
}

TEST_F(ThreadPoolTest, OneWorkerRunsJobsOneAtATimeInQueueOrder) {
  constexpr int kJobs = 50;
  Create(1);
  OccupyWorkers(1);  // every job is queued before the first one is taken

  std::mutex mutex;
  std::vector<int> order;  // guarded by mutex
  std::atomic<int> running = 0;
  std::atomic<bool> overlapped = false;
  std::latch done(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(pool_->tpool_add_work([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      running.fetch_sub(1);
      done.count_down();
    }));
  }
  EXPECT_EQ(pool_->queued(), static_cast<std::size_t>(kJobs));
  OpenGate();
  done.wait();
  pool_->tpool_wait();  // the last job is out of `done` before the test's locals go

  EXPECT_FALSE(overlapped);
  std::vector<int> expected(kJobs);
  for (int i = 0; i < kJobs; ++i) expected[i] = i;
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, expected);
}

TEST_F(ThreadPoolTest, WaitOnIdlePoolReturnsAtOnce) {
  Create(2);
  pool_->tpool_wait();
  std::promise<void> ran;
  ASSERT_TRUE(pool_->tpool_add_work([&ran] { ran.set_value(); }));
  ran.get_future().wait();
  pool_->tpool_wait();
  pool_->tpool_wait();  // idle again: must not wait for a wake-up that will not come
  EXPECT_EQ(pool_->busy_count(), 0u);
}

// The parameter is the number of jobs queued behind the running ones.
class WaitWhileRunningTest : public ThreadPoolTest, public testing::WithParamInterface<int> {};

TEST_P(WaitWhileRunningTest, ReturnsAfterRunningAndQueuedJobsReturned) {
  const int queued_behind = GetParam();
  Create(2);
  OccupyWorkers(2);
  std::atomic<int> finished = 0;
  auto token = std::make_shared<int>();
  for (int i = 0; i < queued_behind; ++i) {
    ASSERT_TRUE(pool_->tpool_add_work([&finished, token] { finished.fetch_add(1); }));
  }

  std::promise<void> waiting;
  std::jthread opener([this, called = waiting.get_future()] {
    called.wait();
    OpenGate();
  });
  waiting.set_value();
  pool_->tpool_wait();

  EXPECT_EQ(blockers_returned_.load(), 2);
  EXPECT_EQ(finished.load(), queued_behind);
  EXPECT_EQ(token.use_count(), 1);  // every queued Job object is gone too
  EXPECT_EQ(pool_->busy_count(), 0u);
  EXPECT_EQ(pool_->queued(), 0u);
}

INSTANTIATE_TEST_SUITE_P(QueuedBehind, WaitWhileRunningTest, testing::Values(0, 20));

TEST_F(ThreadPoolTest, DestroyDiscardsQueuedJobsWithoutRunningThem) {
  constexpr int kJobs = 10;
  Create(1);
  OccupyWorkers(1);
  // The blocked worker is released only by the destruction of the last queued Job: if
  // tpool_destroy ran the queued jobs or kept them, it would never return.
  auto witness = OpenGateOnDestruction();
  std::atomic<int> ran = 0;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(pool_->tpool_add_work([&ran, witness] { ran.fetch_add(1); }));
  }
  witness.reset();

  pool_->tpool_destroy();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(pool_->queued(), 0u);
}

TEST_F(ThreadPoolTest, DestroyWhileJobsRunReturnsAfterTheyReturnedAndEveryWorkerExited) {
  constexpr int kWorkers = 3;
  Create(kWorkers);
  OccupyWorkers(kWorkers);
  auto witness = OpenGateOnDestruction();
  ASSERT_TRUE(pool_->tpool_add_work([witness] {}));
  witness.reset();

  pool_->tpool_destroy();
  EXPECT_EQ(blockers_returned_.load(), kWorkers);
  EXPECT_EQ(blocker_token_.use_count(), 1);
  EXPECT_EQ(pool_->thread_count(), 0u);
  EXPECT_EQ(pool_->busy_count(), 0u);
}

TEST_F(ThreadPoolTest, StoppedPoolRefusesWorkAndIgnoresFurtherCalls) {
  Create(2);
  pool_->tpool_destroy();
  bool ran = false;
  EXPECT_FALSE(pool_->tpool_add_work([&ran] { ran = true; }));
  EXPECT_EQ(pool_->queued(), 0u);
  pool_->tpool_wait();
  pool_->tpool_destroy();
  EXPECT_EQ(pool_->thread_count(), 0u);
  EXPECT_FALSE(ran);
}

TEST_F(ThreadPoolTest, ThrowingJobLeavesTheWorkerRunning) {
  Create(1);
  std::promise<void> next_ran;
  ASSERT_TRUE(pool_->tpool_add_work([] { throw std::runtime_error("job failed"); }));
  ASSERT_TRUE(pool_->tpool_add_work([&next_ran] { next_ran.set_value(); }));
  next_ran.get_future().wait();
  pool_->tpool_wait();
  EXPECT_EQ(pool_->busy_count(), 0u);
  EXPECT_EQ(pool_->thread_count(), 1u);
}

TEST_F(ThreadPoolTest, ConcurrentProducersHaveEveryJobRunExactlyOnce) {
  constexpr int kProducers = 8;
  constexpr int kJobsEach = 1000;
  Create(4);
  std::vector<std::atomic<int>> runs(kProducers * kJobsEach);
  std::latch all_ran(kProducers * kJobsEach);
  std::latch go(kProducers);
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        go.arrive_and_wait();
        for (int i = 0; i < kJobsEach; ++i) {
          std::atomic<int>& count = runs[p * kJobsEach + i];
          EXPECT_TRUE(pool_->tpool_add_work([&count, &all_ran] {
            if (count.fetch_add(1) == 0) all_ran.count_down();
          }));
        }
      });
    }
  }
  all_ran.wait();
  pool_->tpool_wait();
  EXPECT_EQ(pool_->queued(), 0u);
  for (const std::atomic<int>& count : runs) ASSERT_EQ(count.load(), 1);
}

// Jobs queued one at a time, just before, while and after an idle worker looks for work: the
// second job of each pair must reach another worker while the first waits for it.
TEST_F(ThreadPoolTest, JobQueuedWhileAWorkerLooksForWorkIsNeverLeftWaiting) {
  Create(2);
  const std::chrono::microseconds gaps[] = {
      std::chrono::microseconds(0), ThreadPool::kLookForWork / 3, ThreadPool::kLookForWork * 2};
  for (int round = 0; round < 60; ++round) {
    std::this_thread::sleep_for(gaps[round % 3]);
    std::promise<void> second_ran;
    std::promise<bool> first_result;
    std::future<bool> first_saw_it = first_result.get_future();
    ASSERT_TRUE(pool_->tpool_add_work([&first_result, ran = second_ran.get_future().share()] {
      first_result.set_value(ran.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
    }));
    std::this_thread::sleep_for(gaps[(round / 3) % 3]);
    ASSERT_TRUE(pool_->tpool_add_work([&second_ran] { second_ran.set_value(); }));
    ASSERT_TRUE(first_saw_it.get()) << "round " << round;
    pool_->tpool_wait();
  }
}

}  // namespace
}  // namespace kv
