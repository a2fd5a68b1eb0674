// Small HTTP helpers of the hub client: reason phrases, proxy choice from the
// environment, origin comparison for redirects, safe file names.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vemrix {

// Standard reason phrase of an HTTP status ("Not Found"), or
// "<unknown status code>".
std::string_view http_reason_phrase(long status);

// The proxy a request to `url` goes through, read from the environment:
// http_proxy/HTTP_PROXY for http, https_proxy/HTTPS_PROXY for https, then
// all_proxy/ALL_PROXY; no_proxy/NO_PROXY is passed on as the exclusion list.
// The lower-case name wins when both are set. Empty values count as unset.
struct ProxyChoice {
    std::optional<std::string> proxy;
    std::optional<std::string> no_proxy;
};
using EnvLookup = std::function<const char*(const char*)>;
ProxyChoice proxy_for_url(std::string_view url, const EnvLookup& getenv_fn);

// Whether two absolute URLs share scheme, host (case-insensitive) and port.
bool same_origin(const std::string& a, const std::string& b);

// A name that stays inside its folder: not empty, not "." or "..", no "/" or
// "\", no NUL.
bool is_safe_file_name(std::string_view name);

}  // namespace vemrix
