// Open and save dialogs on GtkFileChooserNative: the desktop portal's
// dialogs where one runs, GTK's own otherwise.
#pragma once

#include "platform/file_dialogs.h"

namespace vobbin::platform::gtk {

class GtkFileDialogs final : public FileDialogs {
 public:
  void openJsonFile(Window* parent, const std::string& title, std::function<void(FileChoice)> completion) override;
  void saveJsonFile(Window* parent, const std::string& title, const std::string& proposedName,
                    std::function<void(FileChoice)> completion) override;
};

}  // namespace vobbin::platform::gtk
