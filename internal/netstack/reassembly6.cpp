/*
 * Gathers IPv6 fragments by source and id and returns the rebuilt packet once their data runs from
 * 0 to the datagram's end without a gap. Add parses a fragment, expires old datagrams, finds or
 * opens the matching entry, checks the new part against those held, stores it in order and then
 * lets Whole try to assemble.
 */
#include "internal/netstack/reassembly6.h"

#include <algorithm>

#include "internal/netstack/byte_order.h"

namespace tarn::netstack::detail {
namespace {

constexpr size_t kFixedHeader = 40;
constexpr size_t kFragmentHeader = 8;
constexpr uint8_t kNextFragment = 44;
constexpr size_t kMaxPayload = 0xffff;
// Fragments one datagram may hold: room for the largest datagram in fragments of 1280 bytes.
constexpr size_t kMaxParts = 64;

// One packet's fragment header and data.
struct Fragment {
  uint8_t next = 0;
  size_t start = 0;
  bool more = false;
  uint32_t id = 0;
  base::ByteView data;
};

Fragment Read(base::ByteView packet) {
  // The header's payload length bounds the data, so bytes after it are ignored. Add has checked
  // that both lengths cover the fragment header, which keeps the subtraction below from wrapping.
  const size_t end = std::min(packet.size(), kFixedHeader + Get16(packet, 4));
  // The offset counts 8-byte units from bit 3 up, so masking yields bytes directly: 0x04b1 means
  // start 1200 with more to follow.
  const uint16_t field = Get16(packet, kFixedHeader + 2);
  return {.next = packet[kFixedHeader],
          .start = size_t(field & 0xfff8),
          .more = (field & 1) != 0,
          .id = Get32(packet, kFixedHeader + 4),
          .data = packet.subspan(kFixedHeader + kFragmentHeader,
                                 end - kFixedHeader - kFragmentHeader)};
}

// The unfragmented packet of a fixed header and its payload; `next` names what the payload
// is.
base::Bytes Unfragmented(base::ByteView header, uint8_t next, size_t payload_size) {
  base::Bytes packet(header.begin(), header.begin() + kFixedHeader);
  packet.reserve(kFixedHeader + payload_size);
  // Replaces the fragment header's number, since that header is left out; the caller appends the
  // payload.
  packet[6] = next;
  Put16(packet, 4, uint16_t(payload_size));
  return packet;
}

}  // namespace

bool IsFragment6(base::ByteView packet) {
  return packet.size() >= kFixedHeader + kFragmentHeader && packet[0] >> 4 == 6 &&
         packet[6] == kNextFragment;
}

std::optional<base::Bytes> Reassembly6::Add(base::ByteView packet, base::Time now) {
  if (!IsFragment6(packet) || Get16(packet, 4) < kFragmentHeader) return std::nullopt;
  const Fragment f = Read(packet);
  const size_t end = f.start + f.data.size();
  if (f.start == 0 && !f.more) {  // a whole datagram in one fragment, whatever else waits
    base::Bytes whole = Unfragmented(packet, f.next, f.data.size());
    whole.insert(whole.end(), f.data.begin(), f.data.end());
    return whole;
  }
  // Every fragment but the last carries whole 8-byte units; none is empty.
  if (f.data.empty() || (f.more && f.data.size() % 8 != 0)) return std::nullopt;

  // Expiry precedes the lookup, so a late fragment opens a new entry instead of joining a stale
  // one.
  DropStale(now);
  const net::Addr source = net::Addr::FromBytes(packet.subspan(8, 16));
  auto it = std::find_if(datagrams_.begin(), datagrams_.end(), [&](const Datagram& d) {
    return d.id == f.id && d.source == source;
  });
  if (it == datagrams_.end()) {
    if (datagrams_.size() == kMaxDatagrams) datagrams_.pop_front();
    it = datagrams_.insert(datagrams_.end(), Datagram{.source = source, .id = f.id, .first = now});
  }
  Datagram& d = *it;
  // Must precede Fits, which would take an exact repeat for an overlap and cost the whole
  // datagram.
  if (Repeats(d, f.start, f.data)) return std::nullopt;
  // Start 65528 with 16 bytes ends at 65544, past kMaxPayload. The erase also removes an entry
  // opened just above.
  if (end > kMaxPayload || d.parts.size() == kMaxParts || !Fits(d, f.start, end, !f.more)) {
    datagrams_.erase(it);
    return std::nullopt;
  }
  // Inserting before the first later start keeps the parts sorted, as Whole needs.
  auto at = std::find_if(d.parts.begin(), d.parts.end(),
                         [&](const Part& p) { return p.start > f.start; });
  d.parts.insert(at, Part{f.start, base::Bytes(f.data.begin(), f.data.end())});
  if (!f.more) d.end = end;
  // The header comes from the fragment at offset 0, whichever arrives first.
  if (f.start == 0) {
    d.header.assign(packet.begin(), packet.begin() + kFixedHeader);
    d.next = f.next;
  }
  auto whole = Whole(d);
  if (whole) datagrams_.erase(it);
  return whole;
}

size_t Reassembly6::Held() const {
  size_t n = 0;
  for (const Datagram& d : datagrams_) n += d.parts.size();
  return n;
}

bool Reassembly6::Repeats(const Datagram& d, size_t start, base::ByteView data) {
  return std::any_of(d.parts.begin(), d.parts.end(), [&](const Part& p) {
    return p.start == start && std::equal(p.data.begin(), p.data.end(), data.begin(), data.end());
  });
}

bool Reassembly6::Fits(const Datagram& d, size_t start, size_t end, bool last) {
  if (d.end && (end > *d.end || (last && end != *d.end))) return false;
  for (const Part& p : d.parts) {
    const size_t p_end = p.start + p.data.size();
    // Ranges are half-open: 0-16 and 16-24 only touch, while 0-16 and 8-24 overlap.
    if (start < p_end && p.start < end) return false;  // overlaps
    if (last && p_end > end) return false;             // lies beyond the new end
  }
  return true;
}

std::optional<base::Bytes> Reassembly6::Whole(const Datagram& d) {
  if (!d.end || d.header.empty()) return std::nullopt;
  size_t covered = 0;
  for (const Part& p : d.parts) {
    // With sorted parts that don't overlap, any other start is a gap: after 0-8, a part at 16
    // fails against covered 8.
    if (p.start != covered) return std::nullopt;
    covered += p.data.size();
  }
  if (covered != *d.end) return std::nullopt;
  base::Bytes whole = Unfragmented(d.header, d.next, *d.end);
  for (const Part& p : d.parts) whole.insert(whole.end(), p.data.begin(), p.data.end());
  return whole;
}

void Reassembly6::DropStale(base::Time now) {
  // Runs only from Add, so Held still counts expired parts until then.
  std::erase_if(datagrams_, [&](const Datagram& d) { return now - d.first >= kMaxWait; });
}

}  // namespace tarn::netstack::detail
