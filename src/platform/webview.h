// Web views: pages, the script-message channel, custom URL schemes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/geometry.h"
#include "common/json.h"

namespace vobbin::platform {

class WebView;

// A message a page posted to a script-message handler.
struct ScriptMessage {
  std::string handlerName;
  bool isMainFrame = false;
  std::optional<std::string> frameUrl;  // the sending frame's request URL
  std::optional<Json> body;             // nullopt when the value is not JSON-representable
  WebView* webView = nullptr;           // the receiving view (compared by identity)
};

struct NavigationAction {
  std::optional<std::string> url;
  bool mainFrame = true;
};

// One request to a custom URL scheme. Every call is made on the main thread;
// a task is answered once: response, data, finish — or a failure.
class URLSchemeTask {
 public:
  virtual ~URLSchemeTask() = default;
  // Unique for the process's life; never reused.
  virtual uint64_t taskId() const = 0;
  virtual std::string url() const = 0;
  virtual void didReceiveResponse(int statusCode, const std::map<std::string, std::string>& headers) = 0;
  virtual void didReceiveData(std::string bytes) = 0;
  virtual void didFinish() = 0;
  // `code` is a URL-loading error code (for example -1100 file does not exist).
  virtual void didFailWithError(int64_t code) = 0;
};

class URLSchemeHandler {
 public:
  virtual ~URLSchemeHandler() = default;
  virtual void startTask(std::shared_ptr<URLSchemeTask> task) = 0;
  // The web view no longer wants the answer; the task must not be answered after this.
  virtual void stopTask(const URLSchemeTask& task) = 0;
};

struct WebViewConfiguration {
  // Each view gets its own non-persistent store: nothing survives the process
  // and views share nothing.
  std::string messageHandlerName;
  std::function<void(const ScriptMessage&)> onScriptMessage;
  std::string documentStartScript;  // injected at document start, main frame only
  std::string customScheme;
  std::shared_ptr<URLSchemeHandler> schemeHandler;
  bool javaScriptCanOpenWindowsAutomatically = false;
  bool developerExtras = false;
  bool allowFileAccessFromFileURLs = false;
  bool drawsBackground = true;
};

// The outcome of an asynchronous script call.
struct ScriptResult {
  std::optional<std::string> error;  // set when the script threw or its promise rejected
  std::optional<Json> value;         // the settled value when JSON-representable
  bool isObjectOrArray = false;
};

class WebView {
 public:
  virtual ~WebView() = default;
  // The view's bounds in page coordinates (origin 0, 0).
  virtual Rect bounds() const = 0;
  virtual void loadFileUrl(const std::string& fileUrl, const std::string& readAccessPath) = 0;
  // Evaluates the script in the page; the result and any error are dropped.
  virtual void evaluateJavaScript(const std::string& script) = 0;
  // Runs `body` as the body of an async function in the main frame's page world.
  virtual void callAsyncJavaScript(const std::string& body, std::function<void(ScriptResult)> completion) = 0;
  virtual void evaluateJavaScript(const std::string& script, std::function<void(ScriptResult)> completion) = 0;
  virtual void removeScriptMessageHandler(const std::string& name) = 0;
  // Decides each navigation; false cancels it.
  virtual void setNavigationPolicy(std::function<bool(const NavigationAction&)> policy) = 0;
  virtual void setContentProcessTerminatedHandler(std::function<void()> handler) = 0;
  virtual void setDrawsBackground(bool draws) = 0;
};

}  // namespace vobbin::platform
