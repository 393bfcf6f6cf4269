#include "platform/gtk/x11_window_list.h"

#include <fcntl.h>
#include <unistd.h>
#include <xcb/res.h>

#include <glib-unix.h>

#include <algorithm>
#include <unordered_set>
#include <cstdlib>
#include <cstring>

#include "platform/gtk/backend.h"
#include "platform/gtk/coordinates.h"
#include "platform/gtk/main_queue.h"
#include "platform/gtk/xcb_replies.h"

// Xlib last: it defines macros such as Status and None.
#include <X11/Xlib-xcb.h>

namespace vobbin::platform::gtk {

namespace {

constexpr const char* kAtomNames[] = {
    "_NET_CLIENT_LIST_STACKING",
    "_NET_CURRENT_DESKTOP",
    "_NET_SUPPORTING_WM_CHECK",
    "_NET_WM_PID",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_STATE",
    "_NET_WM_DESKTOP",
    "_NET_FRAME_EXTENTS",
    "_GTK_FRAME_EXTENTS",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_STATE_ABOVE",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
    "_NET_WM_WINDOW_TYPE_NORMAL",
};

constexpr uint32_t kAllDesktops = 0xFFFFFFFFu;
// Longest property reads, in 32-bit units.
constexpr uint32_t kMaxClients = 1u << 16;
constexpr uint32_t kMaxAtoms = 64;
constexpr uint32_t kMaxClassLongs = 64;

xcb_get_property_cookie_t ask(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                              uint32_t longs) {
  return xcb_get_property(c, 0, window, property, type, 0, longs);
}

Extents extentsOf(const std::optional<std::vector<uint32_t>>& v) {
  if (!v) return {};
  return Extents{double((*v)[0]), double((*v)[1]), double((*v)[2]), double((*v)[3])};
}

bool contains(const std::vector<uint32_t>& list, xcb_atom_t atom) {
  return std::find(list.begin(), list.end(), atom) != list.end();
}

std::optional<std::string> programName(uint32_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/comm";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char buffer[64];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string name(buffer, static_cast<size_t>(n));
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

XcbWindowReader::XcbWindowReader(xcb_connection_t* connection, xcb_window_t root)
    : connection_(connection), root_(root) {
  static_assert(std::size(kAtomNames) == kAtomCount);
  std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies{};
  for (size_t i = 0; i < kAtomCount; ++i) {
    cookies[i] = xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(kAtomNames[i])), kAtomNames[i]);
  }
  xcb_prefetch_extension_data(connection_, &xcb_res_id);
  Replies replies(connection_);
  for (size_t i = 0; i < kAtomCount; ++i) {
    if (auto reply = replies.take(xcb_intern_atom_reply, cookies[i])) atoms_[i] = reply->atom;
  }
}

bool XcbWindowReader::hasResourceExtension() {
  if (!resourceExtension_) {
    const auto* extension = xcb_get_extension_data(connection_, &xcb_res_id);
    resourceExtension_ = extension && extension->present;
  }
  return *resourceExtension_;
}

XcbWindowReader::Clients XcbWindowReader::clients() {
  xcb_connection_t* c = connection_;
  if (xcb_connection_has_error(c)) return {};
  auto stacking = ask(c, root_, atoms_[kClientListStacking], XCB_ATOM_WINDOW, kMaxClients);
  auto desktop = ask(c, root_, atoms_[kCurrentDesktop], XCB_ATOM_CARDINAL, 1);
  auto check = ask(c, root_, atoms_[kSupportingWmCheck], XCB_ATOM_WINDOW, 1);
  // The last manager's check window is asked at once; only a new one costs a
  // second round.
  std::optional<xcb_get_property_cookie_t> lastCheck;
  if (checkWindow_) lastCheck = ask(c, *checkWindow_, atoms_[kSupportingWmCheck], XCB_ATOM_WINDOW, 1);
  Replies replies(c);
  auto list = replies.items(stacking, XCB_ATOM_WINDOW);
  auto current = replies.item(desktop, XCB_ATOM_CARDINAL);
  auto manager = replies.item(check, XCB_ATOM_WINDOW);
  std::optional<uint32_t> self;
  if (lastCheck) self = Replies(c).item(*lastCheck, XCB_ATOM_WINDOW);
  if (manager && manager != checkWindow_) {
    self = Replies(c).item(ask(c, *manager, atoms_[kSupportingWmCheck], XCB_ATOM_WINDOW, 1), XCB_ATOM_WINDOW);
  }
  // A live manager's check window names itself; a list left by one that has
  // gone is no list.
  checkWindow_.reset();
  if (!manager || self != manager || !list) return {};
  checkWindow_ = *manager;
  Clients out;
  out.desktop = current;
  // The list runs bottom to top.
  out.frontToBack.assign(list->rbegin(), list->rend());
  return out;
}

std::optional<int> XcbWindowReader::typeLayer(uint32_t type) const {
  auto is = [&](Atom a) { return type == atoms_[a]; };
  if (is(kTypeNormal) || is(kTypeDialog)) return 0;
  if (is(kTypeDock)) return window_layer::kDock;
  if (is(kTypeToolbar) || is(kTypeUtility)) return window_layer::kFloating;
  if (is(kTypeNotification)) return window_layer::kStatus;
  if (is(kTypeMenu) || is(kTypeDropdownMenu) || is(kTypePopupMenu) || is(kTypeTooltip) || is(kTypeCombo) ||
      is(kTypeDnd) || is(kTypeSplash)) {
    return window_layer::kPopUp;
  }
  return std::nullopt;
}

std::optional<int> XcbWindowReader::layer(const std::vector<uint32_t>& types,
                                          const std::vector<uint32_t>& states) const {
  int level = 0;
  // The first type this reader knows wins, as the manager reads them.
  for (uint32_t type : types) {
    if (type == atoms_[kTypeDesktop]) return std::nullopt;
    if (auto known = typeLayer(type)) {
      level = *known;
      break;
    }
  }
  if (level == 0 && contains(states, atoms_[kStateAbove])) level = window_layer::kFloating;
  return level;
}

std::vector<WindowEntry> XcbWindowReader::entries(const Clients& clients, const Rect& primary, int scale) {
  std::vector<WindowEntry> out;
  xcb_connection_t* c = connection_;
  if (xcb_connection_has_error(c)) return out;
  struct Pending {
    xcb_window_t window;
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
    // Asked unless kept from the last read.
    std::optional<xcb_get_property_cookie_t> states, desktop, frame;
    // Asked while the window has client-side shadows, which it has from the
    // start or never.
    std::optional<xcb_get_property_cookie_t> shadow;
    // Asked once per window: what a client sets before it maps.
    std::optional<xcb_get_property_cookie_t> types, pid;
  };
  std::vector<Pending> pending;
  pending.reserve(clients.frontToBack.size());
  for (xcb_window_t w : clients.frontToBack) {
    Pending p{w,
              xcb_get_window_attributes(c, w),
              xcb_get_geometry(c, w),
              xcb_translate_coordinates(c, w, root_, 0, 0),
              std::nullopt,
              std::nullopt,
              std::nullopt,
              std::nullopt,
              std::nullopt,
              std::nullopt};
    auto known = known_.find(w);
    if (known == known_.end() || !known->second.kept) {
      p.states = ask(c, w, atoms_[kWmState], XCB_ATOM_ATOM, kMaxAtoms);
      p.desktop = ask(c, w, atoms_[kWmDesktop], XCB_ATOM_CARDINAL, 1);
      p.frame = ask(c, w, atoms_[kFrameExtents], XCB_ATOM_CARDINAL, 4);
      if (known == known_.end() || known->second.shadowed) {
        p.shadow = ask(c, w, atoms_[kGtkFrameExtents], XCB_ATOM_CARDINAL, 4);
      }
    }
    if (known == known_.end()) {
      p.types = ask(c, w, atoms_[kWmWindowType], XCB_ATOM_ATOM, kMaxAtoms);
      p.pid = ask(c, w, atoms_[kWmPid], XCB_ATOM_CARDINAL, 1);
    }
    pending.push_back(p);
  }

  std::vector<WindowInfo> listed;
  std::vector<std::pair<xcb_window_t, std::optional<uint32_t>>> unknownOwners;
  for (const Pending& p : pending) {
    // Every reply is taken, also of windows that turn out to be skipped.
    Replies r(c);
    auto attributes = r.take(xcb_get_window_attributes_reply, p.attributes);
    auto geometry = r.take(xcb_get_geometry_reply, p.geometry);
    auto origin = r.take(xcb_translate_coordinates_reply, p.origin);
    Properties asked;
    if (p.states) asked.states = r.items(*p.states, XCB_ATOM_ATOM).value_or(std::vector<uint32_t>{});
    if (p.desktop) asked.desktop = r.item(*p.desktop, XCB_ATOM_CARDINAL);
    if (p.frame) asked.frame = r.items(*p.frame, XCB_ATOM_CARDINAL, 4);
    if (p.shadow) asked.shadow = r.items(*p.shadow, XCB_ATOM_CARDINAL, 4);
    std::optional<std::vector<uint32_t>> types;
    std::optional<uint32_t> pid;
    if (p.types) types = r.items(*p.types, XCB_ATOM_ATOM).value_or(std::vector<uint32_t>{});
    if (p.pid) pid = r.item(*p.pid, XCB_ATOM_CARDINAL);
    if (r.gone() || !attributes || !geometry || !origin) continue;
    const bool first = !known_.contains(p.window);
    Known& known = known_[p.window];
    if (types) known.types = std::move(*types);
    if (pid) known.namedPid = pid;
    if (first) known.shadowed = asked.shadow.has_value();
    if (p.states) {
      if (keepProperties_) known.kept = asked;
    } else {
      asked = *known.kept;
    }
    const auto& [states, desktop, frame, shadow] = asked;

    if (attributes->map_state != XCB_MAP_STATE_VIEWABLE || contains(states, atoms_[kStateHidden])) continue;
    if (desktop && clients.desktop && *desktop != kAllDesktops && *desktop != *clients.desktop) continue;
    auto level = layer(known.types, states);
    if (!level) continue;

    Rect client{double(origin->dst_x), double(origin->dst_y), double(geometry->width), double(geometry->height)};
    Rect bounds = visibleWindowRect(client, extentsOf(frame), extentsOf(shadow), scale);
    bounds.origin.x -= primary.origin.x;
    bounds.origin.y -= primary.origin.y;
    listed.push_back(WindowInfo{static_cast<int64_t>(p.window), std::nullopt, std::nullopt, *level, bounds});
    if (!known.owner) unknownOwners.emplace_back(p.window, known.namedPid);
  }

  resolveOwners(unknownOwners);
  out.reserve(listed.size());
  for (WindowInfo& info : listed) {
    if (const auto& owner = known_[static_cast<xcb_window_t>(info.windowNumber)].owner) {
      info.ownerPid = static_cast<int64_t>(owner->pid);
      info.ownerName = owner->name;
    }
    out.push_back(info.entry());
  }
  // What is known of a window is kept while it is one of the manager's clients.
  std::unordered_set<xcb_window_t> current(clients.frontToBack.begin(), clients.frontToBack.end());
  std::erase_if(known_, [&](const auto& item) { return !current.contains(item.first); });
  return out;
}

void XcbWindowReader::keepProperties(bool keep) {
  // Asked before every read: only a watch that is lost drops what was kept.
  if (keep == keepProperties_) return;
  keepProperties_ = keep;
  if (!keep) {
    for (auto& [window, known] : known_) known.kept.reset();
  }
}

void XcbWindowReader::forget(const std::vector<xcb_window_t>& windows) {
  for (xcb_window_t w : windows) {
    if (auto it = known_.find(w); it != known_.end()) it->second.kept.reset();
  }
}

std::vector<xcb_window_t> XcbWindowReader::ownedBy(uint32_t pid) const {
  std::vector<xcb_window_t> out;
  for (const auto& [window, known] : known_) {
    if (known.owner && known.owner->pid == pid) out.push_back(window);
  }
  return out;
}

void XcbWindowReader::resolveOwners(const std::vector<std::pair<xcb_window_t, std::optional<uint32_t>>>& unknown) {
  if (unknown.empty()) return;
  xcb_connection_t* c = connection_;
  struct Asked {
    xcb_window_t window;
    std::optional<uint32_t> pid;
    xcb_get_property_cookie_t wmClass;
    std::optional<xcb_res_query_client_ids_cookie_t> resource;
  };
  const bool resources = hasResourceExtension();
  std::vector<Asked> asked;
  for (const auto& [w, pid] : unknown) {
    Asked a{w, pid, ask(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, kMaxClassLongs), std::nullopt};
    // A client that names no pid: the server knows the pid of local ones.
    if (!pid && resources) {
      xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      a.resource = xcb_res_query_client_ids(c, 1, &spec);
    }
    asked.push_back(a);
  }
  for (Asked& a : asked) {
    Replies r(c);
    auto wmClass = r.wmClass(a.wmClass);
    if (a.resource) {
      if (auto reply = r.take(xcb_res_query_client_ids_reply, *a.resource)) {
        for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem; xcb_res_client_id_value_next(&it)) {
          if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && it.data->length >= 4) {
            a.pid = *xcb_res_client_id_value_value(it.data);
            break;
          }
        }
      }
    }
    // Without a pid the owner stays unknown, and is asked again next time.
    if (!a.pid) continue;
    auto name = programName(*a.pid);
    known_[a.window].owner = Owner{*a.pid, name ? name : wmClass};
  }
}

