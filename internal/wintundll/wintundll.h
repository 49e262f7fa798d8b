// The adapter driver's user-space library, which the service carries as data and writes
// beside its executable before it creates an adapter. Where the platform's adapters need no
// such library (Linux: the kernel's TUN driver), Ensure checks that the TUN device node is
// there instead. Stateless; safe from any thread.
#pragma once

#include <functional>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/error.h"

namespace tarn::wintundll {

// The library's file name beside the executable.
inline constexpr const char* kFileName = "wintun.dll";

// Makes the adapter driver usable: writes the carried library beside the executable when
// one is carried, and on Linux makes sure /dev/net/tun exists.
base::Result<void> Ensure();

// The directory of the running executable (links resolved; as the system reports it when
// resolving fails) joined with kFileName.
std::string TargetPath();

// How Install renames; tests replace it to play a refused replacement.
using RenameFn = std::function<int(const std::string& from, const std::string& to)>;

// Puts `carried` at `target` unless the file there holds exactly those bytes: written to
// target + ".tmp" (0644) and renamed over it. A replacement the system refuses (the old
// file is in use, or access is denied) keeps the old file and succeeds.
base::Result<void> Install(const std::string& target, base::ByteView carried,
                           const RenameFn& rename = {});

}  // namespace tarn::wintundll
