// The abstract HTTP session: what the chat client, the updater and the tests
// see. The real one is CurlSession (curl_session.h); tests use fakes.
//
// Every callback of a session runs on the session's own serial worker, never
// on the caller's thread; callers hop to the main queue themselves. Each task
// completes exactly once, also when it is cancelled or the session goes away.
// Callbacks may call cancel(), a response decision and send()/stream(), which
// only queue work; they must not block.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_types.h"

namespace vobbin::net {

class HttpTask {
 public:
  virtual ~HttpTask() = default;
  // Ends the task with kCancelled unless it has completed already.
  virtual void cancel() = 0;
};

// Called for a 301, 302, 303, 307 or 308 answer that names a Location the
// session may follow (never from https to http). Returns the request to
// follow (the proposed one, a changed one) or nullopt to stop: the 3xx answer
// then reaches the caller as the response. Absent hook: redirects stop. A
// returned request that goes from https to http is not followed either.
using RedirectHook =
    std::function<std::optional<HttpRequest>(const HttpResponse& redirect, const HttpRequest& proposed)>;

// Allow (true) or cancel (false) a response; may be called later, from any
// thread. Only the first call counts. No data flows until it is called.
using ResponseDecision = std::function<void(bool allow)>;

struct StreamHandlers {
  // Absent: every response is allowed.
  std::function<void(const HttpResponse& response, ResponseDecision decide)> onResponse;
  std::function<void(std::string_view chunk)> onData;
  // Exactly once: nullopt when the body arrived whole.
  std::function<void(const std::optional<TransportError>& error)> onComplete;
  RedirectHook onRedirect;
};

struct SessionConfig {
  // Idle timeout of a request (no bytes either way), seconds.
  double requestTimeout = 60;
  // Whole-task limit, seconds, from the start of the task (redirects included).
  double resourceTimeout = 7 * 24 * 3600.0;
  // A test session may trust one extra CA certificate file (PEM); empty: the
  // system store alone.
  std::string extraCAFile;
  // Called for a self-test run only: trusts the CA file VOBBIN_TEST_CA_FILE
  // names, when set (the loopback services' own; certificates are still verified).
  void trustSelfTestCA(const std::function<std::optional<std::string>(const std::string& name)>& environment) {
    if (auto ca = environment("VOBBIN_TEST_CA_FILE"); ca && !ca->empty()) extraCAFile = *ca;
  }
  // Proxies named by the usual environment variables; tests turn them off.
  bool useEnvironmentProxy = true;
  std::string userAgent = "Vobbin";
};

class HttpSession {
 public:
  virtual ~HttpSession() = default;

  // Reads the whole body, at most `maxBodyBytes`.
  virtual std::shared_ptr<HttpTask> send(HttpRequest request, size_t maxBodyBytes,
                                         std::function<void(BufferedResult)> completion,
                                         RedirectHook onRedirect = {}) = 0;
  // Hands the body over in pieces.
  virtual std::shared_ptr<HttpTask> stream(HttpRequest request, StreamHandlers handlers) = 0;
  // Cancels every task; later requests complete at once with kCancelled.
  virtual void invalidateAndCancel() = 0;
};

using HttpSessionFactory = std::function<std::shared_ptr<HttpSession>(const SessionConfig&)>;

// The proposed follow-up of a redirect to `location`: 303 (and 301/302 of a
// POST) become a GET without body; other answers keep method and body. To
// another origin (scheme, host or port) the request goes without its
// Authorization and Cookie headers.
HttpRequest proposedRedirect(const HttpRequest& original, int status, const std::string& location);

// Whether a redirect from `from` to `to` may be followed at all: never from
// https to http.
bool redirectAllowed(const std::string& from, const std::string& to);

// Scheme, host and port agree (host letters in any case, default ports filled in).
bool sameOrigin(const std::string& a, const std::string& b);

}  // namespace vobbin::net
