// The real HTTP session over libcurl.
//
// One worker thread per session drives a curl multi handle; every callback
// of the session's tasks runs on that thread. The layer never follows a
// redirect itself (see RedirectHook; never from https to http, and without
// credentials to another origin), keeps no cookies, cache or stored
// credentials, always verifies TLS, speaks only http and https and never
// sends "Expect: 100-continue". A proxy's CONNECT answer and trailers never
// count as the response. Destroying the session cancels its tasks:
// each still completes once, with kCancelled.
#pragma once

#include <memory>

#include "net/http_session.h"

namespace vobbin::net {

class CurlSession final : public HttpSession {
 public:
  explicit CurlSession(SessionConfig config);
  ~CurlSession() override;
  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;

  std::shared_ptr<HttpTask> send(HttpRequest request, size_t maxBodyBytes,
                                 std::function<void(BufferedResult)> completion,
                                 RedirectHook onRedirect = {}) override;
  std::shared_ptr<HttpTask> stream(HttpRequest request, StreamHandlers handlers) override;
  void invalidateAndCancel() override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

std::shared_ptr<HttpSession> makeCurlSession(const SessionConfig& config);
// A factory making CurlSessions.
HttpSessionFactory curlSessionFactory();

}  // namespace vobbin::net
