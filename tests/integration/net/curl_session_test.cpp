// The real libcurl layer against loopback servers started here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "integration/net/loopback_server.h"
#include "net/curl_session.h"

namespace vobbin::net {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::TestCertificates;

// Times are in seconds. `idle` limits silence, while the resource timeout of 20 bounds a whole
// task. The environment's proxy is ignored so that a variable set on the machine cannot divert
// loopback traffic.
SessionConfig testConfig(double idle = 5, std::string ca = {}) {
  SessionConfig config;
  config.requestTimeout = idle;
  config.resourceTimeout = 20;
  config.extraCAFile = std::move(ca);
  config.useEnvironmentProxy = false;
  return config;
}

// Turns the callback interface into a call that returns the result. The callback refers to the
// local promise, so the function must not return before it has run: after 15 seconds the
// expectation fails, but get() still waits. A second completion would make set_value throw. The
// default cap is 1 << 20, or 1048576 bytes.
BufferedResult fetch(HttpSession& session, HttpRequest request, size_t cap = 1 << 20, RedirectHook hook = {}) {
  std::promise<BufferedResult> done;
  auto future = done.get_future();
  session.send(std::move(request), cap, [&](BufferedResult r) { done.set_value(std::move(r)); }, std::move(hook));
  EXPECT_EQ(future.wait_for(15s), std::future_status::ready);
  return future.get();
}

HttpRequest get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  return request;
}

// Counts completions of a streamed task and records what arrived.
struct StreamRecord {
  // Guards the fields below: the handlers write them on the session's worker while the test reads
  // them on its own thread.
  std::mutex mutex;
  std::condition_variable changed;
  int completions = 0;
  std::optional<TransportError> error;
  std::optional<HttpResponse> response;
  // Set only when handlers() was asked to hold; the test then has to make the decision itself.
  ResponseDecision decide;
  std::string data;

  // The handlers keep a pointer to this record, so it must outlive the stream. With `hold` the
  // response is recorded and the decision is left open; without it the body is allowed at once.
  StreamHandlers handlers(bool hold) {
    StreamHandlers h;
    h.onResponse = [this, hold](const HttpResponse& r, ResponseDecision d) {
      std::lock_guard lock(mutex);
      response = r;
      if (hold) {
        decide = std::move(d);
      } else {
        // Runs with the mutex held, and std::mutex cannot be locked twice by one thread, so the
        // decision must not call another handler of this record from within.
        d(true);
      }
      changed.notify_all();
    };
    h.onData = [this](std::string_view chunk) {
      std::lock_guard lock(mutex);
      data.append(chunk);
      changed.notify_all();
    };
    h.onComplete = [this](const std::optional<TransportError>& e) {
      std::lock_guard lock(mutex);
      // A count rather than a flag, so that a second completion shows up in the tests.
      ++completions;
      error = e;
      changed.notify_all();
    };
    return h;
  }
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
    // `pred` runs with the mutex held: it may read the fields but must not lock. It is also
    // checked before the first wait, so an event that came earlier is not missed. At the limit its
    // last value is returned.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }
};

TEST(CurlSession, PlainPostSendsBodyAndHeadersWithoutExpectOrDefaultType) {
  LoopbackServer server([](Connection& c, const ReceivedRequest&) {
    c.respond(200, {{"X-Answer", "yes"}}, "hello");
  });
  CurlSession session(testConfig());
  HttpRequest request = get(server.url("/v1/chat/completions?x=1"));
  request.method = "POST";
  request.body = std::string(2000, 'b');  // large enough that curl would ask for 100-continue
  request.setHeader("Authorization", "Bearer k");
  BufferedResult result = fetch(session, request);

  ASSERT_FALSE(result.error) << result.error->code;
  ASSERT_TRUE(result.response);
  EXPECT_EQ(result.response->status, 200);
  // Sent as X-Answer and asked for in lower case: header names are looked up without regard to
  // case.
  EXPECT_EQ(result.response->header("x-answer"), "yes");
  EXPECT_EQ(result.response->expectedContentLength, 5);
  EXPECT_EQ(result.body, "hello");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions?x=1");
  EXPECT_EQ(seen[0].body, std::string(2000, 'b'));
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer k");
  // Left to itself, libcurl adds Expect to large bodies and a form Content-Type to posts, so their
  // absence has to be the session's doing.
  EXPECT_FALSE(seen[0].header("Expect"));
  EXPECT_FALSE(seen[0].header("Content-Type"));
  EXPECT_FALSE(seen[0].header("Cookie"));
}

