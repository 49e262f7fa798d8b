// The STUN binding responder: answers each binding request with a binding success response
// that carries, as XOR-MAPPED-ADDRESS, the address the request came from. Other datagrams
// are dropped. Stateless; safe from any thread.
#pragma once

#include "tools/control/udp_service.h"

namespace tarn::controlserver {

void AnswerBinding(UdpService& svc, const UdpDatagram& d);

}  // namespace tarn::controlserver
