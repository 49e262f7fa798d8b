/*
 * Builds a complete, self-contained HTML page as one string. The fixed head leaves body and main
 * open, NotRunningPage adds the paragraph that fits the situation, and the fixed tail closes them
 * again. The styles are inline, so the page loads nothing else, which matters while the service is
 * not answering.
 */
#include "cmd/tarnex-app/not_running_page.h"

namespace tarn::app {
namespace {

std::string EscapeHtml(std::string_view text) {
  std::string out;
  // Each input character is looked at once, so the ampersands written here are not escaped again:
  // a<b becomes a&lt;b.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

constexpr std::string_view kHead = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>NEXLOR Tarn is not running</title>
<style>
  html, body { margin: 0; height: 100%; background: #121212; color: #e8e8e8;
               font: 16px/1.5 system-ui, sans-serif; }
  main { max-width: 560px; margin: 0 auto; padding: 96px 32px; }
  h1 { color: #ffffff; font-size: 28px; margin: 0 0 16px; }
  code { display: block; margin: 8px 0 16px; padding: 10px 14px; background: #1e1e1e;
         border-radius: 6px; color: #ffffff; font: 15px ui-monospace, monospace; }
  .note { color: #9a9a9a; }
</style></head>
<body><main>
<h1>NEXLOR Tarn is not running</h1>
)";

}  // namespace

std::string NotRunningPage(std::string_view local_api, bool other_program) {
  // Both variants below put the address into markup, so it is escaped once here, before either is
  // built.
  const std::string where = EscapeHtml(local_api);
  const std::string what =
      other_program
          ? "<p>Another program, run by another user of this PC, answers at " + where +
                " in place of its service. This window does not show what it sends. To start "
                "NEXLOR Tarn, run in a terminal:</p>\n"
          : "<p>Its service on this PC does not answer at " + where +
                ". To start it, run in a terminal:</p>\n";
  return std::string(kHead) + what +
         "<code>sudo tarnex service start</code>\n"
         "<p>Not installed yet? Install NEXLOR Tarn with <b>NexlorTarn-Setup</b> first.</p>\n"
         "<p class=\"note\">This window shows NEXLOR Tarn by itself as soon as the service "
         "answers.</p>\n"
         "</main></body></html>\n";
}

}  // namespace tarn::app
