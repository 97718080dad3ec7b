#include "common/worker.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>

namespace tarvolo {

struct Worker::State {
  std::string name;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::atomic<std::thread::id> id{};
  std::stop_source stop;
};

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

void Worker::request_stop() const {
  if (state_) state_->stop.request_stop();
}

Worker WorkerGroup::start(std::string name, std::function<void()> body) {
  return start(std::move(name), [body = std::move(body)](std::stop_token) { body(); });
}

Worker WorkerGroup::start(std::string name, std::function<void(std::stop_token)> body) {
  Worker worker;
  worker.state_ = std::make_shared<Worker::State>();
  worker.state_->name = std::move(name);
  std::shared_ptr<Worker::State> state = worker.state_;
  auto run = [state, body = std::move(body)] {
    state->id.store(std::this_thread::get_id());
    pthread_setname_np(pthread_self(), state->name.substr(0, 15).c_str());
    try {
      body(state->stop.get_token());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "  ⚠️ %s: %s\n", state->name.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "  ⚠️ %s: unknown error\n", state->name.c_str());
    }
    {
      std::lock_guard done_lock(state->mutex);
      state->done = true;
    }
    state->cv.notify_all();
  };
  std::vector<Entry> finished;
  {
    std::lock_guard lock(mutex_);
    finished = take_finished_locked();
    if (stopped_) {
      std::lock_guard done_lock(state->mutex);
      state->done = true;
    } else {
      entries_.push_back({state, std::jthread(std::move(run))});
    }
  }
  // Their bodies have returned: joining is immediate, and done without the
  // lock in case what a body captured starts a worker as it goes.
  for (Entry& entry : finished) entry.thread.join();
  return worker;
}

std::vector<WorkerGroup::Entry> WorkerGroup::take_finished_locked() {
  std::vector<Entry> finished;
  for (auto it = entries_.begin(); it != entries_.end();) {
    bool done;
    {
      std::lock_guard lock(it->state->mutex);
      done = it->state->done;
    }
    if (done && it->thread.get_id() != std::this_thread::get_id()) {
      finished.push_back(std::move(*it));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return finished;
}

void WorkerGroup::stop_and_join() {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    entries.swap(entries_);
  }
  for (Entry& entry : entries) entry.state->stop.request_stop();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!it->thread.joinable()) continue;
    if (it->thread.get_id() == std::this_thread::get_id()) {
      // The owner is going away on its own worker: that thread cannot join
      // itself and ends as soon as it returns from here.
      it->thread.detach();
      continue;
    }
    it->thread.join();
  }
}

std::size_t WorkerGroup::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tarvolo
