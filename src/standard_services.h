// The composition root: the standard services the pet host runs with (the
// chat client, the frame-pack store with its URL-scheme server, the updater),
// handed to the host as its service interfaces.
#pragma once

#include "app/services.h"

namespace vobbin {

HostServices standardServices();

}  // namespace vobbin
