#include "common/event.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>

namespace tarvolo {

void Event::set() {
  {
    std::lock_guard lock(mutex_);
    flag_ = true;
  }
  cv_.notify_all();
}

void Event::clear() {
  std::lock_guard lock(mutex_);
  flag_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return flag_;
}

bool Event::wait(std::chrono::duration<double> timeout) const {
  std::unique_lock lock(mutex_);
  if (timeout.count() <= 0) return flag_;
  auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  return cv_.wait_for(lock, span, [this] { return flag_; });
}

void Event::wait() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return flag_; });
}

struct Worker::State {
  std::string name;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::atomic<std::thread::id> id{};
};

Worker Worker::start(std::string name, std::function<void()> body) {
  Worker worker;
  worker.state_ = std::make_shared<State>();
  worker.state_->name = std::move(name);
  std::shared_ptr<State> state = worker.state_;
  std::thread thread([state, body = std::move(body)] {
    state->id.store(std::this_thread::get_id());
    pthread_setname_np(pthread_self(), state->name.substr(0, 15).c_str());
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "  ⚠️ %s: %s\n", state->name.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "  ⚠️ %s: unknown error\n", state->name.c_str());
    }
    {
      std::lock_guard lock(state->mutex);
      state->done = true;
    }
    state->cv.notify_all();
  });
  thread.detach();
  return worker;
}

bool Worker::is_alive() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return !state_->done;
}

bool Worker::join(std::chrono::duration<double> timeout) const {
  if (!state_) return true;
  if (is_current()) return false;
  std::unique_lock lock(state_->mutex);
  auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  return state_->cv.wait_for(lock, span, [this] { return state_->done; });
}

void Worker::join() const {
  if (!state_ || is_current()) return;
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [this] { return state_->done; });
}

bool Worker::is_current() const {
  return state_ && state_->id.load() == std::this_thread::get_id();
}

const std::string& Worker::name() const {
  static const std::string empty;
  return state_ ? state_->name : empty;
}

}  // namespace tarvolo