// ---- the watch ----

namespace {

constexpr const char* kWatchedAtoms[] = {
    // On the root.
    "_NET_CLIENT_LIST_STACKING", "_NET_CURRENT_DESKTOP", "_NET_SUPPORTING_WM_CHECK",
    // On each client.
    "_NET_WM_STATE", "_NET_WM_DESKTOP", "_NET_WM_WINDOW_TYPE", "_NET_WM_PID", "_NET_FRAME_EXTENTS",
    "_GTK_FRAME_EXTENTS", "WM_CLASS",
};

}  // namespace

XcbListWatch::XcbListWatch(const char* display) {
  int screenNumber = 0;
  connection_ = xcb_connect(display, &screenNumber);
  if (xcb_connection_has_error(connection_)) return;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return;
  root_ = it.data->root;
  static_assert(std::size(kWatchedAtoms) == kAtomCount);
  std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies{};
  for (size_t i = 0; i < kAtomCount; ++i) {
    cookies[i] =
        xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(kWatchedAtoms[i])), kWatchedAtoms[i]);
  }
  Replies replies(connection_);
  for (size_t i = 0; i < kAtomCount; ++i) {
    if (auto reply = replies.take(xcb_intern_atom_reply, cookies[i])) atoms_[i] = reply->atom;
  }
  // Masks are each connection's own: this selection leaves the toolkit's
  // alone. The root tells the list, its stacking and the desktop; each other
  // client its own moves (the root's substructure would tell ours too, a
  // walking cat's 60 a second).
  uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(connection_);
}

