/*
 * Decides from strings and message fields alone whether a page may load a URL and whether a script
 * message is accepted. Both rules turn the file URL into a standardised absolute path before
 * comparing it, and a missing or unconvertible value means refusal.
 */
#include "app/navigation_policy.h"

#include "common/url.h"

namespace vobbin {

bool isFileUrl(const std::string& url) {
  auto parsed = parseUrl(url);
  return parsed && parsed->scheme == "file";
}

namespace {
std::optional<std::string> standardizedFilePath(const std::string& url) {
  auto path = pathFromFileUrl(url);
  if (!path || path->empty() || path->front() != '/') return std::nullopt;
  return standardizePath(*path);
}
}  // namespace

bool navigationAllowed(const std::optional<std::string>& url, const std::optional<std::string>& resourcesPath) {
  if (!url || !resourcesPath) return false;
  auto path = standardizedFilePath(*url);
  if (!path) return false;
  std::string root = standardizePath(*resourcesPath);
  // The closing slash keeps siblings out: "/app/res" becomes "/app/res/", which is no prefix of
  // "/app/res2/a.html". The root "/" already ends in one.
  if (root != "/") root += "/";
  return path->size() > root.size() && path->compare(0, root.size(), root) == 0;
}

bool originGate(const platform::ScriptMessage& message, const platform::WebView* view,
                const std::optional<std::string>& resource) {
  if (message.handlerName != kPageMessageHandler) return false;
  if (!message.isMainFrame) return false;
  if (!message.frameUrl || !isFileUrl(*message.frameUrl)) return false;
  if (!message.body || !message.body->is_object()) return false;
  // PageBridge reads the type as a string without checking again, so this test must stay.
  auto type = message.body->find("type");
  if (type == message.body->end() || !type->is_string()) return false;
  // The null test matters: without it, a message with no view would match a bridge that has no
  // view yet.
  if (message.webView == nullptr || message.webView != view) return false;
  if (!resource) return false;
  return frameUrlMatchesResource(*message.frameUrl, *resource);
}

bool frameUrlMatchesResource(const std::string& frameUrl, const std::string& resourcePath) {
  auto path = standardizedFilePath(frameUrl);
  return path && *path == standardizePath(resourcePath);
}

}  // namespace vobbin
