// One operating-system thread that runs every screen, input and display call of the console
// agent, one at a time and in the order they come, so that capture, injection and mode
// changes never overlap and always run on the thread that follows the screen.
//
// Thread-safety: Do may be called from any task; Stop from one.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/base/task.h"

namespace tarn::remote {

class DeskThread {
 public:
  DeskThread();
  ~DeskThread() { Stop(); }
  DeskThread(const DeskThread&) = delete;
  DeskThread& operator=(const DeskThread&) = delete;

  // Runs f on the thread and returns when it has finished. After Stop, f runs on the caller.
  void Do(const std::function<void()>& f);
  // Ends the thread after the calls already queued, and waits for it.
  void Stop();

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> calls_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::thread::id id_;  // the thread's; set before the first call is taken
  base::Task task_;
};

}  // namespace tarn::remote
