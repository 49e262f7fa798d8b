// The Local client's remote-desktop request that gives a record back: a session by Tarn ID.
#include "internal/client/localapi/client.h"

namespace tarn::client {

base::Result<ConnectReply> Local::ConnectRemote(std::string tarn_id, std::string pin) const {
  const ConnectRequest request{.tarn_id = std::move(tarn_id), .pin = std::move(pin)};
  ConnectReply reply;
  if (auto r = Call("POST", "/remote/connect", &request, &reply); !r) {
    return base::Fail(r.error());
  }
  return reply;
}

}  // namespace tarn::client
