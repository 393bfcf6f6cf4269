// The window list of an X11 desktop, read through xcb from the window
// manager's EWMH properties.
#pragma once

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows.h"

namespace vobbin::platform::gtk {

class Backend;

// Layers given to windows that are not ordinary ones.
namespace window_layer {
inline constexpr int kFloating = 3;     // kept above, toolbars, utility windows
inline constexpr int kDock = 20;        // docks and panels
inline constexpr int kStatus = 25;      // notifications
inline constexpr int kPopUp = 101;      // menus, tooltips, splash screens
}  // namespace window_layer

// Reads the managed windows of one X screen. Each round of requests goes out
// whole before the first reply is awaited. X errors never end the process: a
// window gone mid-read is left out, and a property of the wrong type, format
// or length counts as missing. Main thread only.
class XcbWindowReader {
 public:
  // The manager's clients, front to back, and the current desktop.
  struct Clients {
    std::vector<xcb_window_t> frontToBack;
    std::optional<uint32_t> desktop;
  };

  // `connection` stays the caller's and must outlive the reader.
  XcbWindowReader(xcb_connection_t* connection, xcb_window_t root);

  // Empty without a running EWMH window manager (the list cannot be read).
  Clients clients();
  // Entries of the on-screen windows among `clients`, in their order.
  // `primary` is the primary monitor in root logical pixels and `scale` the
  // device pixels per logical pixel; bounds come out from the primary
  // monitor's top left, in logical pixels.
  std::vector<WindowEntry> entries(const Clients& clients, const Rect& primary, int scale);
  std::vector<WindowEntry> read(const Rect& primary, int scale) { return entries(clients(), primary, scale); }
  // The clients of the last `entries` whose owner is `pid`.
  std::vector<xcb_window_t> ownedBy(uint32_t pid) const;
  // With a watch that follows the clients (`XcbListWatch::follow`), the
  // state, desktop and extents of a client are kept from one read to the
  // next until `forget` names the window: a read then asks each client only
  // where it is and whether it is mapped. Without one, each read asks all.
  void keepProperties(bool keep);
  void forget(const std::vector<xcb_window_t>& windows);

 private:
  enum Atom : size_t {
    kClientListStacking,
    kCurrentDesktop,
    kSupportingWmCheck,
    kWmPid,
    kWmWindowType,
    kWmState,
    kWmDesktop,
    kFrameExtents,
    kGtkFrameExtents,
    kStateHidden,
    kStateAbove,
    kTypeDesktop,
    kTypeDock,
    kTypeToolbar,
    kTypeMenu,
    kTypeUtility,
    kTypeSplash,
    kTypeDialog,
    kTypeDropdownMenu,
    kTypePopupMenu,
    kTypeTooltip,
    kTypeNotification,
    kTypeCombo,
    kTypeDnd,
    kTypeNormal,
    kAtomCount
  };

  // The layer of one window type; none for a type this reader does not know.
  std::optional<int> typeLayer(uint32_t type) const;
  // The layer of a window of these types and states; none for desktop windows.
  std::optional<int> layer(const std::vector<uint32_t>& types, const std::vector<uint32_t>& states) const;
  // Finds the owners of newly listed windows (with the pid each names, if any).
  void resolveOwners(const std::vector<std::pair<xcb_window_t, std::optional<uint32_t>>>& unknown);
  bool hasResourceExtension();

