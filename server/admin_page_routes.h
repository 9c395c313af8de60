// The administrators' page's routes: the overview (GET /admin/), the sign-in
// form and its answer (GET and POST /admin/login) and the sign-out (POST
// /admin/logout). The credential is an administrator token, sent by a
// browser in a cookie that the sign-in sets, or by a script as a bearer.
#pragma once

#include <string>

#include "api.h"

namespace server {

// The cookie that carries the token: host-only, whole site, HTTPS only.
inline constexpr const char* kAdminCookie = "__Host-kelmo-admin";

HttpResponse adminOverview(ApiContext& context, const HttpRequest& request);
HttpResponse adminSignInForm(ApiContext& context, const HttpRequest& request);
HttpResponse adminSignIn(ApiContext& context, const HttpRequest& request);
HttpResponse adminSignOut(ApiContext& context, const HttpRequest& request);
HttpResponse adminFolder(ApiContext& context, const HttpRequest& request);

// The value of the named cookie in a Cookie header, "" when absent.
std::string cookieValue(const std::string& header, const std::string& name);
// A form field of an application/x-www-form-urlencoded body, decoded.
std::string formField(const std::string& body, const std::string& name);

}  // namespace server