XcbListWatch::~XcbListWatch() {
  if (connection_) xcb_disconnect(connection_);
}

bool XcbListWatch::ok() const { return connection_ && !xcb_connection_has_error(connection_) && root_; }

int XcbListWatch::fd() const { return ok() ? xcb_get_file_descriptor(connection_) : -1; }

bool XcbListWatch::drain() {
  bool changed = false;
  if (!ok()) return true;
  while (xcb_generic_event_t* e = xcb_poll_for_event(connection_)) {
    switch (e->response_type & 0x7f) {
      case XCB_PROPERTY_NOTIFY: {
        const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
        const size_t first = p->window == root_ ? size_t{0} : size_t{kFirstClientAtom};
        const size_t end = p->window == root_ ? size_t{kFirstClientAtom} : size_t{kAtomCount};
        bool listed = false;
        for (size_t i = first; i < end; ++i) listed = listed || p->atom == atoms_[i];
        if (listed && p->window != root_) touched_.insert(p->window);
        changed = changed || listed;
        break;
      }
      // Of the other clients, as their structure tells it (our own do not
      // tell theirs): a move (the manager's synthetic report), a resize, a
      // new frame, minimised.
      case XCB_CONFIGURE_NOTIFY:
      case XCB_GRAVITY_NOTIFY:
      case XCB_REPARENT_NOTIFY:
      case XCB_MAP_NOTIFY:
      case XCB_UNMAP_NOTIFY:
        changed = true;
        break;
      case XCB_DESTROY_NOTIFY: {
        // Its number may come back for a new program's window (the server
        // hands a closed connection's numbers out again): that one must be
        // followed and read anew.
        const xcb_window_t w = reinterpret_cast<const xcb_destroy_notify_event_t*>(e)->window;
        followed_.erase(w);
        touched_.insert(w);
        changed = true;
        break;
      }
      default:  // errors (a followed window gone) and the rest
        break;
    }
    std::free(e);
  }
  return changed || !ok();
}

