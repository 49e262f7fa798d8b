// The task that serves one connection of a blocking server. A process at its limit of threads
// cannot start one; that is returned, so that the server refuses this one connection and goes
// on serving the others, where an escaping exception would end the process.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/task.h"

namespace tarn::httpserve {

base::Result<base::Task> StartConnectionTask(std::string name, std::function<void()> fn);

}  // namespace tarn::httpserve
