// Bounded waits on the GLib main loop for the backend's test programs: every
// wait ends by a GLib timeout.
#pragma once

#include <glib.h>

#include <functional>

namespace vobbin::platform::gtk::testing {

inline bool spinUntil(const std::function<bool()>& done, double seconds) {
  bool timedOut = false;
  guint id = g_timeout_add(
      static_cast<guint>(seconds * 1000),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timedOut);
  while (!done() && !timedOut) g_main_context_iteration(nullptr, TRUE);
  if (!timedOut) g_source_remove(id);
  return done();
}

inline void spinFor(double seconds) {
  bool never = false;
  spinUntil([&] { return never; }, seconds);
}

}  // namespace vobbin::platform::gtk::testing
