// A text dump of what every task of the program is doing, for diagnosing a hang (GET
// /debug/stacks and the file a stalled update download leaves). It lists each thread of the
// process with its name, the task of base's task registry that runs on it (name and age),
// its scheduling state, where the system sees it wait, and its call stack as far as the
// system can show it; tasks whose thread has not started yet close the list.
//
// Thread-safety: any thread may take a dump; dumps are taken one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/time.h"

namespace tarn::client {

// The longest dump; a longer one is cut there.
inline constexpr size_t kMaxStackDump = 64 << 20;

std::string Stacks();

// ---- For the platform's part (stack_dump_<platform>.cpp) and tests.

// One thread as the system sees it.
struct ThreadStack {
  int64_t id = 0;
  std::string name;
  std::string state;  // "running", "sleeping", ...; empty when unknown
  std::string wait;   // the system's word for what it waits in; empty when unknown
  // One line per frame, innermost first. Empty with `answered` false when the thread did not
  // give its stack in time (it may block the signal that asks for it, or be gone).
  std::vector<std::string> frames;
  bool answered = false;
};

// Every thread of the process now.
std::vector<ThreadStack> CaptureThreads();

}  // namespace tarn::client
