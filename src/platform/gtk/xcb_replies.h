// Replies of xcb requests, owned and freed, and the property forms the X
// code reads.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vobbin::platform::gtk {

struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Takes the replies of one window's requests; any error drops the reply, and
// an error naming the window itself marks it gone.
class Replies {
 public:
  explicit Replies(xcb_connection_t* c) : c_(c) {}

  template <class Reply, class Cookie>
  Owned<Reply> take(Reply* (*fetch)(xcb_connection_t*, Cookie, xcb_generic_error_t**), Cookie cookie) {
    xcb_generic_error_t* error = nullptr;
    Owned<Reply> reply(fetch(c_, cookie, &error));
    if (error) {
      if (error->error_code == XCB_WINDOW || error->error_code == XCB_DRAWABLE) gone_ = true;
      std::free(error);
      reply.reset();
    }
    return reply;
  }

  // The 32-bit items of a property of `type`, when it has at least `count`.
  std::optional<std::vector<uint32_t>> items(xcb_get_property_cookie_t cookie, xcb_atom_t type, size_t count = 0) {
    auto reply = take(xcb_get_property_reply, cookie);
    if (!reply || reply->type != type || reply->format != 32) return std::nullopt;
    const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    const size_t n = static_cast<size_t>(xcb_get_property_value_length(reply.get())) / 4;
    if (n < count) return std::nullopt;
    return std::vector<uint32_t>(data, data + n);
  }

  std::optional<uint32_t> item(xcb_get_property_cookie_t cookie, xcb_atom_t type) {
    auto list = items(cookie, type, 1);
    if (!list) return std::nullopt;
    return list->front();
  }

  // WM_CLASS: "instance\0class\0"; the class names the program, else the instance.
  std::optional<std::string> wmClass(xcb_get_property_cookie_t cookie) {
    auto reply = take(xcb_get_property_reply, cookie);
    if (!reply || reply->type != XCB_ATOM_STRING || reply->format != 8) return std::nullopt;
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const size_t n = static_cast<size_t>(xcb_get_property_value_length(reply.get()));
    std::string text(data, n);
    std::string instance = text.substr(0, text.find('\0'));
    std::string klass;
    if (instance.size() < text.size()) {
      klass = text.substr(instance.size() + 1);
      klass = klass.substr(0, klass.find('\0'));
    }
    if (!klass.empty()) return klass;
    if (!instance.empty()) return instance;
    return std::nullopt;
  }

  bool gone() const { return gone_; }

 private:
  xcb_connection_t* c_;
  bool gone_ = false;
};

}  // namespace vobbin::platform::gtk
