// Threads for the tests that share the layer between engine threads: a group
// started together and joined before the call returns, and a thread that
// runs beside them until they are done.
#ifndef HOSTLAYER_TESTS_SUPPORT_THREADS_H_
#define HOSTLAYER_TESTS_SUPPORT_THREADS_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace hostlayer_test {

// Runs body(0) ... body(threads - 1), each on a thread of its own, all let go
// at once so that they overlap; returns when every one has returned.
inline void RunTogether(int threads, const std::function<void(int)> &body) {
  std::mutex lock;
  std::condition_variable go;
  bool started = false;
  std::vector<std::thread> group;
  for (int i = 0; i < threads; ++i) {
    group.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> held(lock);
        go.wait(held, [&] { return started; });
      }
      body(i);
    });
  }
  {
    std::lock_guard<std::mutex> held(lock);
    started = true;
  }
  go.notify_all();
  for (std::thread &thread : group) thread.join();
}

// Runs round(n) for n = 0, 1, 2 ... on a thread of its own until Stop (or
// the destructor), at least once; Stop gives the number of rounds made.
class Beside {
 public:
  explicit Beside(std::function<void(long)> round)
      : thread_([this, round] {
          long n = 0;
          do {
            round(n++);
          } while (!stop_.load(std::memory_order_acquire));
          rounds_ = n;
        }) {}
  ~Beside() { Stop(); }
  Beside(const Beside &) = delete;
  Beside &operator=(const Beside &) = delete;

  long Stop() {
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
    return rounds_;
  }

 private:
  std::atomic<bool> stop_{false};
  long rounds_ = 0;
  std::thread thread_;
};

}  // namespace hostlayer_test

#endif  // HOSTLAYER_TESTS_SUPPORT_THREADS_H_
