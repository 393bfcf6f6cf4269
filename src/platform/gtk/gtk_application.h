// The application object on the GTK main loop.
#pragma once

#include <memory>
#include <string>

#include "platform/application.h"
#include "platform/gtk/session_end.h"

struct _XDisplay;  // Xlib's Display, without its macros

namespace vobbin::platform::gtk {

class Backend;
class SingleInstance;

// Must not be copied or moved: the backend's callback, the idle source and Xlib's error handler
// all reach it by address.
class GtkApplicationImpl final : public Application {
 public:
  explicit GtkApplicationImpl(Backend& backend);
  ~GtkApplicationImpl() override;
  GtkApplicationImpl(const GtkApplicationImpl&) = delete;
  GtkApplicationImpl& operator=(const GtkApplicationImpl&) = delete;
  void setDelegate(ApplicationDelegate* delegate) override { delegate_ = delegate; }
  void setActivationPolicy(ActivationPolicy policy) override;
  ActivationPolicy activationPolicy() const override;
  void run() override;
  void terminate() override;
  void activateIgnoringOtherApps() override;
  void setMainMenu(std::shared_ptr<Menu> menu) override;
  void writeStandardOutput(const std::string& text) override;
  void openURL(const std::string& url) override;
  bool claimInstance(const std::string& key, const std::string& lockFolder) override;
  // The name the desktop session knows us by.
  void setSessionIdentifier(const std::string& identifier) { sessionIdentifier_ = identifier; }

 private:
  // Terminates only when no window is visible any more and the delegate agrees.
  void userClosedWindow();
  void reopen();
  // Xlib ends the process if an I/O error handler returns, so this one leaves through _exit().
  static int displayLost(_XDisplay* display);

  Backend& backend_;
  // Not owned; may be null, and is tested before each call.
  ApplicationDelegate* delegate_ = nullptr;
  std::shared_ptr<Menu> mainMenu_;
  // Set only once a claim succeeds; later claims then return true at once.
  std::unique_ptr<SingleInstance> instance_;
  // Never goes back to false. It is set before the delegate is told, so a nested terminate() does
  // nothing.
  bool terminating_ = false;
  std::string sessionIdentifier_ = "vobbin";
  // Null until run() creates it.
  std::unique_ptr<SessionEnd> sessionEnd_;
  int (*previousIOErrorHandler_)(_XDisplay*) = nullptr;
};

}  // namespace vobbin::platform::gtk
