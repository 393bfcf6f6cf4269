/*
 * Checks the request rules that need no connection: header access, what a redirected request
 * carries over, and which redirects may be followed. proposedRedirect builds the next request from
 * the old one, a status and a location, while sameOrigin and redirectAllowed only judge a pair of
 * URLs. The tests call proposedRedirect even for locations that redirectAllowed refuses, so
 * building a request is no sign that it may be sent.
 */
#include <gtest/gtest.h>

#include "net/http_session.h"

namespace vobbin::net {
namespace {

TEST(HttpTypes, HeadersAreFoundAndReplacedWhateverTheirCase) {
  HttpRequest request;
  // The same header is stored twice in different case. Lookup returns the first, and setHeader
  // must leave just one of them, so three entries become two.
  request.headers = {{"Content-Type", "text/plain"}, {"X-A", "1"}, {"content-type", "x"}};
  EXPECT_EQ(request.header("CONTENT-TYPE"), "text/plain");
  request.setHeader("content-TYPE", "application/json");
  EXPECT_EQ(request.headers.size(), 2u);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  request.removeHeader("x-a");
  EXPECT_FALSE(request.header("X-A"));
}

TEST(HttpTypes, ProposedRedirectKeepsOrDropsTheBodyByStatus) {
  HttpRequest post;
  post.method = "POST";
  post.url = "https://a.example/start";
  post.body = "{}";
  post.setHeader("Content-Type", "application/json");
  post.setHeader("Authorization", "Bearer t");
  // 301, 302 and 303 turn the POST into a GET without a body; 307 and 308 repeat the method and
  // the body.
  struct Row {
    int status;
    std::string method;
    bool keepsBody;
  } rows[] = {{301, "GET", false}, {302, "GET", false}, {303, "GET", false}, {307, "POST", true}, {308, "POST", true}};
  for (const auto& row : rows) {
    HttpRequest next = proposedRedirect(post, row.status, "https://b.example/next");
    EXPECT_EQ(next.url, "https://b.example/next");
    EXPECT_EQ(next.method, row.method) << row.status;
    EXPECT_EQ(next.body.has_value(), row.keepsBody) << row.status;
    // Content-Type describes the body, so it has to go exactly when the body goes.
    EXPECT_EQ(next.header("Content-Type").has_value(), row.keepsBody) << row.status;
  }
  HttpRequest get;
  get.url = "https://a.example/";
  EXPECT_EQ(proposedRedirect(get, 301, "https://c.example/").method, "GET");
}

TEST(HttpTypes, CredentialsStayWithTheirOrigin) {
  HttpRequest original;
  original.url = "https://api.example/v1/start";
  original.setHeader("Authorization", "Bearer t");
  original.setHeader("Cookie", "s=1");
  original.setHeader("X-Vobbin-Version", "1.0");
  // Origin and permission are separate questions: another https host or port may be followed, but
  // without credentials. The host is compared whole, so api.example.evil does not count as
  // api.example.
  struct Row {
    const char* location;
    bool sameOrigin;
    bool allowed;
  } rows[] = {
      {"https://api.example/v1/next", true, true},
      {"https://API.Example:443/other?q=1", true, true},  // host case and the default port
      {"https://cdn.example/v1/next", false, true},
      {"https://api.example:8443/v1/next", false, true},
      {"https://api.example.evil/v1/next", false, true},
      {"http://api.example/v1/next", false, false},  // never down to plain http
      {"http://cdn.example/", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.location);
    EXPECT_EQ(sameOrigin(original.url, row.location), row.sameOrigin);
    EXPECT_EQ(redirectAllowed(original.url, row.location), row.allowed);
    HttpRequest next = proposedRedirect(original, 307, row.location);
    EXPECT_EQ(next.header("Authorization").has_value(), row.sameOrigin);
    EXPECT_EQ(next.header("Cookie").has_value(), row.sameOrigin);
    EXPECT_EQ(next.header("X-Vobbin-Version"), "1.0") << "other headers go along";
  }
  // From plain http, an upgrade is followed, without credentials: the origin changed.
  HttpRequest plain = original;
  // The copy still carries Authorization, so its absence after the upgrade is the work of
  // proposedRedirect.
  plain.url = "http://api.example/";
  EXPECT_TRUE(redirectAllowed(plain.url, "https://api.example/"));
  EXPECT_FALSE(proposedRedirect(plain, 301, "https://api.example/").header("Authorization"));
  EXPECT_TRUE(redirectAllowed(plain.url, "http://other.example/"));
  EXPECT_FALSE(redirectAllowed(original.url, "not a url"));
}

}  // namespace
}  // namespace vobbin::net
