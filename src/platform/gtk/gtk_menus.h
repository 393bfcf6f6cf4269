// Menus as GtkMenus, the status item through AppIndicator, and the
// editing and window commands that menu items without an action send.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/menu_base.h"

namespace vobbin::platform::gtk {

class Backend;
class GtkWindowImpl;

// Runs an action-less item's command ("copy:", "performClose:", ...) on the
// window, or on the focused one when `window` is null.
void performSelector(Backend& backend, const std::string& selector, GtkWindowImpl* window);

class GtkMenuItemImpl final : public MenuItemBase {
 public:
  GtkMenuItemImpl(Backend& backend, const std::string& title, const std::string& keyEquivalent, unsigned modifiers,
                  std::function<void()> action, const std::string& selector);
  ~GtkMenuItemImpl() override;

  GtkWidget* widget() const { return item_; }
  // The accelerator of the key equivalent; false when the item has none.
  bool accelerator(guint* key, GdkModifierType* modifiers) const;
  // The item's command, sent to `window` (or the focused window) when it has no action.
  void perform(GtkWindowImpl* window);

 protected:
  void applyTitle() override;

 private:
  static void onActivate(GtkMenuItem*, gpointer self);
  Backend& backend_;
  GtkWidget* item_;
  guint key_ = 0;
  GdkModifierType modifiers_ = static_cast<GdkModifierType>(0);
};

class GtkMenuImpl final : public MenuBase {
 public:
  explicit GtkMenuImpl(Backend& backend);
  ~GtkMenuImpl() override;

  GtkMenu* gtkMenu() const { return GTK_MENU(menu_); }

 protected:
  std::shared_ptr<MenuItemBase> makeItem(const std::string& title, const std::string& keyEquivalent,
                                         unsigned modifiers, std::function<void()> action,
                                         const std::string& selector) override;
  void appendItem(MenuItemBase& item) override;
  void appendSeparator() override;
  void appendSubmenu(const std::string& title, MenuBase* submenu) override;

 private:
  static void onShow(GtkWidget*, gpointer self);
  static void onHide(GtkWidget*, gpointer self);
  Backend& backend_;
  GtkWidget* menu_;
};

// The main menu's key equivalents as one accelerator group for our windows.
GtkAccelGroup* makeAcceleratorGroup(const GtkMenuImpl& menu);

// The status item's icon: <iconFolder>/vobbin-status.svg.
inline constexpr const char* kStatusIconName = "vobbin-status";

class GtkStatusItemImpl final : public StatusItem {
 public:
  // Without `useIndicator` (no session bus) there is no item.
  GtkStatusItemImpl(const std::string& identifier, bool useIndicator, const std::optional<std::string>& iconFolder);
  ~GtkStatusItemImpl() override;
  void setTitle(const std::string& title) override;
  void setMenu(std::shared_ptr<Menu> menu) override;

 private:
  void* indicator_ = nullptr;  // AppIndicator*, when a session bus exists
  GtkWidget* placeholderMenu_ = nullptr;
  std::shared_ptr<GtkMenuImpl> menu_;
};

}  // namespace vobbin::platform::gtk
