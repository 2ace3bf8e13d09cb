#include "src/gateway/offload.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "src/frame/allocator.h"

namespace scopegate {

namespace {

// The niceness of the pool threads, above the I/O threads' 0.
constexpr int kNice = 10;

class Pool {
 public:
  Pool() {
    unsigned threads = std::max(1u, std::thread::hardware_concurrency() / 2);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kOffloadStackBytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (unsigned i = 0; i < threads; ++i) {
      pthread_t thread;
      if (pthread_create(&thread, &attr, &Pool::Main, this) != 0) {
        std::fputs("offload: cannot start a pool thread\n", stderr);
        std::abort();
      }
    }
    pthread_attr_destroy(&attr);
  }

  void Submit(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  static void* Main(void* self) {
    // On Linux the niceness of one thread is set through its thread id.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kNice);
    static_cast<Pool*>(self)->Serve();
    return nullptr;
  }

  void Serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (!ready_.wait_for(lock, kReleaseInterval, [this] { return !jobs_.empty(); })) {
          // Idle: what earlier jobs left free in this thread's heap goes back.
          lock.unlock();
          ReleaseThreadHeapTop();
          continue;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

void SubmitOffloadJob(std::function<void()> job) {
  // Never destroyed: its threads serve until the process ends.
  static Pool* const pool = new Pool();
  pool->Submit(std::move(job));
}

}  // namespace scopegate
