/*
 * Sets the policy bit that lets services press the key combination, and keeps the value's other
 * bits.
 */
#include "internal/remote/sas.h"

namespace tarn::remote {
namespace {
constexpr uint32_t kServicesMayPress = 1;
constexpr uint32_t kMissingPolicy = 2;
}  // namespace

base::Result<bool> AllowServiceSAS(const platform::Registry& registry) {
  return registry.UpdateDWord(kPolicyKey, kSASPolicyValue,
                              [](std::optional<uint32_t> v) -> std::optional<uint32_t> {
                                // A missing value becomes 2 | 1 = 3, while a stored 1 or 3 already
                                // has the bit and needs no change.
                                const uint32_t now = v.value_or(kMissingPolicy);
                                if ((now & kServicesMayPress) != 0) return std::nullopt;
                                return now | kServicesMayPress;
                              });
}

}  // namespace tarn::remote
