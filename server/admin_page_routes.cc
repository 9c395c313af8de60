// The administrators' page's handlers: who is asking, the answer's headers.
#include "admin_page_routes.h"

#include "admin_page.h"
#include "admin_tokens.h"
#include "log.h"
#include "secrets.h"

namespace server {
namespace {

// Failed administrator credentials are counted per client address: the
// tokens are random, so the slowdown guards the set of them from one place,
// and a guesser elsewhere does not lock the administrators out.
std::string throttleKey(const HttpRequest& request) {
    // The prefix keeps these counts apart from any other key kept in the same throttle, so a
    // client's failed administrator tokens never share a count with its other sign-ins.
    return "(administrator token) " + request.client;
}

// Every answer from these routes passes through here, redirects included, so each one carries the
// same policy and headers. no-store keeps a page opened with a token out of caches. Vary names the
// three request headers the body depends on: the language, and the credential from the cookie or
// the bearer.
HttpResponse htmlPage(int status, std::string body) {
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    response.contentType = "text/html; charset=utf-8";
    response.headers = {{"Content-Security-Policy", pageSecurityPolicy()},
                        {"X-Content-Type-Options", "nosniff"},
                        {"X-Frame-Options", "DENY"},
                        {"Referrer-Policy", "no-referrer"},
                        {"Cache-Control", "no-store"},
                        {"Vary", "Accept-Language, Cookie, Authorization"}};
    return response;
}

// 303 makes the browser follow a POST to the sign-in with a GET. A Set-Cookie header is only added
// when a cookie is given; the folder redirect passes "" and sets nothing.
HttpResponse redirect(const std::string& location, const std::string& cookie) {
    HttpResponse response = htmlPage(303, "");
    response.headers.emplace_back("Location", location);
    if (!cookie.empty()) response.headers.emplace_back("Set-Cookie", cookie);
    return response;
}

// A bearer header wins over the cookie. The prefix must match "Bearer " exactly, case included, so
// "Bearer abc" yields "abc". With neither header the result is "", which the overview treats as no
// credential.
std::string presentedToken(const HttpRequest& request) {
    const std::string bearer = "Bearer ";
    if (request.authorization.compare(0, bearer.size(), bearer) == 0)
        return request.authorization.substr(bearer.size());
    return cookieValue(request.cookie, kAdminCookie);
}

// Throttled is the only verdict that uses the wait; Unknown covers both a malformed token and a
// token that is not found.
enum class Verdict { Known, Unknown, Throttled };
struct Credential {
    Verdict state = Verdict::Unknown;
    std::string administrator;
    int64_t wait = 0;
};

// Looks the token up through the login slowdown: counted before the look-up,
// a failure delays the next attempts.
Credential checkToken(ApiContext& context, const HttpRequest& request, const std::string& token) {
    // Starts as Unknown, so every early return without a match refuses.
    Credential credential;
    const std::string key = throttleKey(request);
    // A positive wait means the limit for this key is reached: the answer is refused before any
    // look-up or database lease.
    auto clock = LoginThrottle::Clock::now();
    if (int64_t wait = context.throttle.attempt(key, clock); wait > 0) {
        credential.state = Verdict::Throttled;
        credential.wait = wait;
        return credential;
    }
    // Created only once the attempt is allowed; its outcome is reported through failed or
    // succeeded below.
    LoginAttempt counted(context.throttle, key);
    std::optional<std::string> name;
    // A token that fails the shape check never reaches the database but still ends as a failed
    // attempt. The lease is held only for the look-up.
    if (isAdminToken(token)) {
        ConnectionPool::Lease db = context.pool.acquire();
        name = adminByTokenHash(*db, tokenHash(token));
    }
    if (!name) {
        // The failure is stamped after the look-up, so any delay it adds starts from the moment
        // the attempt ended.
        counted.failed(LoginThrottle::Clock::now());
        logLine("failed administrator sign-in from " + request.client);
        return credential;
    }
    counted.succeeded();
    credential.state = Verdict::Known;
    credential.administrator = *name;
    return credential;
}

// Callers pass only refused credentials. A throttled one gets 429, with Retry-After equal to the
// seconds shown on the page; an unknown one gets 401 and the wrong-token notice.
HttpResponse refusedPage(const Credential& credential, PageLanguage language) {
    if (credential.state == Verdict::Throttled) {
        HttpResponse response =
            htmlPage(429, signInPage(language, SignInNotice::TooManyAttempts, credential.wait));
        response.headers.emplace_back("Retry-After", std::to_string(credential.wait));
        return response;
    }
    return htmlPage(401, signInPage(language, SignInNotice::WrongToken));
}

// Both letter cases count as digits; -1 marks any other character.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A '+' becomes a space. A '%' is decoded only when two hex digits follow; otherwise it is kept
// literally. For example, "a%2Bb+c" gives "a+b c" and "100%" stays "100%".
std::string formDecoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// Entries are split on ';' and leading spaces are skipped. The name must match in full up to the
// '=', so "x__Host-kelmo-admin=1" does not match. The first match wins, and its value is returned
// raw, without decoding. An entry without '=' is passed over.
std::string cookieValue(const std::string& header, const std::string& name) {
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find(';', at);
        if (end == std::string::npos) end = header.size();
        std::size_t start = header.find_first_not_of(' ', at);
        if (start < end) {
            std::size_t equals = header.find('=', start);
            if (equals < end && header.compare(start, equals - start, name) == 0 &&
                equals - start == name.size())
                return header.substr(equals + 1, end - equals - 1);
        }
        at = end + 1;
    }
    return "";
}

// The loop runs while at <= size, so an empty body or a trailing '&' still yields one empty pair,
// which matches no name. Names are decoded before they are compared. The first match wins. A field
// with no '=' yields "".
std::string formField(const std::string& body, const std::string& name) {
    std::size_t at = 0;
    while (at <= body.size()) {
        std::size_t end = body.find('&', at);
        if (end == std::string::npos) end = body.size();
        std::string pair = body.substr(at, end - at);
        std::size_t equals = pair.find('=');
        if (formDecoded(pair.substr(0, equals)) == name)
            return equals == std::string::npos ? "" : formDecoded(pair.substr(equals + 1));
        at = end + 1;
    }
    return "";
}

HttpResponse adminOverview(ApiContext& context, const HttpRequest& request) {
    const PageLanguage language = languageFor(request.acceptLanguage);
    std::string token = presentedToken(request);
    // No credential at all is not an attempt: the sign-in page is shown and nothing is counted by
    // the throttle.
    if (token.empty()) {
        HttpResponse response = htmlPage(401, signInPage(language, SignInNotice::None));
        response.headers.emplace_back("WWW-Authenticate", "Bearer");
        return response;
    }
    Credential credential = checkToken(context, request, token);
    if (credential.state != Verdict::Known) return refusedPage(credential, language);
    // A second lease is taken here; the one used for the look-up was already given back inside
    // checkToken.
    ConnectionPool::Lease db = context.pool.acquire();
    Overview overview = readOverview(*db, context.now(), credential.administrator);
    return htmlPage(200, overviewPage(overview, language));
}

HttpResponse adminSignInForm(ApiContext&, const HttpRequest& request) {
    return htmlPage(200, signInPage(languageFor(request.acceptLanguage), SignInNotice::None));
}

HttpResponse adminSignIn(ApiContext& context, const HttpRequest& request) {
    const PageLanguage language = languageFor(request.acceptLanguage);
    // A missing field gives "", which goes through the same counted check as any other token.
    std::string token = formField(request.body, "token");
    Credential credential = checkToken(context, request, token);
    if (credential.state != Verdict::Known) return refusedPage(credential, language);
    logLine("administrator " + logQuoted(credential.administrator) + " signed in from " + request.client);
    // The cookie holds the token itself. The __Host- prefix makes browsers accept it only with
    // Secure, Path=/ and no Domain, which is why those attributes are fixed here.
    return redirect("/admin/",
                    std::string(kAdminCookie) + "=" + token + "; Path=/; Secure; HttpOnly; SameSite=Strict");
}

HttpResponse adminFolder(ApiContext&, const HttpRequest&) {
    // The address people type: the page lives in the folder.
    return redirect("/admin/", "");
}

// Max-Age=0 deletes the cookie. It repeats the sign-in's Path and Secure, which the __Host- prefix
// requires.
HttpResponse adminSignOut(ApiContext&, const HttpRequest&) {
    // Whoever asks may clear their own cookie: nothing else changes.
    return redirect("/admin/login",
                    std::string(kAdminCookie) + "=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Strict");
}

}  // namespace server
