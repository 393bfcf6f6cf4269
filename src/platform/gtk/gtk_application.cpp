#include "platform/gtk/gtk_application.h"

#include <gtk/gtk.h>

#include <unistd.h>

#include <cstdio>

#include "platform/gtk/backend.h"
#include "platform/gtk/gtk_menus.h"
#include "platform/gtk/gtk_window.h"
#include "platform/gtk/main_queue.h"
#include "platform/gtk/single_instance.h"

// X headers last: they define macros such as Status and None.
#include <X11/Xlib.h>

namespace vobbin::platform::gtk {

namespace {
GtkApplicationImpl* gApplication = nullptr;  // the one application, for Xlib's handler
}  // namespace

GtkApplicationImpl::GtkApplicationImpl(Backend& backend) : backend_(backend) {
  backend_.onUserClosedWindow = [this] { userClosedWindow(); };
  gApplication = this;
  // In place of GDK's, which ends the process without a word to us.
  previousIOErrorHandler_ = XSetIOErrorHandler(&GtkApplicationImpl::displayLost);
}

GtkApplicationImpl::~GtkApplicationImpl() {
  backend_.onUserClosedWindow = nullptr;
  XSetIOErrorHandler(previousIOErrorHandler_);
  gApplication = nullptr;
}

int GtkApplicationImpl::displayLost(Display*) {
  // Xlib's calls fail from here on, and this must not return.
  static bool entered = false;
  if (!entered) {
    entered = true;
    std::fputs("Vobbin: the connection to the display was lost.\n", stderr);
    GtkApplicationImpl* self = gApplication;
    if (self && !self->terminating_ && self->delegate_) {
      self->terminating_ = true;
      self->delegate_->applicationDisplayLost();
    }
  }
  _exit(1);
}

void GtkApplicationImpl::setActivationPolicy(ActivationPolicy policy) { backend_.setActivationPolicy(policy); }

ActivationPolicy GtkApplicationImpl::activationPolicy() const { return backend_.activationPolicy(); }

void GtkApplicationImpl::run() {
  if (terminating_) return;
  // A termination the system asks for runs the shutdown steps, as terminate() does.
  sessionEnd_ = std::make_unique<SessionEnd>([this] { terminate(); });
  sessionEnd_->registerClient(sessionIdentifier_);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkApplicationImpl*>(data);
        if (!self->terminating_ && self->delegate_) self->delegate_->applicationDidFinishLaunching();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  // Wakeups wait for a step due within a frame; see main_queue.h.
  deferWakeupsWithinAFrame(true);
  gtk_main();
  deferWakeupsWithinAFrame(false);
  // From here on a signal has its default action again.
  sessionEnd_->stopSignals();
}

void GtkApplicationImpl::terminate() {
  if (terminating_) return;
  terminating_ = true;
  if (delegate_) delegate_->applicationWillTerminate();
  if (gtk_main_level() > 0) gtk_main_quit();
}

void GtkApplicationImpl::activateIgnoringOtherApps() {
  GtkWindowImpl* window = backend_.focusedWindow();
  if (window && window->isVisible() && window->style() != WindowStyle::Panel) window->makeKeyAndOrderFront();
}

void GtkApplicationImpl::setMainMenu(std::shared_ptr<Menu> menu) {
  mainMenu_ = std::move(menu);
  auto impl = std::dynamic_pointer_cast<GtkMenuImpl>(mainMenu_);
  backend_.setMainAccelGroup(impl ? makeAcceleratorGroup(*impl) : nullptr);
}

void GtkApplicationImpl::writeStandardOutput(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void GtkApplicationImpl::openURL(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) g_clear_error(&error);
}

bool GtkApplicationImpl::claimInstance(const std::string& key, const std::string& lockFolder) {
  if (instance_) return true;
  auto instance = std::make_unique<SingleInstance>([this] { reopen(); });
  if (!instance->claim(key, lockFolder)) return false;
  instance_ = std::move(instance);
  return true;
}

void GtkApplicationImpl::reopen() {
  if (delegate_ && !terminating_) (void)delegate_->applicationShouldHandleReopen(backend_.hasVisibleWindows());
}

void GtkApplicationImpl::userClosedWindow() {
  if (!delegate_ || terminating_ || backend_.hasVisibleWindows()) return;
  if (delegate_->applicationShouldTerminateAfterLastWindowClosed()) terminate();
}

}  // namespace vobbin::platform::gtk
