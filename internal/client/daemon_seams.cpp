// What the daemon does at each feature's seam while that feature is not built in. Each
// feature's own file replaces its definitions here. A missing feature never acts as if it
// worked: what would need it fails with a sentence saying that it is missing, and what only
// maintains it has nothing to do.
#include <fmt/format.h>

#include "internal/client/daemon.h"

namespace tarn::client {
namespace {

base::Error notBuilt(std::string_view what) {
  return base::Error(fmt::format("{} not part of this build", what));
}

}  // namespace

base::Result<std::shared_ptr<LocalServer>> Daemon::newLocalServer(const std::string&) {
  return base::Fail(notBuilt("the local API is"));
}

// No scheduler, updater or antivirus task: nothing to wait for.
void Daemon::backupLoop(const base::Context&) {}
void Daemon::updateLoop(const base::Context&) {}
void Daemon::avLoop(const base::Context&) {}

// No file-sharing rule was ever set by this build, so none needs applying or removing.
void Daemon::syncFileShare(std::shared_ptr<State>) {}
void Daemon::applyFileShare(bool) {}

base::Result<void> Daemon::bringUp(std::shared_ptr<State>) {
  return base::Fail(notBuilt("bringing up the mesh is"));
}

void Daemon::teardown() {}

// Only reached once a mesh is up; without a sync it holds its place until Down ends it.
void Daemon::syncLoop(const base::Context& loop_ctx) { loop_ctx.Wait(); }

void Daemon::routeChanged() {}

base::Result<void> Daemon::viaUpLocked() {
  return base::Fail(notBuilt("using another device's network is"));
}

void Daemon::viaDownLocked() {}

base::Result<void> Daemon::exitUpLocked(const base::Context&) {
  return base::Fail(notBuilt("a public server is"));
}

void Daemon::exitDownLocked() {}

// This build makes no outgoing remote-desktop sessions.
void Daemon::endAllOut() {}

}  // namespace tarn::client
