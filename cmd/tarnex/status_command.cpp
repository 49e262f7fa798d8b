// tarnex status: the connection, this PC on the mesh, the features' lines and the peer table.
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/tarnex/backup_line.h"
#include "cmd/tarnex/commands.h"
#include "cmd/tarnex/local_command.h"
#include "cmd/tarnex/status_lines.h"
#include "cmd/tarnex/status_text.h"
#include "cmd/tarnex/text_forms.h"
#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tarn::cli {
namespace {

// Text of nothing but spaces counts as empty too; other text is returned untrimmed.
std::string OrDash(std::string_view text) {
  return base::TrimSpace(text).empty() ? "-" : std::string(text);
}

// A live connection wins over the node's online flag, so a connected peer never shows as offline.
std::string PeerState(const client::PeerStatus& p) {
  if (p.connected) return "connected";
  return p.node.online ? "online" : "offline";
}

}  // namespace

// Collects tab-separated rows, header first and peers in status order, and leaves the alignment to
// Table. The row format must keep eight cells to match the header.
std::string PeerTable(const client::Status& st, base::Time now) {
  std::vector<std::string> rows = {"DEVICE\tADDRESS\tOS\tSTATE\tPATH\tLAST HANDSHAKE\tRX\tTX"};
  for (const client::PeerStatus& p : st.peers) {
    // A zero time means no handshake yet; without the check it would be shown as an enormous age.
    const std::string handshake =
        base::IsZero(p.last_handshake) ? "-" : SpanSince(p.last_handshake, now) + " ago";
    rows.push_back(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", p.node.name, p.node.ip,
                               p.node.os, PeerState(p), p.path, handshake,
                               Human(static_cast<int64_t>(p.rx_bytes)),
                               Human(static_cast<int64_t>(p.tx_bytes))));
  }
  // Added as a row of its own, so the header is still printed when there are no peers.
  if (st.peers.empty()) rows.emplace_back("(no other devices on this network yet)");
  return Table(rows);
}

// Builds the top part of the status, one line per subject, leaving out what is not set. The first
// line is always there.
std::string StatusOverview(const client::Status& st, base::Time now) {
  std::string out = fmt::format("NEXLOR Tarn {} — {} — {} ({}) on network {:?} [{}]\n",
                                st.version, st.state, st.node.name, st.node.ip, st.network.name,
                                st.network.cidr);
  if (st.running) {
    if (!st.relay_addr.empty()) {
      // Ends in two spaces instead of a line break, because the public address continues the same
      // line. Without a relay the line simply starts at "public:".
      out += fmt::format("relay: {} ({})  ", st.relay_addr,
                         st.relay_connected ? "connected" : "connecting");
    }
    out += fmt::format("public: {}  endpoints: {}  interface: {}  up since: {}\n",
                       OrDash(st.public_addr), OrDash(fmt::format("{}", fmt::join(st.endpoints, " "))), st.interface_name,
                       LocalRFC822(st.since));
  }
  // Outside the running block, so the reason is still shown when the network is not up.
  if (!st.last_error.empty()) out += fmt::format("last error: {}\n", st.last_error);
  // ViaLine has wording for the unset case as well, so the via check below is what keeps that line
  // out of the overview.
  if (st.exit) out += ExitLine(st, now) + "\n";
  if (st.via) out += ViaLine(st, now) + "\n";
  if (!st.internet_ip.empty()) out += fmt::format("internet address: {}\n", st.internet_ip);
  if (st.update.available) {
    out += fmt::format("update: version {} is available; run: tarnex update install\n",
                       st.update.latest);
  }
  return out;
}

// Arguments are checked before the status is read. The output is then one of three: raw JSON, the
// short text for a PC that is not logged in, or the full overview with the peer table.
base::Result<void> StatusCommand(std::span<const std::string> args) {
  LocalCommand cmd("status");
  bool json = false;
  cmd.Flags().Bool("json", &json, "print raw JSON");
  if (auto r = cmd.Parse(args); !r) return r;
  if (auto r = cmd.Takes(0); !r) return r;
  auto st = ReadStatus(cmd.Local());
  if (!st) return base::Fail(st.error());
  // Comes before the login check, so JSON output has the same form in every state and a script can
  // read the state from it.
  if (json) return WriteStdout(base::json::Encode(*st, {.indent = 2}) + "\n");
  // Returns early with success, without overview, backup line or peer table: needing a login is a
  // state to report, not an error.
  if (st->state == client::kStateNeedsLogin) {
    std::string out = fmt::format(
        "NEXLOR Tarn {} — not logged in. Run: tarnex login --server URL\n", st->version);
    if (!st->node.tarn_id.empty()) {
      out += fmt::format(
          "Tarn ID: {} (someone helping you types it with the PIN; see 'tarnex remote')\n",
          st->node.tarn_id);
    }
    if (!st->last_error.empty()) out += fmt::format("last error: {}\n", st->last_error);
    return WriteStdout(out);
  }
  // Read once, so that every age in the output is measured against the same moment.
  const base::Time now = base::RealClock().Now();
  std::string out = StatusOverview(*st, now);
  const client::Local backup_client(cmd.Local().Addr());
  // The backup line is optional: when there is none, the rest of the status is still printed.
  if (auto line = BackupStatusLine(backup_client, now)) out += *line + "\n";
  out += "\n" + PeerTable(*st, now);
  return WriteStdout(out);
}

}  // namespace tarn::cli
