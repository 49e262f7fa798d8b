// The Local client's requests of shared programs and of the file-sharing switch.
#include "internal/client/localapi/client.h"

namespace tarn::client {
namespace {

template <class Request>
base::Result<client::Status> PostForStatus(const Local& local, std::string_view path,
                                           const Request& request) {
  client::Status reply;
  if (auto r = local.Call("POST", path, &request, &reply); !r) return base::Fail(r.error());
  return reply;
}

}  // namespace

base::Result<client::Status> Local::AddService(const control::Service& svc) const {
  return PostForStatus(*this, "/services/add", svc);
}

base::Result<client::Status> Local::RemoveService(int64_t port) const {
  return PostForStatus(*this, "/services/remove", PortRequest{.port = port});
}

base::Result<client::Status> Local::SetFileShare(bool on) const {
  return PostForStatus(*this, "/fileshare", SwitchRequest{.enabled = on});
}

}  // namespace tarn::client
