#include <gtest/gtest.h>

#include "net/http_session.h"

namespace vobbin::net {
namespace {

TEST(HttpTypes, HeadersAreFoundAndReplacedWhateverTheirCase) {
  HttpRequest request;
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
    EXPECT_EQ(next.header("Content-Type").has_value(), row.keepsBody) << row.status;
    EXPECT_EQ(next.header("Authorization"), "Bearer t");  // the caller's hook decides what to drop
  }
  HttpRequest get;
  get.url = "https://a.example/";
  EXPECT_EQ(proposedRedirect(get, 301, "https://c.example/").method, "GET");
}

}  // namespace
}  // namespace vobbin::net