TEST(CurlSession, StatusAnswersReachTheCallerAsResponses) {
  LoopbackServer server([](Connection& c, const ReceivedRequest&) {
    c.respond(401, {{"Content-Type", "application/json"}}, R"({"error":{"message":"bad key"}})");
  });
  CurlSession session(testConfig());
  BufferedResult result = fetch(session, get(server.url("/")));
  // A 401 is an answer, not a transport error, so callers must look at the status themselves.
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.response->status, 401);
  EXPECT_EQ(result.body, R"({"error":{"message":"bad key"}})");
}

TEST(CurlSession, TlsIsVerifiedAgainstTheExtraCaOnly) {
  TestCertificates certs;
  ASSERT_TRUE(certs.ok());
  LoopbackServer server([](Connection& c, const ReceivedRequest&) { c.respond(200, {}, "secure"); }, &certs);

  CurlSession trusting(testConfig(5, certs.caFile()));
  BufferedResult ok = fetch(trusting, get(server.url("/")));
  ASSERT_FALSE(ok.error) << ok.error->code;
  EXPECT_EQ(ok.response->status, 200);
  EXPECT_EQ(ok.body, "secure");

  // Same server and same request; only the extra CA is gone, so the refusal comes down to the
  // certificate alone.
  CurlSession plain(testConfig());
  BufferedResult refused = fetch(plain, get(server.url("/")));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, urlerror::kServerCertificateUntrusted);
  // The handshake fails before any HTTP is exchanged, so there is no response to hand over.
  EXPECT_FALSE(refused.response);
}

