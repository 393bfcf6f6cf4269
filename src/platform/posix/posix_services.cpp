/*
 * Provides the bundle, process information and user defaults from plain files, environment
 * variables and the password database. The bundle converts its Info.plist to JSON once, at
 * construction, and answers lookups from that copy. The preferences provider keeps one shared
 * store per domain; a store loads its file when created, answers reads from memory and tries to
 * rewrite the whole file after each change. One mutex guards the provider's map of domains, and
 * each store has its own for its values.
 */
#include "platform/posix/posix_services.h"

#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <plist/plist.h>

#include "common/files.h"

namespace vobbin::platform {

namespace {

constexpr size_t kInfoPlistCap = 1 << 20;
constexpr size_t kDefaultsCap = 4 << 20;

// Converts a node and everything below it by recursion. Node types without a case, such as dates
// and raw data, become JSON null. The nodes are only borrowed; readPropertyList() frees the whole
// tree through its root.
Json plistToJson(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return b != 0;
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // A stored 0xFFFFFFFFFFFFFFFF therefore comes out as -1.
      return static_cast<int64_t>(u);  // the format stores negatives as two's complement
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return d;
    }
    case PLIST_STRING: {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      Json out = s ? std::string(s) : std::string();
      std::free(s);
      return out;
    }
    case PLIST_ARRAY: {
      Json out = Json::array();
      uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i) out.push_back(plistToJson(plist_array_get_item(node, i)));
      return out;
    }
    case PLIST_DICT: {
      Json out = Json::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        // A null value marks the end of the dictionary. The key is an allocated copy to free each
        // round, while the value still belongs to the dictionary and must not be freed here.
        if (!value) {
          std::free(key);
          break;
        }
        if (key) out[key] = plistToJson(value);
        std::free(key);
      }
      std::free(it);
      return out;
    }
    default:
      return nullptr;
  }
}

}  // namespace

std::optional<Json> readPropertyList(const std::string& path) {
  auto bytes = readFileCapped(path, kInfoPlistCap);
  if (!bytes || bytes->empty()) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
  if (!root) return std::nullopt;
  Json out = plistToJson(root);
  plist_free(root);
  return out;
}

PlistBundle::PlistBundle(std::string bundlePath, std::string executablePath)
    : bundlePath_(std::move(bundlePath)), executablePath_(std::move(executablePath)) {
  auto info = readPropertyList(joinPath(bundlePath_, "Contents/Info.plist"));
  // A missing, unreadable or non-dictionary plist leaves an empty object, so infoValue() simply
  // finds nothing.
  info_ = (info && info->is_object()) ? *info : Json::object();
}

std::unique_ptr<PlistBundle> PlistBundle::forRunningExecutable() {
  char buffer[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length; a failure
  // leaves the path empty.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string exe = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  // <bundle>/Contents/MacOS/<exe>
  std::string bundle = parentPath(parentPath(parentPath(exe)));
  return std::make_unique<PlistBundle>(bundle, exe);
}

std::optional<std::string> PlistBundle::resourcesPath() const {
  std::string path = joinPath(bundlePath_, "Contents/Resources");
  if (!isDirectory(path)) return std::nullopt;
  return path;
}

std::optional<std::string> PlistBundle::pathForResource(const std::string& name, const std::string& extension) const {
  auto resources = resourcesPath();
  if (!resources || name.empty()) return std::nullopt;
  std::string path = joinPath(*resources, extension.empty() ? name : name + "." + extension);
  if (!isRegularFile(path)) return std::nullopt;
  return path;
}

std::optional<Json> PlistBundle::infoValue(const std::string& key) const {
  auto it = info_.find(key);
  if (it == info_.end()) return std::nullopt;
  return *it;
}

PosixProcessInfo::PosixProcessInfo(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) arguments_.emplace_back(argv[i]);
}

