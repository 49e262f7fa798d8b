/*
 * Answers a binding request with its sender's address, carrying over the request's tx so that the
 * client can match the two.
 */
#include "tools/control/stun_server.h"

#include "internal/magic/stun.h"

namespace tarn::controlserver {

void AnswerBinding(UdpService& svc, const UdpDatagram& d) {
  const auto tx = magic::ReadBindingRequest(d.data);
  if (!tx) return;
  svc.Send(d.local, d.from, magic::EncodeBindingSuccess(*tx, d.from));
}

}  // namespace tarn::controlserver