TEST(CurlSession, RedirectsAreNeverFollowedUnlessTheHookSaysSo) {
  LoopbackServer server([](Connection& c, const ReceivedRequest& r) {
    if (r.target == "/start") {
      c.respond(302, {{"Location", "/next"}}, "moved");
    } else {
      // Echoes the method and X-Step, so the body shows which request really arrived after the
      // redirect.
      c.respond(200, {}, "arrived:" + r.method + ":" + r.header("X-Step").value_or(""));
    }
  });
  CurlSession session(testConfig());

  // With no hook the redirect itself is the result, with its own Location and body.
  BufferedResult unhooked = fetch(session, get(server.url("/start")));
  ASSERT_FALSE(unhooked.error);
  EXPECT_EQ(unhooked.response->status, 302);
  EXPECT_EQ(unhooked.response->header("Location"), "/next");
  EXPECT_EQ(unhooked.body, "moved");

  std::string proposedUrl;
  BufferedResult stopped = fetch(session, get(server.url("/start")), 1 << 20,
                                 [&](const HttpResponse&, const HttpRequest& proposed) -> std::optional<HttpRequest> {
                                   // The proposal arrives with its address already resolved: the
                                   // relative /next has become a full URL on this server.
                                   // Returning no request stops there, and the 302 becomes the
                                   // result.
                                   proposedUrl = proposed.url;
                                   return std::nullopt;
                                 });
  EXPECT_EQ(stopped.response->status, 302);
  EXPECT_EQ(proposedUrl, server.url("/next"));

  BufferedResult followed = fetch(session, get(server.url("/start")), 1 << 20,
                                  [](const HttpResponse& redirect, const HttpRequest& proposed) {
                                    EXPECT_EQ(redirect.status, 302);
                                    HttpRequest changed = proposed;
                                    // The request the hook returns is the one sent, so this header
                                    // must reach the server.
                                    changed.setHeader("X-Step", "two");
                                    return std::optional<HttpRequest>(changed);
                                  });
  ASSERT_FALSE(followed.error);
  EXPECT_EQ(followed.response->status, 200);
  EXPECT_EQ(followed.body, "arrived:GET:two");
  // One request without a hook, one stopped by the hook and two for the followed redirect.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(CurlSession, EveryRedirectStatusReachesTheHook) {
  LoopbackServer server([](Connection& c, const ReceivedRequest& r) {
    // The path names the status to answer with: "/307" without its slash becomes 307.
    int status = std::stoi(r.target.substr(1));
    c.respond(status, {{"Location", "/elsewhere"}}, "");
  });
  CurlSession session(testConfig());
  // Each request is a POST. For 301, 302 and 303 the proposal turns into a GET, while 307 and 308
  // keep the method. 300 and 304 are not offered to the hook, although the server sends a Location
  // with them too.
  struct Row {
    int status;
    bool offered;
    const char* proposedMethod;
  } rows[] = {{301, true, "GET"}, {302, true, "GET"}, {303, true, "GET"}, {307, true, "POST"},
              {308, true, "POST"}, {300, false, ""},  {304, false, ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    HttpRequest request = get(server.url("/" + std::to_string(row.status)));
    request.method = "POST";
    request.body = "{}";
    // Stays empty unless the hook is called, which tells "not offered" from "offered and stopped".
    std::optional<std::string> offered;
    BufferedResult result = fetch(session, request, 1 << 20,
                                  [&](const HttpResponse&, const HttpRequest& proposed) -> std::optional<HttpRequest> {
                                    offered = proposed.method;
                                    return std::nullopt;
                                  });
    ASSERT_FALSE(result.error);
    EXPECT_EQ(result.response->status, row.status) << "a stopped redirect reaches the caller";
    EXPECT_EQ(offered.has_value(), row.offered);
    if (offered) {
      EXPECT_EQ(*offered, row.proposedMethod);
    }
  }
}

TEST(CurlSession, FollowedRedirectsKeepCredentialsOnlyWithinTheirOrigin) {
  // A second server on another port is another origin, even though the host is the same. It is
  // declared first because the handler of `server` refers to it.
  LoopbackServer other([](Connection& c, const ReceivedRequest&) { c.respond(200, {}, "other"); });
  LoopbackServer server([&](Connection& c, const ReceivedRequest& r) {
    if (r.target == "/away") {
      c.respond(307, {{"Location", other.url("/landing")}}, "");
    } else if (r.target == "/near") {
      c.respond(308, {{"Location", "/landing"}}, "");
    } else {
      c.respond(200, {}, "same");
    }
  });
  CurlSession session(testConfig());
  // Returns the proposal untouched, so what arrives shows the session's own rule for credentials.
  auto follow = [](const HttpResponse&, const HttpRequest& proposed) { return std::optional<HttpRequest>(proposed); };
  for (const char* path : {"/near", "/away"}) {
    HttpRequest request = get(server.url(path));
    request.setHeader("Authorization", "Bearer secret");
    request.setHeader("Cookie", "session=1");
    request.setHeader("X-Step", "kept");
    ASSERT_FALSE(fetch(session, request, 1 << 20, follow).error) << path;
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);  // /near, its /landing, /away
  // The index depends on /near being fetched first: seen[0] is /near, seen[1] its landing and
  // seen[2] /away.
  auto near = seen[1];
  EXPECT_EQ(near.target, "/landing");
  EXPECT_EQ(near.header("Authorization"), "Bearer secret");
  EXPECT_EQ(near.header("Cookie"), "session=1");
  ASSERT_EQ(other.requests().size(), 1u);
  auto away = other.requests()[0];
  EXPECT_FALSE(away.header("Authorization"));
  EXPECT_FALSE(away.header("Cookie"));
  // Only the credentials are dropped on the way to the other origin; an ordinary header goes
  // along.
  EXPECT_EQ(away.header("X-Step"), "kept");

  // A hook that puts the key back on purpose is obeyed: the rule is the
  // proposal's, the hook has the last word on headers.
  HttpRequest request = get(server.url("/away"));
  request.setHeader("Authorization", "Bearer secret");
  ASSERT_FALSE(fetch(session, request, 1 << 20, [](const HttpResponse&, const HttpRequest& proposed) {
                 HttpRequest changed = proposed;
                 changed.setHeader("Authorization", "Bearer for-the-other");
                 return std::optional<HttpRequest>(changed);
               }).error);
  // back() is the landing of this last fetch; the first entry still belongs to the loop above.
  EXPECT_EQ(other.requests().back().header("Authorization"), "Bearer for-the-other");
}

TEST(CurlSession, RedirectsFromHttpsToHttpAreNeverFollowed) {
  TestCertificates certs;
  ASSERT_TRUE(certs.ok());
  // The plain server is there to be avoided: any request it records means that a redirect left
  // HTTPS.
  LoopbackServer plain([](Connection& c, const ReceivedRequest&) { c.respond(200, {}, "downgraded"); });
  LoopbackServer secure([&](Connection& c, const ReceivedRequest& r) {
    if (r.target == "/down") {
      c.respond(302, {{"Location", plain.url("/")}}, "moved");
    } else {
      // Serves /up: a redirect that stays on HTTPS and is therefore offered, which gives the hook
      // its chance to rewrite the address.
      c.respond(302, {{"Location", "/secure-next"}}, "moved");
    }
  }, &certs);
  CurlSession session(testConfig(5, certs.caFile()));
  int offered = 0;
  BufferedResult down = fetch(session, get(secure.url("/down")), 1 << 20,
                              [&](const HttpResponse&, const HttpRequest& proposed) {
                                ++offered;
                                return std::optional<HttpRequest>(proposed);
                              });
  ASSERT_FALSE(down.error);
  EXPECT_EQ(down.response->status, 302);
  EXPECT_EQ(offered, 0) << "a downgrade is not even offered";

  // Nor may the hook turn a redirect into one.
  BufferedResult turned = fetch(session, get(secure.url("/up")), 1 << 20,
                                [&](const HttpResponse&, const HttpRequest& proposed) {
                                  HttpRequest changed = proposed;
                                  changed.url = plain.url("/");
                                  return std::optional<HttpRequest>(changed);
                                });
  // The rewritten request is not sent and no error is raised; the caller gets the original 302.
  ASSERT_FALSE(turned.error);
  EXPECT_EQ(turned.response->status, 302);
  EXPECT_TRUE(plain.requests().empty());
}

TEST(CurlSession, TheRequestsOwnIdleTimeoutWinsOverTheSessions) {
  LoopbackServer server([](Connection& c, const ReceivedRequest&) {
    // Two bytes are announced but only one is sent before a silence of 1.2 seconds. That is longer
    // than 0.4 and shorter than 5, so the outcome tells which of the two limits was in force.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nx");
    if (c.pause(1200ms)) c.write("y");
  });
  struct Row {
    double session;
    std::optional<double> request;
    bool timesOut;
  } rows[] = {
      {5, 0.4, true},            // the gateway's own limit is shorter than the session's
      {0.4, 5, false},           // and longer
      {0.4, std::nullopt, true},  // none: the session's
      {5, std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.session);
    // -1 only marks "no timeout of its own" in the failure message; the request itself gets the
    // empty optional.
    SCOPED_TRACE(row.request.value_or(-1));
    CurlSession session(testConfig(row.session));
    HttpRequest request = get(server.url("/"));
    request.timeout = row.request;
    BufferedResult result = fetch(session, request);
    EXPECT_EQ(result.error.has_value() && result.error->isTimeout(), row.timesOut);
    if (!row.timesOut) {
      EXPECT_EQ(result.body, "xy");
    }
  }
}

// A CONNECT proxy on loopback: answers the tunnel request with a header block
// of its own and then passes bytes both ways.
void tunnel(Connection& client, const ReceivedRequest& request) {
  auto colon = request.target.rfind(':');
  int port = std::stoi(request.target.substr(colon + 1));
  int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (request.method != "CONNECT" || ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    client.respond(502, {}, "");
    ::close(upstream);
    return;
  }
  // This header block carries X-Proxy so that the tests can tell whether it leaks into the
  // response of the real server.
  client.write("HTTP/1.1 200 Connection established\r\nX-Proxy: tunnel\r\n\r\n");
  // Each direction blocks in its own read, so one of them needs a thread. When the client has no
  // more to send, shutting down only the writing side tells the server so and still lets its
  // answer come back.
  std::thread up([&] {
    char buffer[16384];
    for (long n; (n = client.read(buffer, sizeof buffer)) > 0;) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would end the
      // whole test program.
      if (::send(upstream, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(upstream, SHUT_WR);
  });
  char buffer[16384];
  for (ssize_t n; (n = ::recv(upstream, buffer, sizeof buffer, 0)) > 0;) {
    if (!client.write(std::string_view(buffer, static_cast<size_t>(n)))) break;
  }
  // The thread uses the socket and the locals by reference, so it must have ended before the
  // socket is closed. Destroying a thread that is still joinable would also terminate the program.
  up.join();
  ::close(upstream);
}

// Points the environment's https proxy at `proxy` while it lives.
class HttpsProxyVariable {
 public:
  // The no_proxy variables are cleared because they could exempt the loopback address, and
  // HTTPS_PROXY because it could compete with the lower-case name.
  explicit HttpsProxyVariable(const std::string& proxy) {
    ::setenv("https_proxy", proxy.c_str(), 1);
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
  }
  ~HttpsProxyVariable() { ::unsetenv("https_proxy"); }
};

TEST(CurlSession, OnlyTheServersHeaderBlockCounts) {
  TestCertificates certs;
  ASSERT_TRUE(certs.ok());
  LoopbackServer server([](Connection& c, const ReceivedRequest& r) {
    if (r.target == "/trailers") {
      // A chunked body: a chunk of 5 bytes, the closing chunk of size 0, then X-Checksum as a
      // trailer. libcurl passes trailers to the same callback as headers, so the session has to
      // keep them out of the response.
      c.write("HTTP/1.1 206 Partial\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\nConnection: close\r\n\r\n"
              "5\r\nhello\r\n0\r\nX-Checksum: abc\r\n\r\n");
    } else {
      c.respond(404, {{"X-Server", "origin"}}, "none");
    }
  }, &certs);
  LoopbackServer proxy(tunnel);
  struct Row {
    const char* what;
    bool viaProxy;
    std::string path;
    int status;
    std::string body;
  } rows[] = {
      {"through a CONNECT tunnel", true, "/missing", 404, "none"},
      {"trailers after the body", false, "/trailers", 206, "hello"},
      {"both", true, "/trailers", 206, "hello"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Lives for one row and is declared before the session, so the variable is set before the
    // session exists and is still there when it ends. The direct row runs without it.
    std::optional<HttpsProxyVariable> variable;
    if (row.viaProxy) variable.emplace(proxy.url(""));
    SessionConfig config = testConfig(5, certs.caFile());
    config.useEnvironmentProxy = row.viaProxy;
    CurlSession session(config);

    int responses = 0;
    StreamRecord record;
    StreamHandlers handlers = record.handlers(false);
    // The original handler is copied first, because the assignment below replaces it; the new one
    // counts and then passes the call on.
    auto onResponse = handlers.onResponse;
    handlers.onResponse = [&, onResponse](const HttpResponse& r, ResponseDecision d) {
      ++responses;
      onResponse(r, std::move(d));
    };
    session.stream(get(server.url(row.path)), handlers);
    ASSERT_TRUE(record.waitFor([&] { return record.completions > 0; }));
    EXPECT_FALSE(record.error);
    // Still one on the tunnel rows, where two header blocks arrive: the proxy's 200 and the
    // server's own.
    EXPECT_EQ(responses, 1);
    EXPECT_EQ(record.response->status, row.status);
    EXPECT_FALSE(record.response->header("X-Proxy"));
    EXPECT_FALSE(record.response->header("X-Checksum"));
    EXPECT_EQ(record.data, row.body);

    BufferedResult buffered = fetch(session, get(server.url(row.path)));
    ASSERT_FALSE(buffered.error) << buffered.error->code;
    EXPECT_EQ(buffered.response->status, row.status);
    EXPECT_FALSE(buffered.response->header("X-Proxy"));
    EXPECT_EQ(buffered.body, row.body);
  }
  // Two rows use the proxy, and each makes one streamed and one buffered request: 2 x 2 = 4
  // tunnels.
  EXPECT_EQ(proxy.requests().size(), 4u) << "the proxy rows went through the proxy";
}

TEST(CurlSession, IdleTimeoutFiresOnSilenceButNotOnASlowSteadyBody) {
  LoopbackServer server([](Connection& c, const ReceivedRequest& r) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\n");
    if (r.target == "/stall") {
      c.write("x");
      // Far longer than the idle limit of 0.6 seconds and also longer than the 3 seconds allowed
      // below, so an end caused by the server closing would fail the time check.
      c.pause(4s);
      return;
    }
    for (int i = 0; i < 8; ++i) {
      // Each gap of 150 ms is well under the limit of 600 ms, so every byte has to start the idle
      // count afresh.
      if (!c.pause(150ms)) return;
      c.write("y");
    }
  });
  CurlSession session(testConfig(0.6));

  auto began = std::chrono::steady_clock::now();
  BufferedResult stalled = fetch(session, get(server.url("/stall")));
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(stalled.error);
  EXPECT_EQ(stalled.error->code, urlerror::kTimedOut);
  EXPECT_LT(took, 3s);

  BufferedResult steady = fetch(session, get(server.url("/steady")));  // 1.2 s in all, never 0.6 s silent
  ASSERT_FALSE(steady.error) << steady.error->code;
  EXPECT_EQ(steady.body, "yyyyyyyy");
}

TEST(CurlSession, ResourceTimeoutEndsAWholeTaskThatKeepsTrickling) {
  LoopbackServer server([](Connection& c, const ReceivedRequest&) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n");
    // At most 40 bytes over about 4 seconds, out of the 1000 announced, so the body cannot
    // complete. The gaps of 100 ms stay far below the idle limit of 1 second, which leaves the
    // whole-task limit of 0.8 seconds to end it.
    for (int i = 0; i < 40 && c.pause(100ms); ++i) c.write("z");
  });
  SessionConfig config = testConfig(1);
  config.resourceTimeout = 0.8;
  CurlSession session(config);
  BufferedResult result = fetch(session, get(server.url("/")));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, urlerror::kTimedOut);
}

TEST(CurlSession, TransportFailuresMapToUrlErrors) {
  // Sends 10 of the 100 bytes announced and returns, so the connection ends in the middle of the
  // body.
  LoopbackServer truncating([](Connection& c, const ReceivedRequest&) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  });
  CurlSession session(testConfig());
  // libcurl can handle ftp and file addresses by itself, so refusing them is up to the session. An
  // address that cannot be parsed gets a code different from one whose scheme is not supported.
  struct Row {
    std::string url;
    int code;
  } rows[] = {
      {"http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort()) + "/", urlerror::kCannotConnectToHost},
      {truncating.url("/"), urlerror::kNetworkConnectionLost},
      {"ftp://127.0.0.1/file", urlerror::kUnsupportedURL},
      {"file:///etc/passwd", urlerror::kUnsupportedURL},
      {"not a url", urlerror::kBadURL},
  };
  for (const auto& row : rows) {
    BufferedResult result = fetch(session, get(row.url));
    ASSERT_TRUE(result.error) << row.url;
    EXPECT_EQ(result.error->code, row.code) << row.url;
    EXPECT_FALSE(result.error->description.empty());
  }
  HttpRequest injected = get(truncating.url("/"));
  // A line break inside a value would start a second header on the wire. The whole request is
  // refused, with the same code as a malformed address.
  injected.setHeader("X-Bad", "a\r\nInjected: 1");
  EXPECT_EQ(fetch(session, injected).error->code, urlerror::kBadURL);
}

TEST(CurlSession, BufferedBodyOverTheCapIsRefusedWithTheResponseKept) {
  LoopbackServer server([](Connection& c, const ReceivedRequest&) { c.respond(200, {}, std::string(5000, 'a')); });
  CurlSession session(testConfig());
  BufferedResult result = fetch(session, get(server.url("/")), 4096);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, urlerror::kDataLengthExceedsMaximum);
  ASSERT_TRUE(result.response);
  EXPECT_EQ(result.response->status, 200);
  // The part that had arrived within the cap is dropped, so a caller cannot take it for the full
  // body.
  EXPECT_TRUE(result.body.empty());
  // The cap is inclusive: 5000 bytes pass a cap of 5000, while the same body was refused at 4096.
  EXPECT_EQ(fetch(session, get(server.url("/")), 5000).body.size(), 5000u);
}

