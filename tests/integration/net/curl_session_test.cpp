// The real libcurl layer against loopback servers started here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "integration/net/loopback_server.h"
#include "net/curl_session.h"

namespace vobbin::net {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::TestCertificates;

SessionConfig testConfig(double idle = 5, std::string ca = {}) {
  SessionConfig config;
  config.requestTimeout = idle;
  config.resourceTimeout = 20;
  config.extraCAFile = std::move(ca);
  config.useEnvironmentProxy = false;
  return config;
}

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
  std::mutex mutex;
  std::condition_variable changed;
  int completions = 0;
  std::optional<TransportError> error;
  std::optional<HttpResponse> response;
  ResponseDecision decide;
  std::string data;

  StreamHandlers handlers(bool hold) {
    StreamHandlers h;
    h.onResponse = [this, hold](const HttpResponse& r, ResponseDecision d) {
      std::lock_guard lock(mutex);
      response = r;
      if (hold) {
        decide = std::move(d);
      } else {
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
      ++completions;
      error = e;
      changed.notify_all();
    };
    return h;
  }
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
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
  EXPECT_EQ(result.response->header("x-answer"), "yes");
  EXPECT_EQ(result.response->expectedContentLength, 5);
  EXPECT_EQ(result.body, "hello");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions?x=1");
  EXPECT_EQ(seen[0].body, std::string(2000, 'b'));
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer k");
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

  CurlSession plain(testConfig());
  BufferedResult refused = fetch(plain, get(server.url("/")));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, urlerror::kServerCertificateUntrusted);
  EXPECT_FALSE(refused.response);
}

TEST(CurlSession, RedirectsAreNeverFollowedUnlessTheHookSaysSo) {
  LoopbackServer server([](Connection& c, const ReceivedRequest& r) {
    if (r.target == "/start") {
      c.respond(302, {{"Location", "/next"}}, "moved");
    } else {
      c.respond(200, {}, "arrived:" + r.method + ":" + r.header("X-Step").value_or(""));
    }
  });
  CurlSession session(testConfig());

  BufferedResult unhooked = fetch(session, get(server.url("/start")));
  ASSERT_FALSE(unhooked.error);
  EXPECT_EQ(unhooked.response->status, 302);
  EXPECT_EQ(unhooked.response->header("Location"), "/next");
  EXPECT_EQ(unhooked.body, "moved");

  std::string proposedUrl;
  BufferedResult stopped = fetch(session, get(server.url("/start")), 1 << 20,
                                 [&](const HttpResponse&, const HttpRequest& proposed) -> std::optional<HttpRequest> {
                                   proposedUrl = proposed.url;
                                   return std::nullopt;
                                 });
  EXPECT_EQ(stopped.response->status, 302);
  EXPECT_EQ(proposedUrl, server.url("/next"));

  BufferedResult followed = fetch(session, get(server.url("/start")), 1 << 20,
                                  [](const HttpResponse& redirect, const HttpRequest& proposed) {
                                    EXPECT_EQ(redirect.status, 302);
                                    HttpRequest changed = proposed;
                                    changed.setHeader("X-Step", "two");
                                    return std::optional<HttpRequest>(changed);
                                  });
  ASSERT_FALSE(followed.error);
  EXPECT_EQ(followed.response->status, 200);
  EXPECT_EQ(followed.body, "arrived:GET:two");
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(CurlSession, IdleTimeoutFiresOnSilenceButNotOnASlowSteadyBody) {
  LoopbackServer server([](Connection& c, const ReceivedRequest& r) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\n");
    if (r.target == "/stall") {
      c.write("x");
      c.pause(4s);
      return;
    }
    for (int i = 0; i < 8; ++i) {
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
  LoopbackServer truncating([](Connection& c, const ReceivedRequest&) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  });
  CurlSession session(testConfig());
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
  EXPECT_TRUE(result.body.empty());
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
    std::lock_guard lock(record.mutex);
    EXPECT_TRUE(record.data.empty());
    EXPECT_EQ(record.completions, 0);
  }
  ResponseDecision decide;
  {
    std::lock_guard lock(record.mutex);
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
  ASSERT_TRUE(refused.waitFor([&] { return refused.decide != nullptr; }));
  refused.decide(false);
  refused.decide(true);  // only the first decision counts

  StreamRecord running;
  auto task = session.stream(get(server.url("/")), running.handlers(/*hold=*/false));
  ASSERT_TRUE(running.waitFor([&] { return !running.data.empty(); }));
  task->cancel();
  task->cancel();

  StreamRecord early;
  session.stream(get(server.url("/")), early.handlers(false))->cancel();

  for (StreamRecord* r : {&refused, &running, &early}) {
    ASSERT_TRUE(r->waitFor([&] { return r->completions > 0; }));
  }
  std::this_thread::sleep_for(200ms);
  for (StreamRecord* r : {&refused, &running, &early}) {
    std::lock_guard lock(r->mutex);
    EXPECT_EQ(r->completions, 1);
    ASSERT_TRUE(r->error);
    EXPECT_EQ(r->error->code, urlerror::kCancelled);
  }
  EXPECT_EQ(running.data, "abc");
}

TEST(CurlSession, DestroyingTheSessionCompletesOpenTasksOnce) {
  LoopbackServer server([](Connection& c, const ReceivedRequest&) { c.pause(5s); });
  StreamRecord record;
  {
    CurlSession session(testConfig());
    session.stream(get(server.url("/")), record.handlers(false));
    for (int i = 0; i < 500 && server.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(server.requests().empty());
  }
  std::lock_guard lock(record.mutex);
  EXPECT_EQ(record.completions, 1);
  ASSERT_TRUE(record.error);
  EXPECT_EQ(record.error->code, urlerror::kCancelled);
}

TEST(CurlSession, CallbacksRunOnTheSessionWorkerNotTheCaller) {
  LoopbackServer server([](Connection& c, const ReceivedRequest&) { c.respond(200, {}, "x"); });
  CurlSession session(testConfig());
  std::promise<std::thread::id> where;
  session.send(get(server.url("/")), 100, [&](BufferedResult) { where.set_value(std::this_thread::get_id()); });
  auto future = where.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace vobbin::net
