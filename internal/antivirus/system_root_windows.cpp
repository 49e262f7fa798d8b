/*
 * Gives a fixed system folder, without asking Windows for it.
 */
#include "internal/antivirus/system_root.h"

namespace tarn::antivirus {

std::string DefaultSystemRoot() { return "C:\\Windows"; }

}  // namespace tarn::antivirus