std::optional<std::string> PosixProcessInfo::environment(const std::string& name) const {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

namespace {
// The desktop has no frame-rate throttling to opt out of; holding the token is enough.
class NullActivity final : public ActivityToken {};
}  // namespace

std::unique_ptr<ActivityToken> PosixProcessInfo::beginActivity(const std::string&) {
  return std::make_unique<NullActivity>();
}

std::string PosixProcessInfo::userName() const {
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) return pw->pw_name;
  if (const char* user = std::getenv("USER")) return user;
  return {};
}

std::string PosixProcessInfo::homeDirectory() const {
  // The environment wins here, the reverse of userName(), so setting HOME redirects the result; an
  // empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

bool isValidDefaultsDomain(const std::string& name) {
  if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
  // Reading bytes as unsigned keeps those of UTF-8 text, 0x80 and up, from turning negative and
  // failing the test against 0x20.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

namespace {

class JsonFilePreferences final : public Preferences {
 public:
  explicit JsonFilePreferences(std::string path) : path_(std::move(path)) {
    auto bytes = readFileCapped(path_, kDefaultsCap);
    if (bytes) {
      // A file that cannot be read or does not hold a JSON object leaves the store empty.
      if (auto parsed = parseJsonObject(*bytes)) values_ = *parsed;
    }
  }

  bool hasObject(const std::string& key) const override {
    std::lock_guard lock(mutex_);
    return values_.contains(key);
  }

  std::optional<Json> object(const std::string& key) const override {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
  }

  void set(const std::string& key, const Json& value) override {
    std::lock_guard lock(mutex_);
    values_[key] = value;
    persist();
  }

  void setValues(const Json& values) override {
    if (!values.is_object()) return;
    std::lock_guard lock(mutex_);
    // Merges key by key, leaving other keys alone. One lock and one write cover the whole batch,
    // so readers never see half of it.
    for (const auto& [key, value] : values.items()) values_[key] = value;
    persist();
  }

  void remove(const std::string& key) override {
    std::lock_guard lock(mutex_);
    values_.erase(key);
    persist();
  }

 private:
  // Callers already hold mutex_, which is not recursive, so this must not lock it again. Writing
  // under the lock keeps the file writes in the order of the changes.
  void persist() {
    auto text = toPrettyJson(values_);
    if (!text) return;
    if (!createDirectories(parentPath(path_)).ok()) return;
    // Defaults are kept in memory for the session; a failed write loses only
    // the copy for the next launch, and a setter has no one to tell.
    (void)writeFileAtomic(path_, *text + "\n");
  }

  std::string path_;
  mutable std::mutex mutex_;
  Json values_ = Json::object();
};

}  // namespace

JsonPreferencesProvider::JsonPreferencesProvider(std::string directory, std::string standardDomain)
    : directory_(std::move(directory)), standardDomain_(std::move(standardDomain)) {
  tidyPrivateDirectory(directory_);
}

std::string JsonPreferencesProvider::defaultDirectory() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // The XDG base directory rules say to ignore a relative path, hence the test for a leading
  // slash.
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = joinPath(home && *home ? home : "/", ".config");
  }
  return joinPath(base, "vobbin");
}

std::shared_ptr<Preferences> JsonPreferencesProvider::standard() {
  // suite() gives null for a name that cannot be a file name; the fixed name passes that check. No
  // lock is held here because suite() takes it.
  auto domain = suite(standardDomain_);
  return domain ? domain : suite("vobbin");
}

std::shared_ptr<Preferences> JsonPreferencesProvider::suite(const std::string& name) {
  if (!isValidDefaultsDomain(name)) return nullptr;
  std::lock_guard lock(mutex_);
  // The first request creates an empty slot, filled below. Later ones get the same store, so users
  // of one domain see each other's changes instead of overwriting the file from separate copies.
  auto& slot = domains_[name];
  if (!slot) slot = std::make_shared<JsonFilePreferences>(joinPath(directory_, name + ".json"));
  return slot;
}

bool sessionBusReachable() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A set address is accepted without trying to connect. Otherwise a socket has to exist at
  // $XDG_RUNTIME_DIR/bus; an ordinary file there does not count.
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace vobbin::platform
