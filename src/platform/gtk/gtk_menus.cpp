/*
 * Builds the GTK side of menus, their keyboard shortcuts and the status item. A click and a
 * shortcut both end in GtkMenuItemImpl::perform(), which tries the item's own action first and
 * then its selector, aimed at a given window or the focused one. Shortcuts work through a separate
 * accelerator group made from a whole menu tree, not through the menu widgets. The wrappers hold
 * their own references to the widgets, and their destructors disconnect the signals, which carry
 * bare pointers to the wrappers.
 */
#include "platform/gtk/gtk_menus.h"

#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/backend.h"
#include "platform/gtk/gtk_webview.h"
#include "platform/gtk/gtk_window.h"

namespace vobbin::platform::gtk {

namespace {

// Null means the selector is no editing command, which performSelector() then ignores.
const char* editingCommand(const std::string& selector) {
  if (selector == "copy:") return WEBKIT_EDITING_COMMAND_COPY;
  if (selector == "cut:") return WEBKIT_EDITING_COMMAND_CUT;
  if (selector == "paste:") return WEBKIT_EDITING_COMMAND_PASTE;
  if (selector == "selectAll:") return WEBKIT_EDITING_COMMAND_SELECT_ALL;
  if (selector == "undo:") return WEBKIT_EDITING_COMMAND_UNDO;
  if (selector == "redo:") return WEBKIT_EDITING_COMMAND_REDO;
  return nullptr;
}

}  // namespace

// Without a window the focused one is the target, and without that nothing happens. Editing
// commands take effect only if the window's content is a web view.
void performSelector(Backend& backend, const std::string& selector, GtkWindowImpl* window) {
  if (!window) window = backend.focusedWindow();
  if (!window) return;
  if (selector == "performClose:") {
    window->performClose();
  } else if (selector == "performMiniaturize:") {
    window->performMiniaturize();
  } else if (const char* command = editingCommand(selector)) {
    if (auto* view = dynamic_cast<GtkWebViewImpl*>(window->contentView())) {
      webkit_web_view_execute_editing_command(view->webKitView(), command);
    }
  }
}

GtkMenuItemImpl::GtkMenuItemImpl(Backend& backend, const std::string& title, const std::string& keyEquivalent,
                                 unsigned modifiers, std::function<void()> action, const std::string& selector)
    : MenuItemBase(title, keyEquivalent, modifiers, std::move(action), selector), backend_(backend) {
  item_ = gtk_menu_item_new_with_label(title.c_str());
  // Sinking the floating reference gives this object one of its own, so the widget outlives its
  // removal from a menu.
  g_object_ref_sink(item_);
  // g_utf8_get_char() needs valid UTF-8, hence the check first. Only the first character of the
  // string counts.
  if (!keyEquivalent.empty() && g_utf8_validate(keyEquivalent.c_str(), -1, nullptr)) {
    gunichar c = g_utf8_get_char(keyEquivalent.c_str());
    guint mods = 0;
    if (modifiers & kCommand) mods |= GDK_CONTROL_MASK;
    // An upper-case letter implies Shift: "Z" with kCommand becomes the key z with Control and
    // Shift.
    if ((modifiers & kShift) || g_unichar_isupper(c)) mods |= GDK_SHIFT_MASK;
    // Shift is carried in the modifiers, so the key itself is stored in lower case, the form GTK
    // uses for accelerators.
    key_ = gdk_keyval_to_lower(gdk_unicode_to_keyval(c));
    modifiers_ = static_cast<GdkModifierType>(mods);
    if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(item_)); label && GTK_IS_ACCEL_LABEL(label)) {
      // This only draws the shortcut beside the title; makeAcceleratorGroup() is what makes the
      // keys work.
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key_, modifiers_);
    }
  }
  g_signal_connect(item_, "activate", G_CALLBACK(onActivate), this);
  gtk_widget_show(item_);
}

// Something else may still hold the widget after the unref, so the handler pointing here is
// removed first.
GtkMenuItemImpl::~GtkMenuItemImpl() {
  g_signal_handlers_disconnect_by_data(item_, this);
  g_object_unref(item_);
}

void GtkMenuItemImpl::applyTitle() { gtk_menu_item_set_label(GTK_MENU_ITEM(item_), title().c_str()); }

