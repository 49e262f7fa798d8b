// What status and av print, as text built from the records the service answers with, so
// the commands write it in one piece. Pure functions (times in the local zone); safe from
// any thread.
#pragma once

#include <string>

#include "internal/base/time.h"
#include "internal/client/antivirus/records.h"
#include "internal/client/status.h"

namespace tarn::cli {

// The lines of status above the peer table (a logged-in PC): the version, state, node and
// network; relay, public address and endpoints while running; the last error; the public
// server, via, internet address and update lines when they apply.
std::string StatusOverview(const client::Status& st, base::Time now);

// The peer table, or its header and "(no other devices on this network yet)".
std::string PeerTable(const client::Status& st, base::Time now);

// The antivirus view: the report's lines, the running and failed actions, the threats and
// automatic care; or what stands in for a report not read yet.
std::string AVText(const client::AVView& v);

}  // namespace tarn::cli
