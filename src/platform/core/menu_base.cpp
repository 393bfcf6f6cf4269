/*
 * Keeps a menu's entries in a table parallel to the toolkit's own menu. Each add call goes to the
 * backend's make and append hooks first and records the entry afterwards, so table order is
 * display order. Titles and items are later read from the table, without asking the toolkit.
 */
#include "platform/core/menu_base.h"

namespace vobbin::platform {

MenuItemBase::MenuItemBase(std::string title, std::string keyEquivalent, unsigned modifiers,
                           std::function<void()> action, std::string selector)
    : title_(std::move(title)),
      keyEquivalent_(std::move(keyEquivalent)),
      modifiers_(modifiers),
      action_(std::move(action)),
      selector_(std::move(selector)) {}

void MenuItemBase::setTitle(const std::string& title) {
  // Stored before the hook runs, so a backend can read the new text through title().
  title_ = title;
  applyTitle();
}

bool MenuItemBase::runAction() const {
  if (!action_) return false;
  auto action = action_;  // the action may retitle or drop the item
  action();
  return true;
}

std::shared_ptr<MenuItem> MenuBase::addItem(const std::string& title, const std::string& keyEquivalent,
                                            unsigned modifiers, std::function<void()> action,
                                            const std::string& selector) {
  auto item = makeItem(title, keyEquivalent, modifiers, std::move(action), selector);
  // The result of makeItem is dereferenced here, so a backend must not return null.
  appendItem(*item);
  entries_.push_back(Entry{item, {}, nullptr});
  return item;
}

void MenuBase::addSeparator() {
  appendSeparator();
  entries_.push_back(Entry{});
}

void MenuBase::addSubmenu(const std::string& title, std::shared_ptr<Menu> submenu) {
  // A menu of another backend casts to null; the hook then gets null and the entry keeps only the
  // title.
  auto base = std::dynamic_pointer_cast<MenuBase>(submenu);
  appendSubmenu(title, base.get());
  entries_.push_back(Entry{nullptr, title, base});
}

std::vector<std::string> MenuBase::itemTitles() const {
  std::vector<std::string> out;
  for (const auto& entry : entries_) {
    if (entry.item) {
      out.push_back(entry.item->title());
    } else if (entry.isSeparator()) {
      out.emplace_back("-");
    } else {
      out.push_back(entry.submenuTitle);
    }
  }
  return out;
}

void MenuBase::collectItems(std::vector<std::shared_ptr<MenuItemBase>>& out) const {
  // Appends without clearing out. A submenu's items land at its position: Open, Sub(A, B), Quit
  // gives Open, A, B, Quit.
  for (const auto& entry : entries_) {
    if (entry.item) out.push_back(entry.item);
    if (entry.submenu) entry.submenu->collectItems(out);
  }
}

}  // namespace vobbin::platform
