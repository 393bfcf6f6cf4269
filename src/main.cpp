// Entry point: the GTK backend runs the pet host.
#include "app/pet_delegate.h"
#include "platform/gtk/gtk_platform.h"

int main(int argc, char** argv) {
  auto platform = vobbin::platform::gtk::makeGtkPlatform(argc, argv);
  return vobbin::runApplication(*platform);
}
