// Entry point: the GTK backend runs the pet host with the standard services.
#include <cstdio>

#include "app/pet_delegate.h"
#include "platform/gtk/gtk_platform.h"
#include "standard_services.h"

int main(int argc, char** argv) {
  auto platform = vobbin::platform::gtk::makeGtkPlatform(argc, argv);
  if (!platform) {
    std::fputs("Vobbin: cannot open the X11 display.\n", stderr);
    return 1;
  }
  return vobbin::runApplication(*platform, vobbin::standardServices());
}
