// The machine's key store: the values that the installer, the service and its helpers keep
// under keys such as HKLM\SOFTWARE\Nexlor\Tarn (the control server's address) and the policy
// keys. Values are texts or 32-bit numbers; key and value names compare without letter case.
//
// Here the store is one JSON file, {"KEY": {"NAME": "text" or number}}, whose path comes from
// the setting TARN_REGISTRY (default kDefaultRegistryPath). Changes are made under a lock on
// "<path>.lock" and written atomically, so several processes may read and change it at once;
// a store without keys is no file at all (the last key's removal takes the file and its lock).
//
// Thread-safety: a Registry holds only its path; any number of threads and processes may use
// the same store at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarn::platform {

inline constexpr std::string_view kDefaultRegistryPath = "/etc/tarn/registry.json";
inline constexpr std::string_view kRegistryPathVariable = "TARN_REGISTRY";
// The program's own key.
inline constexpr std::string_view kTarnKey = R"(HKLM\SOFTWARE\Nexlor\Tarn)";

// The value exists with another type than the one asked for, or the store is not readable.
inline constexpr base::ErrorKind ErrRegistryType{"registry value of another type"};
// The key has keys below it.
inline constexpr base::ErrorKind ErrRegistryKeyInUse{"registry key has subkeys"};

class Registry {
 public:
  explicit Registry(std::string path) : path_(std::move(path)) {}
  // The machine's store, at the path of the TARN_REGISTRY setting.
  static Registry Machine();
  const std::string& Path() const { return path_; }

  // The value, or none when its key or the value does not exist.
  base::Result<std::optional<std::string>> ReadString(std::string_view key,
                                                      std::string_view name) const;
  base::Result<std::optional<uint32_t>> ReadDWord(std::string_view key,
                                                  std::string_view name) const;
  // Creates the key when needed and sets the value.
  base::Result<void> WriteString(std::string_view key, std::string_view name,
                                 std::string_view value) const;
  base::Result<void> WriteDWord(std::string_view key, std::string_view name,
                                uint32_t value) const;
  // Read, change and write one number under the store's lock: `change` gets the value (none
  // when missing) and returns the new one, or none to leave the store as it is. Returns
  // whether the store was changed.
  base::Result<bool> UpdateDWord(
      std::string_view key, std::string_view name,
      const std::function<std::optional<uint32_t>(std::optional<uint32_t>)>& change) const;
  // Removes one value; a missing value or key is no error.
  base::Result<void> DeleteValue(std::string_view key, std::string_view name) const;
  // Removes a key with its values; a missing key is no error. ErrRegistryKeyInUse while a
  // key below it exists.
  base::Result<void> DeleteKey(std::string_view key) const;

 private:
  std::string path_;
};

}  // namespace tarn::platform
