// Windows and panels as GtkWindows.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <vector>

#include "platform/windows.h"

namespace vobbin::platform::gtk {

class Backend;

class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(Backend& backend, const WindowOptions& options);
  ~GtkWindowImpl() override;
  GtkWindowImpl(const GtkWindowImpl&) = delete;
  GtkWindowImpl& operator=(const GtkWindowImpl&) = delete;

  void setTitle(const std::string& title) override;
  Rect frame() const override;
  void setFrameOrigin(Point origin) override;
  void setFrame(Rect frame) override;
  void setContentView(std::shared_ptr<WebView> view) override;
  void orderFront() override;
  void orderFrontRegardless() override;
  void makeKeyAndOrderFront() override;
  void orderOut() override;
  bool isVisible() const override;
  bool isMiniaturized() const override { return iconified_; }
  void deminiaturize() override;
  void center() override;
  void setIgnoresMouseEvents(bool ignores) override;
  bool ignoresMouseEvents() const override { return ignoresMouse_; }
  void setAcceptsMouseMovedEvents(bool accepts) override { acceptsMouseMoved_ = accepts; }
  void addChildWindow(std::shared_ptr<Window> child) override;
  void removeChildWindow(Window& child) override;
  Window* parentWindow() const override { return parent_; }
  void setWillCloseHandler(std::function<void()> handler) override { willClose_ = std::move(handler); }
  void setPointerHandler(std::function<bool(const PointerEvent&)> handler) override {
    pointerHandler_ = std::move(handler);
  }

  GtkWindow* gtkWindow() const { return GTK_WINDOW(window_); }
  WindowStyle style() const { return options_.style; }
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

 private:
  static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onConfigureEvent(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean onWindowState(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean onDraw(GtkWidget*, cairo_t*, gpointer self);
  static void onRealize(GtkWidget*, gpointer self);
  static void onMap(GtkWidget*, gpointer self);
  static void onActiveChanged(GObject*, GParamSpec*, gpointer self);

  void applyGeometry();
  void applyInputShape();
  void applyFunctions();
  void moveChildren();
  void showWindow(bool raise);
  bool usesMainMenuAccelerators() const { return options_.style != WindowStyle::Panel; }
  // Remembers where the window sits relative to its parent, for the parent's moves.
  void noteOffsetInParent();

  Backend& backend_;
  WindowOptions options_;
  GtkWidget* window_ = nullptr;
  std::shared_ptr<WebView> content_;
  Rect frame_;
  bool pendingGeometry_ = false;
  double pendingSince_ = 0;
  bool iconified_ = false;
  bool ignoresMouse_ = false;
  bool acceptsMouseMoved_ = false;
  std::function<void()> willClose_;
  std::function<bool(const PointerEvent&)> pointerHandler_;

  GtkWindowImpl* parent_ = nullptr;
  Point offsetInParent_;
  bool hiddenWithParent_ = false;
  std::vector<std::shared_ptr<GtkWindowImpl>> children_;

  // Click counting and the state of a press the handler took.
  guint32 lastPressTime_ = 0;
  Point lastPressPoint_;
  guint lastPressButton_ = 0;
  int clickCount_ = 0;
  bool pressConsumed_ = false;
};

}  // namespace vobbin::platform::gtk
