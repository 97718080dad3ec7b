#include "common/task_loop.h"

namespace tarvolo {

TaskLoop::TaskLoop(std::string name) : shared_(std::make_shared<Shared>()) {
  std::shared_ptr<Shared> shared = shared_;
  worker_ = Worker::start(std::move(name), [shared] {
    while (true) {
      Job job;
      {
        std::unique_lock lock(shared->mutex);
        shared->cv.wait(lock, [&] { return shared->stopping || !shared->jobs.empty(); });
        if (shared->stopping) return;
        job = std::move(shared->jobs.front());
        shared->jobs.pop_front();
      }
      job.run();
    }
  });
}

TaskLoop::~TaskLoop() { stop(); }

void TaskLoop::submit(std::function<void()> run) {
  if (worker_.is_current()) throw std::logic_error("a loop call from the loop itself would wait for ever");
  std::lock_guard lock(shared_->mutex);
  if (shared_->stopping) throw std::logic_error("the loop is stopped");
  shared_->jobs.push_back({std::move(run)});
  shared_->cv.notify_one();
}

void TaskLoop::call_void(std::function<void()> fn, std::chrono::duration<double> budget) {
  call<bool>(
      [fn = std::move(fn)] {
        fn();
        return true;
      },
      budget);
}

bool TaskLoop::running() const {
  std::lock_guard lock(shared_->mutex);
  return !shared_->stopping && worker_.is_alive();
}

void TaskLoop::stop() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->jobs.clear();
  }
  shared_->cv.notify_all();
}

}  // namespace tarvolo
