// The desktop's open and save dialogs for JSON files.
#pragma once

#include <functional>
#include <string>

namespace vobbin::platform {

class Window;

// How the user finished a file dialog.
struct FileChoice {
  enum class Outcome {
    Cancelled,  // closed without choosing
    Chosen,     // `path` names a local file
    NotLocal,   // a location that is no local file (a network share through the toolkit)
  };
  Outcome outcome = Outcome::Cancelled;
  std::string path;

  static FileChoice cancelled() { return {}; }
  static FileChoice chosen(std::string path) { return {Outcome::Chosen, std::move(path)}; }
  static FileChoice notLocal() { return {Outcome::NotLocal, {}}; }
  bool operator==(const FileChoice&) const = default;
};

// Dialogs are shown without blocking and without a nested event loop; the
// completion runs once, on the main thread, when the user has finished.
class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // One existing JSON file (application/json, *.json), transient for
  // `parent` when given.
  virtual void openJsonFile(Window* parent, const std::string& title, std::function<void(FileChoice)> completion) = 0;
  // A place to write a JSON file, proposing `proposedName`; choosing an
  // existing file asks before it is replaced.
  virtual void saveJsonFile(Window* parent, const std::string& title, const std::string& proposedName,
                            std::function<void(FileChoice)> completion) = 0;
};

}  // namespace vobbin::platform
