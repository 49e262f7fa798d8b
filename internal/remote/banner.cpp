#include "internal/remote/banner.h"

namespace tarn::remote {

int DPIScale(int v, int dpi) { return dpi <= 95 ? v : v * dpi / 96; }

}  // namespace tarn::remote