void XcbListWatch::select(xcb_window_t client) {
  const uint32_t mask = ownClients_.contains(client)
                            ? uint32_t{XCB_EVENT_MASK_PROPERTY_CHANGE}
                            : uint32_t{XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_change_window_attributes(connection_, client, XCB_CW_EVENT_MASK, &mask);
}

bool XcbListWatch::follow(const std::vector<xcb_window_t>& clients) {
  if (!ok()) return false;
  bool anew = false;
  for (auto& [window, current] : followed_) current = false;
  for (xcb_window_t w : clients) {
    auto [it, added] = followed_.try_emplace(w, true);
    it->second = true;
    if (added) {
      select(w);
      touched_.insert(w);
      anew = true;
    }
  }
  // A window no longer listed is gone or withdrawn: a new map lists it again.
  std::erase_if(followed_, [](const auto& item) { return !item.second; });
  if (anew) {
    // The server takes other clients' requests in its own order: only once
    // it has answered this one are the new selections in force, so that a
    // read made after this call misses no change.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  } else {
    xcb_flush(connection_);
  }
  return anew;
}

std::vector<xcb_window_t> XcbListWatch::takeTouched() {
  std::vector<xcb_window_t> out(touched_.begin(), touched_.end());
  touched_.clear();
  return out;
}

void XcbListWatch::setOwnClients(const std::vector<xcb_window_t>& clients) {
  if (!ok()) return;
  std::unordered_set<xcb_window_t> own(clients.begin(), clients.end());
  if (own == ownClients_) return;
  std::swap(own, ownClients_);  // `own` now holds the old set
  bool selected = false;
  for (const auto& [window, current] : followed_) {
    if (own.contains(window) != ownClients_.contains(window)) {
      select(window);
      selected = true;
    }
  }
  if (selected) xcb_flush(connection_);
}

// ---- the list ----

WatchedRead readWatched(XcbWindowReader& reader, XcbListWatch* watch, const Rect& primary, int scale) {
  // Kept properties are only as good as the watch that tells their changes.
  const bool watched = watch && watch->ok();
  reader.keepProperties(watched);
  if (!watched) return WatchedRead{reader.read(primary, scale), true};
  reader.forget(watch->takeTouched());
  auto clients = reader.clients();
  WatchedRead out{reader.entries(clients, primary, scale), false};
  // What a new client did before it was followed is seen by reading once more.
  out.stale = watch->follow(clients.frontToBack) || watch->drain();
  reader.forget(watch->takeTouched());
  return out;
}

X11WindowList::X11WindowList(Backend& backend) : backend_(backend) {}

X11WindowList::~X11WindowList() {
  if (watchSource_) g_source_remove(watchSource_);
}

void X11WindowList::startWatch() const {
  watchTried_ = true;
  Display* dpy = xDisplay();
  auto watch = std::make_unique<XcbListWatch>(dpy ? DisplayString(dpy) : nullptr);
  if (!watch->ok()) return;
  watch_ = std::move(watch);
  watchSource_ = addFdWatch(
      watch_->fd(), G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<const X11WindowList*>(data);
        if (self->watch_->drain()) self->heard();
        return G_SOURCE_CONTINUE;
      },
      const_cast<X11WindowList*>(this));
}

