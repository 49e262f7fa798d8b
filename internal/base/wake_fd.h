// A descriptor that a poll-based wait watches beside its own, to learn that it should stop
// (a context that ended, a descriptor that is closing). Created unsignalled; once signalled
// it stays readable. Plain functions; safe from any thread.
#pragma once

namespace tarn::base {

// A new wake descriptor, or -1 when the system cannot make one.
int NewWakeFd();
// Makes it readable; signalling again changes nothing that a waiter sees.
void SignalWakeFd(int fd);
void CloseWakeFd(int fd);

}  // namespace tarn::base
