// Datagram batches on a UDP socket, shared by the device's plain UDP transport and the mesh
// socket: many datagrams to one address in few system calls, and many received at once.
// With the system's UDP segmentation offload a run of equal-sized datagrams (the last may be
// shorter) goes out in one send; with receive coalescing the system hands over runs of
// datagrams from one source in one buffer, which the reader cuts apart again. Where the
// system refuses either, plain batches of single datagrams take over for good.
//
// UdpOffloads is shared by every thread of a socket; a DatagramReader belongs to the one
// task that receives with it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/base/closable_fd.h"
#include "internal/base/error.h"
#include "internal/net/ip_addr.h"
#include "internal/wireguard/udp_source.h"

namespace tarn::wireguard {

// What a socket's offloads are, once switched on; either may turn off at the first refusal.
struct UdpOffloads {
  std::atomic<bool> segmentation{false};
  std::atomic<bool> coalescing{false};
};

// Asks the system for both offloads on the socket (when `wanted`) and notes which it took.
void EnableUdpOffloads(int fd, bool wanted, UdpOffloads& offloads);

// Sends every datagram, in order, to `dst`, whose socket address (the system's bytes and
// their length) is `to`; waits while the send buffer is full. Fails with ErrNetClosed once
// the descriptor closes, otherwise with the system's error as "<area>: send to <dst>: ...".
// A set `source` is the local address every datagram leaves from.
base::Result<void> SendDatagrams(const base::ClosableFd::Use& use, const void* to,
                                 uint32_t to_len, const net::AddrPort& dst,
                                 std::span<const std::span<const uint8_t>> datagrams,
                                 UdpOffloads& offloads, std::string_view area,
                                 const LocalSource& source = {});

struct ReceivedDatagram {
  size_t size = 0;    // 0 for a datagram cut short by a too small buffer
  net::AddrPort source;  // IPv4-mapped addresses made plain IPv4
  LocalSource local;     // where it arrived; unset unless the socket reports packet info
};

class DatagramReader {
 public:
  DatagramReader();
  ~DatagramReader();
  DatagramReader(const DatagramReader&) = delete;
  DatagramReader& operator=(const DatagramReader&) = delete;

  // Reads at least one datagram: copies datagram i into packets[i] (at most its size) and
  // describes it in out[i]; returns the count. Blocks until data comes; ErrNetClosed once
  // the descriptor closes, "<area>: receive: ..." for another failure. Datagrams already
  // received but not yet handed out come first.
  base::Result<size_t> Read(const base::ClosableFd::Use& use, const UdpOffloads& offloads,
                            std::span<const std::span<uint8_t>> packets,
                            std::span<ReceivedDatagram> out, std::string_view area);

 private:
  struct Batch;
  std::unique_ptr<Batch> batch_;
};

}  // namespace tarn::wireguard
