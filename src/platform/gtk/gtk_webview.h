// Web views as WebKitWebViews, each with its own ephemeral context.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/core/webview_base.h"

namespace vobbin::platform::gtk {

// Puts one WebKitWebView behind the WebViewBase interface: callers load file URLs and run scripts
// through the overrides, and script results come back through completion callbacks. The static
// handlers get the object back from their last argument. GtkWindowImpl finds this class by
// dynamic_cast and hosts its widget; a content view of another class leaves the window empty.
class GtkWebViewImpl final : public WebViewBase {
 public:
  // `extensionsDirectory` holds the web-process extension module.
  GtkWebViewImpl(const WebViewConfiguration& configuration, Rect frame, const std::string& extensionsDirectory);
  ~GtkWebViewImpl() override;
  GtkWebViewImpl(const GtkWebViewImpl&) = delete;
  GtkWebViewImpl& operator=(const GtkWebViewImpl&) = delete;

  Rect bounds() const override;
  void loadFileUrl(const std::string& fileUrl, const std::string& readAccessPath) override;
  void evaluateJavaScript(const std::string& script) override;
  void callAsyncJavaScript(const std::string& body, std::function<void(ScriptResult)> completion) override;
  void evaluateJavaScript(const std::string& script, std::function<void(ScriptResult)> completion) override;
  void setDrawsBackground(bool draws) override;

  // setContentView() takes this widget out of its present parent before adding it, since a GTK
  // widget has one parent at a time.
  GtkWidget* widget() const { return GTK_WIDGET(view_); }
  WebKitWebView* webKitView() const { return view_; }

  struct SchemeState;

 private:
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static void onProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean onUserMessage(WebKitWebView*, WebKitUserMessage*, gpointer self);

  Rect frame_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* contentManager_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // A shared_ptr accepts the type merely declared above, because its deleter is fixed where the
  // state is created.
  std::shared_ptr<SchemeState> scheme_;
};

}  // namespace vobbin::platform::gtk
