/*
 * Builds the form of a stored node that goes into replies: it leaves out the account and the token
 * hashes, and works out online from the time last seen.
 */
#include "tools/control/control_records.h"

namespace tarn::controlserver {

control::Node NodeEntry::View(base::Time now, base::Duration online_window) const {
  return control::Node{
      .id = id,
      .name = name,
      .ip = ip,
      .public_key = public_key,
      .os = os,
      .online = Online(now, online_window),
      .last_seen = last_seen,
      .exit_node = false,
      .backup_store = backup_store,
      .share_net = share_net,
      .remote = remote,
      .endpoints = endpoints,
      .tarn_id = tarn_id,
      .services = services,
  };
}

}  // namespace tarn::controlserver
