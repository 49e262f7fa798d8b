// The running service as the command line reaches it: through the local API on the address
// of --local-api. The local API and its client are not part of this build yet, so no service
// can answer and every command takes its road without the service.
#pragma once

#include <string>

namespace tarn::cli {

// Whether the service answers on the local API address.
bool ServiceAnswers(const std::string& local_api);

}  // namespace tarn::cli
