// The -EncodedCommand form of a PowerShell script: the script's UTF-16LE code units in
// standard base64 with padding. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarn::antivirus {

// Encodes UTF-8 text; characters outside the basic plane become surrogate pairs and invalid
// UTF-8 sequences become U+FFFD.
std::string EncodeCommand(std::string_view script);

// The UTF-8 script inside an encoded command; fails on bad base64, an odd byte count or an
// unpaired surrogate.
base::Result<std::string> DecodeCommand(std::string_view encoded);

}  // namespace tarn::antivirus
