/*
 * Re-enters run() after each caught std::exception; no restart() is needed between, since an
 * exception does not stop the context.
 */
#include "internal/httpserve/serving_thread.h"

#include <exception>

namespace tarn::httpserve {

void RunServing(boost::asio::io_context& io, const base::LogFn& log, std::string_view what) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      base::Logf(log, "{}: a connection was dropped: {}", what, e.what());
    }
  }
}

}  // namespace tarn::httpserve
