// Menu bookkeeping every backend keeps the same way: items with their key
// equivalents, actions and commands, separators and submenus, their titles.
// A backend derives and supplies only the toolkit calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/windows.h"

namespace vobbin::platform {

class MenuItemBase : public MenuItem {
 public:
  void setTitle(const std::string& title) final;
  std::string title() const final { return title_; }

  const std::string& keyEquivalent() const { return keyEquivalent_; }
  unsigned modifiers() const { return modifiers_; }
  // The command ("copy:", "performClose:", ...) of an item without an action.
  const std::string& selector() const { return selector_; }
  // Runs the item's action; false when it has none (its command is the caller's).
  bool runAction() const;

 protected:
  MenuItemBase(std::string title, std::string keyEquivalent, unsigned modifiers, std::function<void()> action,
               std::string selector);
  virtual void applyTitle() = 0;

 private:
  std::string title_;
  std::string keyEquivalent_;
  unsigned modifiers_ = 0;
  std::function<void()> action_;
  std::string selector_;
};

class MenuBase : public Menu {
 public:
  std::shared_ptr<MenuItem> addItem(const std::string& title, const std::string& keyEquivalent, unsigned modifiers,
                                    std::function<void()> action, const std::string& selector = {}) final;
  void addSeparator() final;
  void addSubmenu(const std::string& title, std::shared_ptr<Menu> submenu) final;
  // "-" for a separator, the title of an item or submenu.
  std::vector<std::string> itemTitles() const final;

  struct Entry {
    std::shared_ptr<MenuItemBase> item;  // none for a separator or a submenu
    std::string submenuTitle;
    std::shared_ptr<MenuBase> submenu;  // none for a submenu of another backend
    bool isSeparator() const { return !item && submenuTitle.empty() && !submenu; }
  };
  const std::vector<Entry>& entries() const { return entries_; }
  // Every item of this menu and its submenus, in order.
  void collectItems(std::vector<std::shared_ptr<MenuItemBase>>& out) const;

 protected:
  MenuBase() = default;
  virtual std::shared_ptr<MenuItemBase> makeItem(const std::string& title, const std::string& keyEquivalent,
                                                 unsigned modifiers, std::function<void()> action,
                                                 const std::string& selector) = 0;
  virtual void appendItem(MenuItemBase& item) = 0;
  virtual void appendSeparator() = 0;
  virtual void appendSubmenu(const std::string& title, MenuBase* submenu) = 0;

 private:
  std::vector<Entry> entries_;
};

}  // namespace vobbin::platform