TEST(CurlSession, StreamHoldsDataUntilTheCallerAllows) {
  LoopbackServer server([](Connection& c, const ReceivedRequest&) {
    c.respond(206, {{"Content-Range", "bytes 0-9/10"}}, "0123456789");
  });
  CurlSession session(testConfig(0.5));
  StreamRecord record;
  session.stream(get(server.url("/pkg")), record.handlers(/*hold=*/true));
  ASSERT_TRUE(record.waitFor([&] { return record.response.has_value(); }));
  EXPECT_EQ(record.response->status, 206);
  EXPECT_EQ(record.response->header("Content-Range"), "bytes 0-9/10");
  std::this_thread::sleep_for(800ms);  // longer than the idle timeout: holding is not idling
  {
    // The worker may still be running handlers, so even these checks need the lock.
    std::lock_guard lock(record.mutex);
    EXPECT_TRUE(record.data.empty());
    EXPECT_EQ(record.completions, 0);
  }
  ResponseDecision decide;
  {
    std::lock_guard lock(record.mutex);
    // Copied under the lock but called without it, so that handlers set off by the decision can
    // take the mutex.
    decide = record.decide;
  }
  decide(true);
  ASSERT_TRUE(record.waitFor([&] { return record.completions > 0; }));
  EXPECT_FALSE(record.error);
  EXPECT_EQ(record.data, "0123456789");
}

