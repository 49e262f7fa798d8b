/*
 * Refuse packs a finished reply into an error and Answer unpacks it; an error without one is
 * logged, and the client gets a fixed text instead of its details.
 */
#include "tools/control/http.h"

namespace tarn::controlserver {

base::Error Refuse(int status, std::string text) {
  return base::Error(text).WithDetail(ErrorReply(status, text));
}

HttpResponse Answer(const base::Result<HttpResponse>& result, const base::LogFn& log) {
  if (result) return *result;
  if (const auto* answer = base::As<HttpResponse>(result.error())) return *answer;
  base::Logf(log, "control: {}", result.error());
  return ErrorReply(500, "the control server could not do that right now");
}

}  // namespace tarn::controlserver
