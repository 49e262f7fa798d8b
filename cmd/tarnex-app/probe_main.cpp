// tarnex-app-probe: the window program for the tests, with the script of the file named by
// TARNEX_APP_PROBE added to the page; its console lines go to standard output.
#include <cstdlib>
#include <cstdio>

#include "cmd/tarnex-app/app_main.h"
#include "internal/base/files.h"

int main(int argc, char** argv) {
  const char* path = std::getenv("TARNEX_APP_PROBE");
  auto script = tarn::base::ReadFileIfExists(path ? path : "");
  if (!script || !*script) {
    std::fputs("tarnex-app-probe: TARNEX_APP_PROBE names no script\n", stderr);
    return 2;
  }
  return tarn::app::RunApp({argv + 1, argv + argc}, **script);
}
