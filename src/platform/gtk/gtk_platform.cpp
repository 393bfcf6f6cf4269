#include "platform/gtk/gtk_platform.h"

#include <gtk/gtk.h>

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>

#include "common/files.h"
#include "platform/gtk/backend.h"
#include "platform/gtk/desktop.h"
#include "platform/gtk/file_dialogs.h"
#include "platform/gtk/gtk_application.h"
#include "platform/gtk/gtk_menus.h"
#include "platform/gtk/gtk_webview.h"
#include "platform/gtk/gtk_window.h"
#include "platform/gtk/main_queue.h"
#include "platform/gtk/system_events.h"
#include "platform/gtk/x11_window_list.h"
#include "platform/posix/posix_services.h"
#ifdef VOBBIN_HAS_SECRET_GTK
#include "platform/gtk/secret/libsecret_store.h"
#endif

namespace vobbin::platform::gtk {

// ---- Backend ----

GdkMonitor* primaryGdkMonitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

Rect Backend::primaryMonitor() const {
  if (GdkMonitor* monitor = primaryGdkMonitor()) {
    GdkRectangle r{};
    gdk_monitor_get_geometry(monitor, &r);
    return rectFromGdk(r);
  }
  return Rect{};
}

int Backend::windowScale() const {
  GdkMonitor* monitor = primaryGdkMonitor();
  return monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
}

void Backend::setActivationPolicy(ActivationPolicy policy) {
  policy_ = policy;
  for (auto* window : windows_) window->applyTaskbarHint();
}

void Backend::addWindow(GtkWindowImpl* window) { windows_.push_back(window); }

void Backend::removeWindow(GtkWindowImpl* window) {
  std::erase(windows_, window);
  if (lastActive_ == window) lastActive_ = nullptr;
}

GtkWindowImpl* Backend::focusedWindow() const {
  for (auto* window : windows_) {
    if (gtk_window_is_active(window->gtkWindow())) return window;
  }
  return lastActive_;
}

bool Backend::hasVisibleWindows() const {
  return std::any_of(windows_.begin(), windows_.end(), [](GtkWindowImpl* w) {
    return w->style() != WindowStyle::Panel && w->isVisible();
  });
}

void Backend::setMainAccelGroup(GtkAccelGroup* group) {
  GtkAccelGroup* previous = accelGroup_;
  accelGroup_ = group;
  for (auto* window : windows_) window->swapAccelGroup(previous, group);
  if (previous) g_object_unref(previous);
}

void Backend::setMenuShown(const void* menu, bool shown) {
  if (shown) {
    shownMenus_.insert(menu);
  } else {
    shownMenus_.erase(menu);
  }
  mainQueue_.setMenuTracking(!shownMenus_.empty());
}

// ---- Platform ----

namespace {

// Our pointer handlers see a window's pointer events before GTK does.
void dispatchEvent(GdkEvent* event, gpointer) {
  switch (event->type) {
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_MOTION_NOTIFY:
      if (GtkWindowImpl* window = GtkWindowImpl::fromGdkWindow(event->any.window)) {
        if (window->filterPointerEvent(event)) return;
      }
      break;
    default:
      break;
  }
  gtk_main_do_event(event);
}

std::string extensionsDirectory(const std::string& executable) {
  // <bundle>/Contents/MacOS/<exe> -> <bundle>/Contents/Frameworks/webkit-extensions
  std::string path = joinPath(parentPath(parentPath(executable)), "Frameworks/webkit-extensions");
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved)) return resolved;
  return path;
}

#ifndef VOBBIN_HAS_SECRET_GTK
// Without the Secret Service backend there is no store to ask.
class NoSecretStore final : public SecretStore {
 public:
  SecretResult copyGenericPassword(const SecretLookup&) override {
    return SecretResult{secretstatus::kNotAvailable, std::nullopt};
  }
};
using LibsecretStore = NoSecretStore;
#endif

class GtkPlatform final : public Platform {
 public:
  // `argc`/`argv` are the process's arguments as given, before GTK took its own.
  GtkPlatform(int argc, char** argv)
      : processInfo_(argc, argv),
        bundle_(PlistBundle::forRunningExecutable()),
        backend_(dispatch_.gtkMain()),
        application_(backend_),
        screens_(backend_),
        windowList_(backend_),
        pointer_(backend_) {
    auto identifier = bundle_->infoValue("CFBundleIdentifier");
    identifier_ = identifier && identifier->is_string() && !identifier->get<std::string>().empty()
                      ? identifier->get<std::string>()
                      : std::string("vobbin");
    preferences_ = std::make_unique<JsonPreferencesProvider>(JsonPreferencesProvider::defaultDirectory(), identifier_);
    application_.setSessionIdentifier(identifier_);
    extensions_ = extensionsDirectory(bundle_->executablePath());
  }

