// The program's log lines: the local date and time, a blank and the message ("2026/12/15
// 19:30:01 started"), one whole line per message, to standard error, to a log file, or to
// both (first the file). A failed write to one does not keep the line from the other.
//
// When standard error is the system's journal (the service manager names it so), the lines
// that go there carry the line's level as its syslog priority ("<3>backup: ..." for an
// error) instead of a date: the journal dates each line itself. A log file keeps the dates.
//
// Thread-safety: every logger of the process writes under one lock, so lines of concurrent
// tasks never interleave.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/unique_fd.h"

namespace tarn::cli {

// Standard error only.
base::LogFn StandardLogger();

// The file (when given) and, when `to_stderr`, standard error.
base::LogFn FileLogger(std::shared_ptr<base::UniqueFd> file, bool to_stderr);

// Opens a log file for appending, created owner-only (0600) when missing. With `start_afresh_above`
// a file larger than that many bytes is emptied first.
base::Result<base::UniqueFd> OpenLogFile(const std::string& path,
                                         std::optional<int64_t> start_afresh_above = {});

// Whether standard error goes to the system's journal: the service manager's JOURNAL_STREAM
// names the device and inode of the stream it connected, and standard error is that stream.
bool StderrIsJournal();

}  // namespace tarn::cli