  xcb_connection_t* connection_;
  xcb_window_t root_;
  std::array<xcb_atom_t, kAtomCount> atoms_{};
  std::optional<bool> resourceExtension_;
  // What a client sets before it maps, and its owner, which never changes:
  // read once and kept while the window is one of the manager's clients (a
  // window that is withdrawn and mapped again is read anew).
  struct Owner {
    uint32_t pid;
    std::optional<std::string> name;  // the program's, else the window class
  };
  // What `keepProperties` keeps of a client.
  struct Properties {
    std::vector<uint32_t> states;
    std::optional<uint32_t> desktop;
    std::optional<std::vector<uint32_t>> frame, shadow;
  };
  struct Known {
    std::vector<uint32_t> types;
    std::optional<uint32_t> namedPid;  // _NET_WM_PID
    bool shadowed = false;             // has _GTK_FRAME_EXTENTS
    std::optional<Owner> owner;
    std::optional<Properties> kept;
  };
  std::unordered_map<xcb_window_t, Known> known_;
  bool keepProperties_ = false;
  std::optional<xcb_window_t> checkWindow_;  // the manager's, as last read
};

// Tells, from events on a connection of its own, whether the window list
// may have changed: the root's client list, desktop and manager; the
// geometry, stacking and mapping of the root's children (the managers'
// frames); each followed client's state, desktop, type, pid and extents.
// Nothing is asked of the server while nothing changes.
class XcbListWatch {
 public:
  // Connects to `display` (an X display name); `ok()` tells whether it did.
  explicit XcbListWatch(const char* display);
  ~XcbListWatch();
  XcbListWatch(const XcbListWatch&) = delete;
  XcbListWatch& operator=(const XcbListWatch&) = delete;

  bool ok() const;
  // The connection's descriptor: readable when events wait.
  int fd() const;
  // Takes every waiting event; true when one could change the list.
  bool drain();
  // Follows these clients' properties from now on (the others are dropped);
  // true when one was not followed before. The new ones are followed in
  // the server when this returns.
  bool follow(const std::vector<xcb_window_t>& clients);
  // The clients whose followed properties changed, and those followed anew
  // (what they set before could be missed), since the last call.
  std::vector<xcb_window_t> takeTouched();
  // These clients are the reader's own: their moving, resizing or
  // restacking (a walking cat, 60 times a second) changes no list entry of
  // another program, so only their properties are followed.
  void setOwnClients(const std::vector<xcb_window_t>& clients);

 private:
  // Selects what is followed of a client: its properties, and its structure
  // unless it is our own.
  void select(xcb_window_t client);

  enum Atom : size_t { kClientListStacking, kCurrentDesktop, kSupportingWmCheck, kFirstClientAtom, kAtomCount = 10 };

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  std::array<xcb_atom_t, kAtomCount> atoms_{};
  std::unordered_map<xcb_window_t, bool> followed_;
  std::unordered_set<xcb_window_t> touched_;
  std::unordered_set<xcb_window_t> ownClients_;
};

// One read of the list as its watch keeps it: what the watch saw change is
// forgotten before, the clients are followed after. `stale` when the entries
// may already be out of date (a client followed anew, news meanwhile, or no
// watch to tell). Without a watch, or with a dead one, every read asks all.
struct WatchedRead {
  std::vector<WindowEntry> entries;
  bool stale = true;
};
WatchedRead readWatched(XcbWindowReader& reader, XcbListWatch* watch, const Rect& primary, int scale);

// The window list of the GDK display's X server. The last list is handed out
// again while the watch saw nothing change (and read anew without a watch);
// the change observer hears of each change the watch sees.
class X11WindowList final : public WindowList {
 public:
  explicit X11WindowList(Backend& backend);
  ~X11WindowList() override;
  std::vector<WindowEntry> onScreenWindows() const override;
  bool setChangeObserver(std::function<void()> observer) override;

 private:
  void startWatch() const;
  void heard() const;  // the watch saw a change

  Backend& backend_;
  mutable std::unique_ptr<XcbWindowReader> reader_;
  mutable std::unique_ptr<XcbListWatch> watch_;
  mutable unsigned watchSource_ = 0;
  mutable bool watchTried_ = false;
  mutable bool changed_ = true;
  struct Last {
    Rect primary;
    int scale;
    std::vector<WindowEntry> entries;
  };
  mutable std::optional<Last> last_;
  std::function<void()> observer_;
};

}  // namespace vobbin::platform::gtk