bool X11WindowList::setChangeObserver(std::function<void()> observer) {
  if (!watchTried_ && xDisplay()) startWatch();
  if (!watch_) return false;
  observer_ = std::move(observer);
  // A change seen while reading (a client new to the watch, an event that
  // came in meanwhile) was heard by no one yet.
  if (watch_->drain() || changed_) heard();
  return true;
}

void X11WindowList::heard() const {
  changed_ = true;
  // Whoever read the list, the observer's own reader has not seen this yet.
  if (auto observer = observer_) observer();
}

std::vector<WindowEntry> X11WindowList::onScreenWindows() const {
  Display* dpy = xDisplay();
  if (!dpy) return {};
  if (!reader_) reader_ = std::make_unique<XcbWindowReader>(XGetXCBConnection(dpy), DefaultRootWindow(dpy));
  if (!watchTried_) startWatch();
  const Rect primary = backend_.primaryMonitor();
  const int scale = backend_.windowScale();
  if (watch_ && watch_->drain()) heard();
  if (!changed_ && last_ && last_->primary == primary && last_->scale == scale) return last_->entries;

  // A change while reading is seen at the next call.
  WatchedRead read = readWatched(*reader_, watch_.get(), primary, scale);
  if (watch_) watch_->setOwnClients(reader_->ownedBy(static_cast<uint32_t>(::getpid())));
  last_ = Last{primary, scale, read.entries};
  changed_ = false;
  if (read.stale) heard();
  return read.entries;
}

}  // namespace vobbin::platform::gtk