TEST(CurlSession, CancelCompletesExactlyOnceWithCancelled) {
  LoopbackServer server([](Connection& c, const ReceivedRequest&) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    c.pause(5s);
  });
  CurlSession session(testConfig());

  // Refused at the response, during the body, and before the request started.
  StreamRecord refused;
  session.stream(get(server.url("/")), refused.handlers(/*hold=*/true));
  // The decision is stored when the response arrives, so from here on the task is waiting for an
  // answer.
  ASSERT_TRUE(refused.waitFor([&] { return refused.decide != nullptr; }));
  refused.decide(false);
  refused.decide(true);  // only the first decision counts

  StreamRecord running;
  auto task = session.stream(get(server.url("/")), running.handlers(/*hold=*/false));
  // Waiting for the first data makes sure that the cancel falls into the body. The second cancel
  // must not lead to another completion.
  ASSERT_TRUE(running.waitFor([&] { return !running.data.empty(); }));
  task->cancel();
  task->cancel();

  StreamRecord early;
  // Cancelled straight after the start, without waiting for any event.
  session.stream(get(server.url("/")), early.handlers(false))->cancel();

  for (StreamRecord* r : {&refused, &running, &early}) {
    ASSERT_TRUE(r->waitFor([&] { return r->completions > 0; }));
  }
  // The wait above is satisfied by the first completion; this pause gives a wrong second one time
  // to arrive before the count is checked.
  std::this_thread::sleep_for(200ms);
  for (StreamRecord* r : {&refused, &running, &early}) {
    std::lock_guard lock(r->mutex);
    EXPECT_EQ(r->completions, 1);
    ASSERT_TRUE(r->error);
    EXPECT_EQ(r->error->code, urlerror::kCancelled);
  }
  // What was delivered before the cancel stays delivered.
  EXPECT_EQ(running.data, "abc");
}

