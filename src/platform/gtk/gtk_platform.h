// The real desktop backend: GTK 3, WebKitGTK 4.1 and X11.
#pragma once

#include <memory>

#include "platform/platform.h"

struct _WebKitWebView;
struct _GtkWindow;
struct _GtkMenu;

namespace vobbin::platform::gtk {

// Initialises GTK on X11 (XWayland under a Wayland session); nullptr when no
// display can be opened. GTK's own options are taken out of argv.
std::unique_ptr<Platform> makeGtkPlatform(int argc, char** argv);

// The toolkit objects behind the interfaces, for tests; nullptr for objects
// of another backend.
_GtkWindow* gtkWindowOf(Window& window);
_WebKitWebView* webKitViewOf(WebView& view);
_GtkMenu* gtkMenuOf(Menu& menu);

}  // namespace vobbin::platform::gtk
