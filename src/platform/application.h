// The application object, process information, the bundle and user defaults.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace vobbin::platform {

class Menu;

// Callbacks of the one application delegate, on the main thread.
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual void applicationDidFinishLaunching() {}
  virtual void applicationWillTerminate() {}
  // The connection to the display broke: the process ends as soon as this
  // returns, and nothing that needs the display may be called.
  virtual void applicationDisplayLost() {}
  // The user launched the application again while it runs.
  virtual bool applicationShouldHandleReopen(bool /*hasVisibleWindows*/) { return false; }
  virtual bool applicationShouldTerminateAfterLastWindowClosed() { return false; }
};

enum class ActivationPolicy {
  Regular,    // shows in the taskbar and has an application menu
  Accessory,  // no taskbar entry
};

class Application {
 public:
  virtual ~Application() = default;
  // The delegate is not owned.
  virtual void setDelegate(ApplicationDelegate* delegate) = 0;
  virtual void setActivationPolicy(ActivationPolicy policy) = 0;
  virtual ActivationPolicy activationPolicy() const = 0;
  // Runs the event loop; tells the delegate that launching finished once the
  // loop runs; returns when the loop ends.
  virtual void run() = 0;
  // Runs the delegate's will-terminate, then ends the event loop.
  virtual void terminate() = 0;
  virtual void activateIgnoringOtherApps() = 0;
  virtual void setMainMenu(std::shared_ptr<Menu> menu) = 0;
  // Writes text to standard output and flushes it.
  virtual void writeStandardOutput(const std::string& text) = 0;
  // Opens a URL (a web page, a package, a folder) in the user's default program.
  virtual void openURL(const std::string& url) = 0;
  // Makes this process the running one of `key` (a name on the session bus,
  // else a lock in the runtime folder or `lockFolder`). False when another
  // process already runs it: that one was asked to reopen and this one
  // should end. Reopen requests of later launches reach the delegate's
  // applicationShouldHandleReopen once the event loop runs.
  virtual bool claimInstance(const std::string& key, const std::string& lockFolder) = 0;
};

// An activity that keeps the animation at full frame rate while held.
class ActivityToken {
 public:
  virtual ~ActivityToken() = default;
};

class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;
  virtual const std::vector<std::string>& arguments() const = 0;
  virtual std::optional<std::string> environment(const std::string& name) const = 0;
  // Begins an activity (user-initiated, idle system sleep allowed); ending it
  // is destroying the token.
  virtual std::unique_ptr<ActivityToken> beginActivity(const std::string& reason) = 0;
  // The login name of the user.
  virtual std::string userName() const = 0;
  virtual std::string homeDirectory() const = 0;
};

// The application bundle folder: Vobbin.app/Contents/{Info.plist,MacOS,Resources}.
class Bundle {
 public:
  virtual ~Bundle() = default;
  virtual std::string bundlePath() const = 0;
  // Contents/Resources, when the folder exists.
  virtual std::optional<std::string> resourcesPath() const = 0;
  // The path of Resources/<name>.<extension> when that file exists.
  virtual std::optional<std::string> pathForResource(const std::string& name, const std::string& extension) const = 0;
  // An Info.plist value as JSON (booleans, integers, reals, strings, arrays,
  // dictionaries); nullopt when the key is absent or the plist unreadable.
  virtual std::optional<Json> infoValue(const std::string& key) const = 0;
  virtual std::string executablePath() const = 0;
};

// One user-defaults domain.
class Preferences {
 public:
  virtual ~Preferences() = default;
  virtual bool hasObject(const std::string& key) const = 0;
  virtual std::optional<Json> object(const std::string& key) const = 0;
  // Numbers (non-zero), booleans and the strings "1"/"true"/"yes" read as true.
  bool boolValue(const std::string& key) const;
  // Numbers, booleans and numeric strings; 0 otherwise.
  double doubleValue(const std::string& key) const;
  virtual void set(const std::string& key, const Json& value) = 0;
  // Each member of an object, kept together (a store on disk writes once).
  virtual void setValues(const Json& values);
  virtual void remove(const std::string& key) = 0;
};

class PreferencesProvider {
 public:
  virtual ~PreferencesProvider() = default;
  virtual std::shared_ptr<Preferences> standard() = 0;
  // A named suite; nullptr when no suite of that name can be made.
  virtual std::shared_ptr<Preferences> suite(const std::string& name) = 0;
};

}  // namespace vobbin::platform
