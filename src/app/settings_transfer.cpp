// Configuration import and export: the pet page's configuration to and from
// a JSON file the user picks.
#include "app/settings_window.h"

namespace vobbin {

// Waiting for import and export: nothing is shown.
void SettingsWindow::importSettings() {}
void SettingsWindow::exportSettings() {}

}  // namespace vobbin
