// The application object on the GTK main loop.
#pragma once

#include <memory>

#include "platform/application.h"

namespace vobbin::platform::gtk {

class Backend;
class SingleInstance;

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

 private:
  void userClosedWindow();
  void reopen();

  Backend& backend_;
  ApplicationDelegate* delegate_ = nullptr;
  std::shared_ptr<Menu> mainMenu_;
  std::unique_ptr<SingleInstance> instance_;
  bool terminating_ = false;
};

}  // namespace vobbin::platform::gtk
