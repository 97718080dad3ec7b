#include "common/task_loop.h"

namespace tarvolo {

TaskLoop::TaskLoop(std::string name) {
  worker_ = workers_.start(std::move(name), [this] { run_jobs(); });
}

TaskLoop::~TaskLoop() {
  stop();
  workers_.stop_and_join();
}

void TaskLoop::run_jobs() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void TaskLoop::submit(std::function<void()> run) {
  if (worker_.is_current())
    throw std::logic_error("a loop call from the loop itself would wait for ever");
  std::lock_guard lock(mutex_);
  if (stopping_) throw std::logic_error("the loop is stopped");
  jobs_.push_back(std::move(run));
  cv_.notify_one();
}

bool TaskLoop::running() const {
  std::lock_guard lock(mutex_);
  return !stopping_ && worker_.is_alive();
}

void TaskLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  cv_.notify_all();
}

}  // namespace tarvolo
