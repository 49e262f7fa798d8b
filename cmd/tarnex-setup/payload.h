// The programs this installer carries, exactly as the build made them.
//
// Thread-safety: read-only data.
#pragma once

#include "cmd/tarnex-setup/install.h"

namespace tarn::setup {

// Each carried program as (its file name, its bytes).
Payload CarriedPrograms();

}  // namespace tarn::setup
