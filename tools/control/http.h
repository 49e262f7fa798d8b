// The HTTP side of tarnex-control's routes: the server core's request, answer and service
// under the names the routes use, and the answers of a route whose work may be refused.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/httpserve/http.h"
#include "internal/httpserve/server.h"

namespace tarn::controlserver {

using httpserve::BadJson;
using httpserve::BodyPieces;
using httpserve::BodyPlan;
using httpserve::BodySource;
using httpserve::DecodeBody;
using httpserve::ErrorReply;
using httpserve::Filter;
using httpserve::FilterAction;
using httpserve::HttpLimits;
using httpserve::HttpRequest;
using httpserve::HttpResponse;
using httpserve::HttpServer;
using httpserve::HttpServerOptions;
using httpserve::HttpService;
using httpserve::JsonResponse;
using httpserve::kDefaultMaxBody;
using httpserve::SplitHostPort;

// A refusal inside a store change (ControlStore::Update, Persisted::Update): the answer
// travels as the error's detail, so the change is undone and the client still gets its
// status and text.
base::Error Refuse(int status, std::string text);
// The answer of a route: the reply, a refusal's answer, or 500 for any other failure.
HttpResponse Answer(const base::Result<HttpResponse>& result, const base::LogFn& log);

}  // namespace tarn::controlserver
