/*
 * Turns action kinds, given as text, into calls on an Engine, and answers what an engine is called
 * and which kinds it takes. The optional interfaces are looked up by dynamic_cast at each call; an
 * engine without them gets the default name and the default list. Run does not ask Can, so a
 * caller that wants the engine's own list respected has to ask Can first.
 */
#include "internal/antivirus/engine.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "internal/antivirus/text.h"

namespace tarn::antivirus {
namespace {

using namespace std::chrono_literals;

// These are the kinds Run serves through Engine's own methods, so the two must change together.
constexpr std::array<std::string_view, 6> kDefaultActions = {"quick",  "full",     "folder",
                                                             "update", "realtime", "remove"};

}  // namespace

std::string NameOf(const Engine& engine) {
  if (const auto* named = dynamic_cast<const Named*>(&engine)) return named->Name();
  return "Microsoft Defender";
}

std::string ScannerName(const Engine& engine) {
  if (const auto* scanner = dynamic_cast<const ScannerNamed*>(&engine)) {
    return scanner->ScannerName();
  }
  return NameOf(engine);
}

bool Can(const Engine* engine, std::string_view kind) {
  if (engine == nullptr) return false;
  // An engine's own list replaces the default one entirely: if it holds just "quick" and
  // "install", "folder" is refused.
  if (const auto* capable = dynamic_cast<const Capable*>(engine)) {
    const std::vector<std::string> kinds = capable->Can();
    return std::ranges::find(kinds, kind) != kinds.end();
  }
  return std::ranges::find(kDefaultActions, kind) != kDefaultActions.end();
}

base::Result<void> Run(const base::Context& ctx, Engine& engine, std::string_view kind,
                       std::string_view path) {
  if (kind == "full" || kind == "quick" || kind == "folder") {
    // Trimming serves the check alone; the engine receives the path with its spaces.
    if (kind == "folder" && TrimSpace(path).empty()) {
      return base::Fail(base::Error("choose a folder to scan"));
    }
    return engine.Scan(ctx, kind, path);
  }
  if (kind == "remove") return engine.RemoveThreats(ctx);
  if (kind == "update") return engine.Update(ctx);
  if (kind == "realtime") return engine.EnableRealTime(ctx);
  // The six standard kinds have returned by now, so a Doer sees just the others.
  if (auto* doer = dynamic_cast<Doer*>(&engine)) return doer->Do(ctx, kind);
  return base::Fail(base::Errorf("unknown antivirus action {}", Quote(kind)));
}

std::string ActionName(std::string_view kind) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kNames = {{
      {"quick", "Quick scan"},
      {"full", "Full scan"},
      {"folder", "Folder scan"},
      {"remove", "Removing threats"},
      {"update", "Update"},
      {"realtime", "Switching on real-time protection"},
      {"install", "Installing the virus scanner"},
      {"firewall", "Switching on the firewall"},
  }};
  for (const auto& [k, name] : kNames) {
    if (k == kind) return std::string(name);
  }
  return std::string(kind);
}

base::Duration Timeout(std::string_view kind) {
  if (kind == "full") return 24h;
  if (kind == "quick" || kind == "folder") return 4h;
  if (kind == "remove" || kind == "update") return 30min;
  if (kind == "install") return 1h;
  // Covers "realtime", "firewall" and unknown kinds. Run applies no limit itself.
  return 2min;
}

}  // namespace tarn::antivirus
