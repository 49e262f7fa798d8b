// The loop of a thread that serves connections on an io_context. A handler that throws (a
// request the HTTP library could not hold, memory that ran out) loses only its own connection,
// whose state goes with the handler; the exception is logged and the thread serves on, where
// escaping the thread would end the process.
#pragma once

#include <boost/asio/io_context.hpp>
#include <string_view>

#include "internal/base/log.h"

namespace tarn::httpserve {

// Runs io's handlers on this thread until io is stopped or runs out of work.
void RunServing(boost::asio::io_context& io, const base::LogFn& log, std::string_view what);

}  // namespace tarn::httpserve
