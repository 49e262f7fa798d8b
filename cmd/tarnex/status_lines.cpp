/*
 * Turns the exit and via parts of a status record into one line of text apiece. Both functions
 * answer first for an absent part, then for an error, then go from the most advanced state down to
 * plain waiting, so the first match decides the wording. Ages are measured against the caller's
 * now, not the clock, so equal arguments give equal text.
 */
#include "cmd/tarnex/status_lines.h"

#include <fmt/format.h>

#include "cmd/tarnex/text_forms.h"
#include "internal/control/country.h"

namespace tarn::cli {

std::string ExitLine(const client::Status& st, base::Time now) {
  if (!st.exit) return "public server: off (normal internet connection)";
  const client::ExitStatus& e = *st.exit;
  const std::string place = fmt::format("{}, {} (id {})", e.location.city,
                                        control::CountryName(e.location.country_code),
                                        e.location.id);
  // An error outranks the flags: with running and connected both true and the error "no reply",
  // the line still reads "not connected: no reply".
  if (!e.error.empty()) return fmt::format("public server: {} — not connected: {}", place, e.error);
  if (e.connected) {
    return fmt::format("public server: {} — connected via {}, handshake {} ago, rx {} tx {}",
                       place, e.endpoint, SpanSince(e.last_handshake, now),
                       Human(static_cast<int64_t>(e.rx_bytes)),
                       Human(static_cast<int64_t>(e.tx_bytes)));
  }
  if (e.running) return fmt::format("public server: {} — connecting via {}", place, e.endpoint);
  return fmt::format("public server: {} — waiting for the network to connect", place);
}

std::string ViaLine(const client::Status& st, base::Time now) {
  if (!st.via) return "network: this PC's own internet connection";
  const client::ViaStatus& v = *st.via;
  if (!v.error.empty()) return fmt::format("network: {} — not in use: {}", v.device.name, v.error);
  // Both flags are needed here. Active alone gives the handshake line below, and connected without
  // active falls through to "chosen".
  if (v.active && v.connected) {
    return fmt::format(
        "network: using {} ({}) — connected for {}, downloaded {}, uploaded {}, handshake {} ago",
        v.device.name, v.device.ip, SpanSince(v.since, now),
        Human(static_cast<int64_t>(v.rx_bytes)), Human(static_cast<int64_t>(v.tx_bytes)),
        SpanSince(v.last_handshake, now));
  }
  if (v.active) {
    return fmt::format("network: using {} ({}) — waiting for a handshake", v.device.name,
                       v.device.ip);
  }
  return fmt::format("network: {} chosen — waiting for the network to connect", v.device.name);
}

}  // namespace tarn::cli
