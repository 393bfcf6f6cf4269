// Windows and panels as GtkWindows.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/core/window_base.h"

namespace vobbin::platform::gtk {

class Backend;

class GtkWindowImpl final : public WindowBase {
 public:
  GtkWindowImpl(Backend& backend, const WindowOptions& options);
  ~GtkWindowImpl() override;

  void setContentView(std::shared_ptr<WebView> view) override;
  bool isVisible() const override;
  bool isMiniaturized() const override { return iconified_; }
  void deminiaturize() override;
  void center() override;

  GtkWindow* gtkWindow() const { return GTK_WINDOW(window_); }
  WindowStyle style() const { return options().style; }
  WebView* contentView() const { return content_.get(); }
  // The user (or a menu command) closes the window: will-close, then hide.
  void performClose();
  void performMiniaturize();
  void applyTaskbarHint();
  void swapAccelGroup(GtkAccelGroup* previous, GtkAccelGroup* next);
  // Sees the window's pointer events before GTK; true when consumed.
  bool filterPointerEvent(GdkEvent* event);

  // The window that owns a GDK window of ours, if any.
  static GtkWindowImpl* fromGdkWindow(GdkWindow* window);

 protected:
  void applyTitle() override;
  void applyFrame(const Rect& previous) override;
  void applyShow(ShowKind kind) override;
  void applyHide() override;
  bool isShown() const override;
  void applyIgnoresMouse() override;
  void applyAcceptsMouseMoved() override { selectMotion(); }
  void applyParent(WindowBase* parent) override;
  DoubleClickSettings doubleClickSettings() const override;

 private:
  static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onConfigureEvent(GtkWidget*, GdkEventConfigure*, gpointer self);
  // The manager's reports of a panel's moves, taken before GDK turns them
  // into events (see the definition).
  static GdkFilterReturn filterMoves(GdkXEvent* xevent, GdkEvent*, gpointer self);
  // A report of where the server or the manager put the window (root
  // coordinates, logical pixels): what the core's frame learns of it.
  void takeReport(Rect x11, bool synthetic);
  static gboolean onWindowState(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean onDraw(GtkWidget*, cairo_t*, gpointer self);
  static void onRealize(GtkWidget*, gpointer self);
  static void onUnrealize(GtkWidget*, gpointer self);
  static void onMap(GtkWidget*, gpointer self);
  static gboolean onMapEvent(GtkWidget*, GdkEvent*, gpointer self);
  // A panel's place, told the server directly (see the map handlers).
  void sayPanelPlace();
  static void onActiveChanged(GObject*, GParamSpec*, gpointer self);

  void applyGeometry();
  // Asks the server to move the window where the frame says, past the
  // toolkit; false when it cannot (not an X window yet).
  bool tellServerPlace();
  // Asks the server for the window's button-less moves only while they are wanted.
  void selectMotion();
  std::optional<Point> contentPoint(GdkWindow* window, double x, double y) const;
  void applyFunctions();
  // Kept above and on every desktop, as the options ask.
  void applyStanding();
  bool usesMainMenuAccelerators() const { return options().style != WindowStyle::Panel; }

  Backend& backend_;
  GtkWidget* window_ = nullptr;
  std::shared_ptr<WebView> content_;
  bool pendingGeometry_ = false;
  double pendingSince_ = 0;
  // The manager has told the panel's place in a report of its own: from then
  // on a real event's place is not taken (see onConfigureEvent).
  bool managerTellsPlace_ = false;
  bool iconified_ = false;
  // The X window whose moves selectMotion() manages (0: none yet), and
  // whether its button-less moves are asked for.
  unsigned long motionWindow_ = 0;
  bool motionSelected_ = true;

  // The other listeners of the panel's configure events hear of a size or a
  // monitor they have not heard of yet, not of every move.
  struct Heard {
    int width, height, monitor;
    bool operator==(const Heard&) const = default;
  };
  static Heard heardOf(const Rect& x11);
  void quietOtherListeners(const GdkEventConfigure& event);
  gulong configureHandler_ = 0;
  std::optional<Heard> heard_;
  GdkWindow* filtered_ = nullptr;  // the panel's window while its moves are filtered
  std::vector<gulong> quieted_;
};

}  // namespace vobbin::platform::gtk