  Application& application() override { return application_; }
  Dispatch& dispatch() override { return dispatch_; }
  ProcessInfo& processInfo() override { return processInfo_; }
  Bundle& bundle() override { return *bundle_; }
  Screens& screens() override { return screens_; }
  WindowList& windowList() override { return windowList_; }
  Pointer& pointer() override { return pointer_; }
  SystemEvents& systemEvents() override { return systemEvents_; }
  PreferencesProvider& preferences() override { return *preferences_; }
  SecretStore& secretStore() override { return secrets_; }
  FileDialogs& fileDialogs() override { return fileDialogs_; }

  std::shared_ptr<Window> makeWindow(const WindowOptions& options) override {
    return std::make_shared<GtkWindowImpl>(backend_, options);
  }
  std::shared_ptr<WebView> makeWebView(const WebViewConfiguration& configuration, Rect frame) override {
    return std::make_shared<GtkWebViewImpl>(configuration, frame, extensions_);
  }
  // GTK menus show no title of their own.
  std::shared_ptr<Menu> makeMenu(const std::string&) override { return std::make_shared<GtkMenuImpl>(backend_); }
  std::shared_ptr<StatusItem> makeStatusItem() override {
    auto resources = bundle_->resourcesPath();
    std::optional<std::string> icons;
    if (resources) icons = *resources + "/icons";
    return std::make_shared<GtkStatusItemImpl>(identifier_, sessionBusReachable(), icons);
  }

 private:
  PosixProcessInfo processInfo_;
  std::unique_ptr<PlistBundle> bundle_;
  std::string identifier_;
  std::unique_ptr<JsonPreferencesProvider> preferences_;
  std::string extensions_;
  GtkDispatch dispatch_;
  Backend backend_;
  GtkApplicationImpl application_;
  GtkScreens screens_;
  X11WindowList windowList_;
  GtkPointer pointer_;
  GtkSystemEvents systemEvents_;
  LibsecretStore secrets_;
  GtkFileDialogs fileDialogs_;
};

// A DRM render node is what a hardware GL driver needs; without one, or
// when software GL is asked for, Mesa renders on the CPU.
bool gpuRenderingAvailable() {
  const char* software = g_getenv("LIBGL_ALWAYS_SOFTWARE");
  if (software && *software && std::string(software) != "0") return false;
  GDir* dri = g_dir_open("/dev/dri", 0, nullptr);
  if (!dri) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(dri)) {
    if (g_str_has_prefix(name, "renderD")) { found = true; break; }
  }
  g_dir_close(dri);
  return found;
}

// The engine's allocator returns freed memory to the system from a thread
// that, once anything was freed, wakes every 100 ms until all of it is
// returned; here something is freed every second (each tick sent to the pet
// page), so the thread never rests. Once a second is as good for a process
// this small. The knob is the allocator's own exported setting; it is left
// alone unless it holds the known default.
void slowDownAllocatorScavenger() {
  constexpr double kDefaultPeriodMs = 100;
  constexpr double kPeriodMs = 1000;
  void* symbol = dlsym(RTLD_DEFAULT, "pas_scavenger_period_in_milliseconds");
  if (!symbol) return;
  double period = 0;
  std::memcpy(&period, symbol, sizeof period);
  if (period != kDefaultPeriodMs) return;
  std::memcpy(symbol, &kPeriodMs, sizeof kPeriodMs);
}

}  // namespace

std::unique_ptr<Platform> makeGtkPlatform(int argc, char** argv) {
  // The process's arguments as given, before GTK takes its own out.
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
  std::vector<char*> original;
  for (auto& a : arguments) original.push_back(a.data());
  original.push_back(nullptr);

  // The backend speaks X11; a Wayland session runs it through XWayland.
  gdk_set_allowed_backends("x11");
  // Without a GPU, Mesa's software renderer composites the web views; a
  // worker thread per core costs more in hand-offs than a view this small
  // (the pet) takes to draw. The web processes inherit it; a user's own
  // choice stays.
  g_setenv("LP_NUM_THREADS", "0", FALSE);
  // With GL in software, WebKit painting page tiles through it costs more
  // than painting them on the CPU (about an eighth of the animating cat's
  // CPU under Xvfb).
  if (!gpuRenderingAvailable()) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  if (!gtk_init_check(&argc, &argv)) return nullptr;
  slowDownAllocatorScavenger();
  gdk_event_handler_set(dispatchEvent, nullptr, nullptr);
  return std::make_unique<GtkPlatform>(static_cast<int>(arguments.size()), original.data());
}

_GtkWindow* gtkWindowOf(Window& window) {
  auto* impl = dynamic_cast<GtkWindowImpl*>(&window);
  return impl ? impl->gtkWindow() : nullptr;
}

_WebKitWebView* webKitViewOf(WebView& view) {
  auto* impl = dynamic_cast<GtkWebViewImpl*>(&view);
  return impl ? impl->webKitView() : nullptr;
}

_GtkMenu* gtkMenuOf(Menu& menu) {
  auto* impl = dynamic_cast<GtkMenuImpl*>(&menu);
  return impl ? impl->gtkMenu() : nullptr;
}

}  // namespace vobbin::platform::gtk
