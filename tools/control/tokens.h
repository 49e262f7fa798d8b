// Node and relay tokens: random secrets handed to a node once and kept by the server only as
// SHA-256 hashes, compared in constant time. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarn::controlserver {

// 32 random bytes as 64 hexadecimal digits: the bearer token of a node.
base::Result<std::string> NewNodeToken();
// 16 random bytes as 32 hexadecimal digits: the node's relay credential.
base::Result<std::string> NewRelayToken();
// The stored form of a token: its SHA-256 as hexadecimal digits.
std::string TokenHash(std::string_view token);
// Whether two stored hashes are equal, in time that does not depend on where they differ.
bool SameHash(std::string_view a, std::string_view b);

}  // namespace tarn::controlserver
