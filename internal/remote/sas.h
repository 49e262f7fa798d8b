// Ctrl+Alt+Del for a viewer who asks for it. The service first makes sure that the policy
// value SoftwareSASGeneration lets services press it (setting bit 0 when needed, and saying
// so), then presses it on the screen that is on this PC now.
//
// Thread-safety: safe from any task; the policy value is changed under the key store's lock.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/registry.h"

namespace tarn::remote {

inline constexpr std::string_view kPolicyKey =
    R"(HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System)";
inline constexpr std::string_view kSASPolicyValue = "SoftwareSASGeneration";

// Presses Ctrl+Alt+Del; returns whether the policy value had to be changed.
base::Result<bool> SendSAS(const platform::Registry& registry = platform::Registry::Machine());

// Makes sure bit 0 of the policy value is set (a missing value counts as 2); returns whether
// it was changed.
base::Result<bool> AllowServiceSAS(const platform::Registry& registry);

}  // namespace tarn::remote
