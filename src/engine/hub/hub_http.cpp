/*
 * Settles the questions around a request that need no transfer: which proxy a URL goes through,
 * whether two URLs share an origin, whether a name is a plain file name, and which text belongs to
 * a status. The functions keep no state between calls, and the environment is reached through a
 * lookup that the caller passes in. Origins are compared on the parts libcurl's own URL parser
 * yields, so the comparison follows the library's reading of a URL.
 */
#include "engine/hub/hub_http.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace vemrix {
namespace {

std::string lower_ascii(std::string s) {
    // The cast is needed because tolower is undefined for negative values, which a plain char can
    // hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The lower-case name wins. A variable set to an empty text counts as unset, so an empty
// http_proxy falls through to HTTP_PROXY. The pointer returned is the one `env` gave.
const char* first_set(const EnvLookup& env, const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        const char* v = env(name);
        if (v != nullptr && *v != '\0') return v;
    }
    return nullptr;
}

struct UrlParts {
    std::string scheme, host, port;
};

// None when curl cannot parse the URL or it lacks a scheme or host. The handle is released on
// every return path.
std::optional<UrlParts> parse_url(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
    if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    UrlParts out;
    auto get = [&](CURLUPart part, std::string& dst, unsigned flags) {
        char* v = nullptr;
        if (curl_url_get(h.get(), part, &v, flags) == CURLUE_OK && v != nullptr) {
            // curl_url_get hands over an allocated string, so it is copied and then given back
            // with curl_free.
            dst = v;
            curl_free(v);
            return true;
        }
        return false;
    };
    // The port is optional: the flag used for it fills in the scheme's default, so an https URL
    // without a port equals one that spells out 443.
    if (!get(CURLUPART_SCHEME, out.scheme, 0) || !get(CURLUPART_HOST, out.host, 0))
        return std::nullopt;
    get(CURLUPART_PORT, out.port, CURLU_DEFAULT_PORT);
    // Scheme and host do not depend on letter case, and same_origin compares plain text.
    out.scheme = lower_ascii(out.scheme);
    out.host = lower_ascii(out.host);
    return out;
}

}  // namespace

// Works from the code alone, since HTTP/2 answers carry no phrase. The views point at literals and
// stay valid for the whole run.
std::string_view http_reason_phrase(long status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        // Also covers 0, the value for no answer at all, so a message has a text in every case.
        default:
            return "<unknown status code>";
    }
}

ProxyChoice proxy_for_url(std::string_view url, const EnvLookup& env) {
    ProxyChoice out;
    // The scheme is the text before the first colon. Without a colon the whole text is taken,
    // which normally matches neither scheme and leaves just the general proxy.
    const std::string lower = lower_ascii(std::string(url.substr(0, url.find(':'))));
    const char* proxy = nullptr;
    if (lower == "https") {
        proxy = first_set(env, "https_proxy", "HTTPS_PROXY");
    } else if (lower == "http") {
        // libcurl ignores the upper-case HTTP_PROXY on its own; it is honoured here.
        proxy = first_set(env, "http_proxy", "HTTP_PROXY");
    }
    // A fallback, not an override: for an https URL with both HTTPS_PROXY and all_proxy set,
    // HTTPS_PROXY is used.
    if (proxy == nullptr) proxy = first_set(env, "all_proxy", "ALL_PROXY");
    if (proxy != nullptr) out.proxy = proxy;
    // Filled in whether or not a proxy was found; the caller tests the two fields separately.
    if (const char* np = first_set(env, "no_proxy", "NO_PROXY")) out.no_proxy = np;
    return out;
}

// A URL that does not parse matches nothing, not even itself, so in doubt the answer is no and the
// token stays out of the request. Another port, another subdomain or http in place of https is a
// different origin.
bool same_origin(const std::string& a, const std::string& b) {
    auto pa = parse_url(a);
    auto pb = parse_url(b);
    return pa && pb && pa->scheme == pb->scheme && pa->host == pb->host && pa->port == pb->port;
}

bool is_safe_file_name(std::string_view name) {
    // Just the whole names "." and ".." are refused, as they mean folders; "a..b" passes.
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        // The backslash is refused on every platform, though only some treat it as a separator. A
        // NUL would cut the name short in calls that take C strings.
        if (c == '/' || c == '\\' || c == '\0') return false;
    }
    return true;
}

}  // namespace vemrix
