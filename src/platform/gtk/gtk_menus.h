// Menus as GtkMenus, the status item through AppIndicator, and the
// editing and window commands that menu items without an action send.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/windows.h"

namespace vobbin::platform::gtk {

class Backend;
class GtkWindowImpl;

// Runs an action-less item's command ("copy:", "performClose:", ...) on the
// window, or on the focused one when `window` is null.
void performSelector(Backend& backend, const std::string& selector, GtkWindowImpl* window);

class GtkMenuItemImpl final : public MenuItem {
 public:
  GtkMenuItemImpl(Backend& backend, const std::string& title, const std::string& keyEquivalent, unsigned modifiers,
                  std::function<void()> action, const std::string& selector);
  ~GtkMenuItemImpl() override;
  void setTitle(const std::string& title) override;
  std::string title() const override { return title_; }

  GtkWidget* widget() const { return item_; }
  // The accelerator of the key equivalent; false when the item has none.
  bool accelerator(guint* key, GdkModifierType* modifiers) const;
  // The item's command, sent to `window` (or the focused window) when it has no action.
  void perform(GtkWindowImpl* window);

 private:
  static void onActivate(GtkMenuItem*, gpointer self);
  Backend& backend_;
  GtkWidget* item_;
  std::string title_;
  guint key_ = 0;
  GdkModifierType modifiers_ = static_cast<GdkModifierType>(0);
  std::function<void()> action_;
  std::string selector_;
};

class GtkMenuImpl final : public Menu {
 public:
  explicit GtkMenuImpl(Backend& backend);
  ~GtkMenuImpl() override;
  std::shared_ptr<MenuItem> addItem(const std::string& title, const std::string& keyEquivalent, unsigned modifiers,
                                    std::function<void()> action, const std::string& selector) override;
  void addSeparator() override;
  void addSubmenu(const std::string& title, std::shared_ptr<Menu> submenu) override;
  std::vector<std::string> itemTitles() const override;

  GtkMenu* gtkMenu() const { return GTK_MENU(menu_); }
  // Every item of this menu and its submenus.
  void collectItems(std::vector<std::shared_ptr<GtkMenuItemImpl>>& out) const;

 private:
  static void onShow(GtkWidget*, gpointer self);
  static void onHide(GtkWidget*, gpointer self);
  struct Entry {
    std::shared_ptr<GtkMenuItemImpl> item;
    std::string submenuTitle;
    std::shared_ptr<GtkMenuImpl> submenu;
  };
  Backend& backend_;
  GtkWidget* menu_;
  std::vector<Entry> entries_;
};

// The main menu's key equivalents as one accelerator group for our windows.
GtkAccelGroup* makeAcceleratorGroup(const GtkMenuImpl& menu);

class GtkStatusItemImpl final : public StatusItem {
 public:
  GtkStatusItemImpl(const std::string& identifier, bool useIndicator);
  ~GtkStatusItemImpl() override;
  void setTitle(const std::string& title) override;
  void setMenu(std::shared_ptr<Menu> menu) override;

 private:
  void* indicator_ = nullptr;  // AppIndicator*, when a session bus exists
  GtkWidget* placeholderMenu_ = nullptr;
  std::shared_ptr<GtkMenuImpl> menu_;
};

}  // namespace vobbin::platform::gtk