TEST(CurlSession, DestroyingTheSessionCompletesOpenTasksOnce) {
  LoopbackServer server([](Connection& c, const ReceivedRequest&) { c.pause(5s); });
  // Records and counter are declared outside the block because the handlers still write to them
  // while the session is being destroyed.
  StreamRecord records[3];
  std::atomic<int> buffered{0};
  {
    CurlSession session(testConfig());
    for (auto& record : records) session.stream(get(server.url("/")), record.handlers(false));
    session.send(get(server.url("/")), 100, [&](BufferedResult r) {
      EXPECT_EQ(r.error->code, urlerror::kCancelled);
      ++buffered;
    });
    // Waits up to 500 x 10 ms = 5 seconds until the three streams and the buffered request have
    // reached the server, so that all four are open when the block ends.
    for (int i = 0; i < 500 && server.requests().size() < 4; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.requests().size(), 4u);
  }
  // Nothing waits here: the session's destructor must have delivered the completions before it
  // returned.
  for (auto& record : records) {
    std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.completions, 1);
    ASSERT_TRUE(record.error);
    EXPECT_EQ(record.error->code, urlerror::kCancelled);
  }
  EXPECT_EQ(buffered, 1);
}

TEST(CurlSession, CallbacksRunOnTheSessionWorkerNotTheCaller) {
  LoopbackServer server([](Connection& c, const ReceivedRequest&) { c.respond(200, {}, "x"); });
  CurlSession session(testConfig());
  std::promise<std::thread::id> where;
  // The future may be taken after this call, because the promise keeps a value that was set
  // earlier.
  session.send(get(server.url("/")), 100, [&](BufferedResult) { where.set_value(std::this_thread::get_id()); });
  auto future = where.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  // A callback run inside send() would report the test's own thread here.
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace vobbin::net