// False, with both outputs untouched, when the item has no usable key; key_ is then zero.
bool GtkMenuItemImpl::accelerator(guint* key, GdkModifierType* modifiers) const {
  if (!key_) return false;
  *key = key_;
  *modifiers = modifiers_;
  return true;
}

// The selector is the fallback, used when runAction() returns false. A null window leaves the
// choice to performSelector().
void GtkMenuItemImpl::perform(GtkWindowImpl* window) {
  if (!runAction() && !selector().empty()) performSelector(backend_, selector(), window);
}

void GtkMenuItemImpl::onActivate(GtkMenuItem*, gpointer data) { static_cast<GtkMenuItemImpl*>(data)->perform(nullptr); }

GtkMenuImpl::GtkMenuImpl(Backend& backend) : backend_(backend) {
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  g_signal_connect(menu_, "show", G_CALLBACK(onShow), this);
  g_signal_connect(menu_, "hide", G_CALLBACK(onHide), this);
  // Deactivation counts as hiding too, so a menu can be reported hidden twice in a row.
  g_signal_connect(menu_, "deactivate", G_CALLBACK(onHide), this);
}

// Handlers go first, so that tearing down the widget cannot call back into this object; the
// backend is therefore told by hand that the menu is gone.
GtkMenuImpl::~GtkMenuImpl() {
  g_signal_handlers_disconnect_by_data(menu_, this);
  backend_.setMenuShown(this, false);
  for (auto& entry : entries()) {
    // Destroying a GtkMenu destroys its children, but the items are shared and may live on
    // elsewhere, so their widgets are taken out beforehand.
    if (auto* item = dynamic_cast<GtkMenuItemImpl*>(entry.item.get())) gtk_container_remove(GTK_CONTAINER(menu_), item->widget());
  }
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

void GtkMenuImpl::onShow(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkMenuImpl*>(data);
  self->backend_.setMenuShown(self, true);
}

void GtkMenuImpl::onHide(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkMenuImpl*>(data);
  self->backend_.setMenuShown(self, false);
}

std::shared_ptr<MenuItemBase> GtkMenuImpl::makeItem(const std::string& title, const std::string& keyEquivalent,
                                                    unsigned modifiers, std::function<void()> action,
                                                    const std::string& selector) {
  return std::make_shared<GtkMenuItemImpl>(backend_, title, keyEquivalent, modifiers, std::move(action), selector);
}

void GtkMenuImpl::appendItem(MenuItemBase& item) {
  // The cast relies on the item coming from makeItem(), which creates this type only.
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), static_cast<GtkMenuItemImpl&>(item).widget());
}

void GtkMenuImpl::appendSeparator() {
  GtkWidget* separator = gtk_separator_menu_item_new();
  gtk_widget_show(separator);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), separator);
}

// The title row is added even when the submenu is null or of another kind; it then opens nothing.
void GtkMenuImpl::appendSubmenu(const std::string& title, MenuBase* submenu) {
  auto* impl = dynamic_cast<GtkMenuImpl*>(submenu);
  GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
  // A GtkMenu has one attach point; a menu added twice shows its title only.
  if (impl && !gtk_menu_get_attach_widget(impl->gtkMenu())) {
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), impl->menu_);
  }
  gtk_widget_show(item);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
}

namespace {

// Weak, so the accelerator group does not keep items alive after their menu is gone.
struct AcceleratorTarget {
  std::weak_ptr<MenuItemBase> item;
};

// Returning FALSE for an item that no longer exists leaves the key press unhandled, so it can go
// on to other handlers. The window the key was pressed in is passed along, so that the selector
// acts there and not on whichever window counts as focused.
gboolean onAccelerator(GtkAccelGroup*, GObject* acceleratable, guint, GdkModifierType, gpointer data) {
  auto item = std::dynamic_pointer_cast<GtkMenuItemImpl>(static_cast<AcceleratorTarget*>(data)->item.lock());
  if (!item) return FALSE;
  GtkWindowImpl* window = nullptr;
  if (acceleratable && GTK_IS_WIDGET(acceleratable)) {
    window = GtkWindowImpl::fromGdkWindow(gtk_widget_get_window(GTK_WIDGET(acceleratable)));
  }
  item->perform(window);
  return TRUE;
}

}  // namespace

