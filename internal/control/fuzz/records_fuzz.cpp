// Fuzz target over the control protocol's records as a node reads the control server's
// answers and the server reads a node's requests: the first byte picks the record, the rest
// is its JSON text. A record that reads must keep its meaning through one more save: its
// text read again gives the same text. The shared-program rules, Tarn IDs and error texts of
// the same package get the text too.
#include <array>
#include <cstdint>
#include <string_view>

#include "internal/base/json.h"
#include "internal/control/antivirus.h"
#include "internal/control/backup.h"
#include "internal/control/errors.h"
#include "internal/control/exit.h"
#include "internal/control/messages.h"
#include "internal/control/node.h"
#include "internal/control/pin.h"
#include "internal/control/service.h"
#include "internal/control/session.h"
#include "internal/control/tarn_id.h"
#include "internal/control/update_manifest.h"

namespace {

using namespace tarn;
namespace json = base::json;

template <class T>
void RoundTrip(std::string_view text) {
  auto record = json::Decode<T>(text);
  if (!record) return;
  const std::string saved = json::Encode(*record);
  auto again = json::Decode<T>(saved);
  if (!again || json::Encode(*again) != saved) __builtin_trap();
}

void Service(std::string_view text) {
  RoundTrip<control::Service>(text);
  if (auto service = json::Decode<control::Service>(text)) {
    if (auto normal = control::NormalizeService(*service)) {
      (void)normal->Target();
      (void)normal->Address("100.64.0.7");
      // The rules keep what they already made.
      auto twice = control::NormalizeService(*normal);
      if (!twice || !(*twice == *normal)) __builtin_trap();
    }
  }
}

void Texts(std::string_view text) {
  auto [id, ok] = control::NormalizeTarnID(text);
  if (ok) (void)control::FormatTarnID(id);
  (void)control::ErrorText(400, text);
  (void)control::ErrorText(502, text);
}

using Reader = void (*)(std::string_view);
constexpr std::array<Reader, 28> kReaders = {
    RoundTrip<control::RegisterRequest>, RoundTrip<control::RegisterResponse>,
    RoundTrip<control::MapRequest>,      RoundTrip<control::MapResponse>,
    RoundTrip<control::LogoutRequest>,   RoundTrip<control::RenameRequest>,
    RoundTrip<control::ErrorResponse>,   RoundTrip<control::Node>,
    RoundTrip<control::Network>,         RoundTrip<control::Relay>,
    RoundTrip<control::Session>,         RoundTrip<control::SessionRequest>,
    RoundTrip<control::SessionRef>,      RoundTrip<control::Exit>,
    RoundTrip<control::ExitList>,        RoundTrip<control::ExitConnectRequest>,
    RoundTrip<control::ExitConfig>,      RoundTrip<control::BackupReport>,
    RoundTrip<control::BackupKey>,       RoundTrip<control::BackupKeyList>,
    RoundTrip<control::BackupKeyRequest>, RoundTrip<control::AVReport>,
    RoundTrip<control::AVCommand>,       RoundTrip<control::PINProof>,
    RoundTrip<control::UpdateManifest>,  RoundTrip<control::Plan>,
    Service,                             Texts,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kReaders[data[0] % kReaders.size()](
      std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  return 0;
}
