// Everything the desktop provides, behind one object.
#pragma once

#include <memory>
#include <string>

#include "platform/application.h"
#include "platform/dispatch.h"
#include "platform/events.h"
#include "platform/file_dialogs.h"
#include "platform/secret_store.h"
#include "platform/webview.h"
#include "platform/windows.h"

namespace vobbin::platform {

// Gathers the desktop's services behind one abstract interface, so code that uses them need not
// name a backend. Services come back as references, which pass no ownership and leave no way to
// report one as absent, so an implementation needs an object for each. Windows, web views, menus
// and status items come from factory calls as shared pointers the caller co-owns.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual Application& application() = 0;
  virtual Dispatch& dispatch() = 0;
  virtual ProcessInfo& processInfo() = 0;
  virtual Bundle& bundle() = 0;
  virtual Screens& screens() = 0;
  virtual WindowList& windowList() = 0;
  virtual Pointer& pointer() = 0;
  virtual SystemEvents& systemEvents() = 0;
  virtual PreferencesProvider& preferences() = 0;
  virtual SecretStore& secretStore() = 0;
  virtual FileDialogs& fileDialogs() = 0;

  virtual std::shared_ptr<Window> makeWindow(const WindowOptions& options) = 0;
  virtual std::shared_ptr<WebView> makeWebView(const WebViewConfiguration& configuration, Rect frame) = 0;
  virtual std::shared_ptr<Menu> makeMenu(const std::string& title) = 0;
  // nullptr when the desktop has no status area.
  virtual std::shared_ptr<StatusItem> makeStatusItem() = 0;
};

}  // namespace vobbin::platform