// The caller receives the group's initial reference. Items without a key are skipped, and the
// group is a snapshot: items added to the menu later are not in it.
GtkAccelGroup* makeAcceleratorGroup(const GtkMenuImpl& menu) {
  GtkAccelGroup* group = gtk_accel_group_new();
  std::vector<std::shared_ptr<MenuItemBase>> items;
  menu.collectItems(items);
  for (const auto& base : items) {
    auto item = std::dynamic_pointer_cast<GtkMenuItemImpl>(base);
    guint key = 0;
    GdkModifierType modifiers{};
    if (!item || !item->accelerator(&key, &modifiers)) continue;
    // The closure owns the target and deletes it when it is finalized; the group takes over the
    // closure's floating reference on connecting.
    GClosure* closure = g_cclosure_new(G_CALLBACK(onAccelerator), new AcceleratorTarget{item},
                                       [](gpointer p, GClosure*) { delete static_cast<AcceleratorTarget*>(p); });
    gtk_accel_group_connect(group, key, modifiers, static_cast<GtkAccelFlags>(0), closure);
  }
  return group;
}

namespace {

// An indicator that shows nothing of its own when no StatusNotifier host is
// there (the stock one would put up a deprecated tray icon).
GType quietIndicatorType() {
  // A type name can be registered only once per process, so the static keeps the result for later
  // calls.
  static GType type = [] {
    GTypeQuery query{};
    // The subclass adds no fields, so it reuses the parent's class and instance sizes.
    g_type_query(APP_INDICATOR_TYPE, &query);
    return g_type_register_static_simple(
        APP_INDICATOR_TYPE, "VobbinQuietIndicator", query.class_size,
        [](gpointer klass, gpointer) {
          auto* indicatorClass = static_cast<AppIndicatorClass*>(klass);
          indicatorClass->fallback = [](AppIndicator*) -> GtkStatusIcon* { return nullptr; };
          indicatorClass->unfallback = [](AppIndicator*, GtkStatusIcon*) {};
        },
        query.instance_size, nullptr, static_cast<GTypeFlags>(0));
  }();
  return type;
}

}  // namespace

// Without useIndicator the object stays inert: setTitle() does nothing and setMenu() only stores
// the menu.
GtkStatusItemImpl::GtkStatusItemImpl(const std::string& identifier, bool useIndicator,
                                     const std::optional<std::string>& iconFolder) {
  // An indicator must always carry a menu.
  placeholderMenu_ = gtk_menu_new();
  g_object_ref_sink(placeholderMenu_);
  if (!useIndicator) return;
  // Hosts show the item only with an icon: ours sits in the bundle's icons folder.
  auto* indicator = static_cast<AppIndicator*>(g_object_new(
      quietIndicatorType(), "id", identifier.c_str(), "category", "ApplicationStatus", "icon-name", kStatusIconName,
      "icon-theme-path", iconFolder ? iconFolder->c_str() : nullptr, nullptr));
  app_indicator_set_menu(indicator, GTK_MENU(placeholderMenu_));
  // The menu is set before the item becomes active, so it is never shown without one.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  indicator_ = indicator;
}

GtkStatusItemImpl::~GtkStatusItemImpl() {
  if (indicator_) g_object_unref(indicator_);
  gtk_widget_destroy(placeholderMenu_);
  g_object_unref(placeholderMenu_);
}

void GtkStatusItemImpl::setTitle(const std::string& title) {
  if (indicator_) {
    auto* indicator = static_cast<AppIndicator*>(indicator_);
    // The second string is the guide, from which a host may judge the label's width; here it is
    // the label itself.
    app_indicator_set_label(indicator, title.c_str(), title.c_str());
    app_indicator_set_title(indicator, title.c_str());
  }
}

// Keeps a shared reference, so the GtkMenu lives as long as the indicator uses it. A null menu, or
// one of another kind, brings back the placeholder.
void GtkStatusItemImpl::setMenu(std::shared_ptr<Menu> menu) {
  menu_ = std::dynamic_pointer_cast<GtkMenuImpl>(menu);
  if (!indicator_) return;
  auto* indicator = static_cast<AppIndicator*>(indicator_);
  app_indicator_set_menu(indicator, menu_ ? menu_->gtkMenu() : GTK_MENU(placeholderMenu_));
}

}  // namespace vobbin::platform::gtk
