// The IPv6 datagrams that a peer sends to an interface in fragments, put together before the
// stack sees them, so that the stack itself never holds a fragment. A datagram whose
// fragments cannot make one datagram (one overlaps another without repeating it exactly,
// lies beyond the datagram's end or makes it longer than an IPv6 payload can be, two
// fragments end it at different places, or it takes more than 64 fragments) is dropped at
// once with every fragment it holds, as is one still incomplete a minute after its first
// fragment came; at most kMaxDatagrams wait, and the oldest gives way to a new one. A
// fragment comes as the packet servable.h lets in: the fixed IPv6 header, then the fragment
// header. An exact repeat of a fragment is dropped alone.
//
// Package-internal; not locked itself (its interface's lock guards it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/time.h"
#include "internal/net/ip_addr.h"

namespace tarn::netstack::detail {

// Whether the packet is an IPv6 fragment: its fixed header is followed by a fragment header.
bool IsFragment6(base::ByteView packet);

class Reassembly6 {
 public:
  static constexpr size_t kMaxDatagrams = 16;
  static constexpr base::Duration kMaxWait = std::chrono::seconds(60);

  // The whole datagram as one unfragmented packet once `fragment` completes it; nothing while
  // parts are missing, or when the fragment or its datagram is dropped.
  std::optional<base::Bytes> Add(base::ByteView fragment, base::Time now);
  // Fragments held now, of every waiting datagram.
  size_t Held() const;
  void Clear() { datagrams_.clear(); }

 private:
  struct Part {
    size_t start = 0;
    base::Bytes data;
  };
  struct Datagram {
    net::Addr source;
    uint32_t id = 0;
    base::Time first;
    base::Bytes header;         // the first fragment's fixed header, once it came
    uint8_t next = 0;           // and what its payload is
    std::optional<size_t> end;  // the datagram's length, once its last fragment came
    std::vector<Part> parts;    // by start, never overlapping
  };

  // Whether a held fragment has exactly this start and data.
  static bool Repeats(const Datagram& d, size_t start, base::ByteView data);
  // Whether the part fits beside the others: false when the datagram must go.
  static bool Fits(const Datagram& d, size_t start, size_t end, bool last);
  static std::optional<base::Bytes> Whole(const Datagram& d);
  void DropStale(base::Time now);

  std::list<Datagram> datagrams_;  // oldest first
};

}  // namespace tarn::netstack::detail
