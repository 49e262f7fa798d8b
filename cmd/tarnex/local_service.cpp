/*
 * Reports that no service answers, whatever the address.
 */
#include "cmd/tarnex/local_service.h"

namespace tarn::cli {

bool ServiceAnswers(const std::string&) { return false; }

}  // namespace tarn::cli
