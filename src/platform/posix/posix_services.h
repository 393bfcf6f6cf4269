// Real, toolkit-free services: the bundle (Info.plist through libplist),
// process information and user defaults kept as JSON files.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/application.h"

namespace vobbin::platform {

class PlistBundle final : public Bundle {
 public:
  // `bundlePath` is the Vobbin.app folder.
  explicit PlistBundle(std::string bundlePath, std::string executablePath = {});
  // The bundle that holds the running executable (Contents/MacOS/<exe>).
  static std::unique_ptr<PlistBundle> forRunningExecutable();

  std::string bundlePath() const override { return bundlePath_; }
  std::optional<std::string> resourcesPath() const override;
  std::optional<std::string> pathForResource(const std::string& name, const std::string& extension) const override;
  std::optional<Json> infoValue(const std::string& key) const override;
  std::string executablePath() const override { return executablePath_; }

 private:
  std::string bundlePath_;
  std::string executablePath_;
  Json info_;  // the Info.plist dictionary, read once
};

// Reads an XML or binary property list into JSON; nullopt when unreadable.
std::optional<Json> readPropertyList(const std::string& path);

class PosixProcessInfo final : public ProcessInfo {
 public:
  PosixProcessInfo(int argc, char** argv);
  const std::vector<std::string>& arguments() const override { return arguments_; }
  std::optional<std::string> environment(const std::string& name) const override;
  std::unique_ptr<ActivityToken> beginActivity(const std::string& reason) override;
  std::string userName() const override;
  std::string homeDirectory() const override;

 private:
  std::vector<std::string> arguments_;
};

// User defaults: one JSON file per domain under `directory`
// ($XDG_CONFIG_HOME/vobbin by default).
class JsonPreferencesProvider final : public PreferencesProvider {
 public:
  JsonPreferencesProvider(std::string directory, std::string standardDomain);
  // The XDG config folder for the current user.
  static std::string defaultDirectory();

  std::shared_ptr<Preferences> standard() override;
  std::shared_ptr<Preferences> suite(const std::string& name) override;

 private:
  std::string directory_;
  std::string standardDomain_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Preferences>> domains_;
};

// A suite or domain name usable as a file name.
bool isValidDefaultsDomain(const std::string& name);

// True when a session bus can be reached without starting one (GLib would
// otherwise try to autolaunch a bus through X11).
bool sessionBusReachable();

}  // namespace vobbin::platform
