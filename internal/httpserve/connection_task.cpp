/*
 * Turns the std::system_error of a failed start into a returned error with its text; other
 * exceptions still pass through.
 */
#include "internal/httpserve/connection_task.h"

#include <system_error>

namespace tarn::httpserve {

base::Result<base::Task> StartConnectionTask(std::string name, std::function<void()> fn) {
  try {
    return base::StartTask(std::move(name), std::move(fn));
  } catch (const std::system_error& e) {
    return base::Fail(base::Errorf("no task for a new connection: {}", e.what()));
  }
}

}  // namespace tarn::httpserve
