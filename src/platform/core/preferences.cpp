// How every backend's user defaults read a stored value as a Boolean or a number.
#include <cctype>
#include <cstdlib>

#include "platform/application.h"

namespace vobbin::platform {

bool Preferences::boolValue(const std::string& key) const {
  auto v = object(key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    std::string s = v->get<std::string>();
    // tolower is undefined for negative char values, hence the cast to unsigned char. "YES"
    // becomes "yes" and counts as true, while the string "2" is false although the number 2 is
    // true.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s == "1" || s == "true" || s == "yes";
  }
  return false;
}

void Preferences::setValues(const Json& values) {
  // Anything but an object is ignored; members are stored one by one through set.
  if (!values.is_object()) return;
  for (const auto& [key, value] : values.items()) set(key, value);
}

double Preferences::doubleValue(const std::string& key) const {
  auto v = object(key);
  if (!v) return 0;
  if (v->is_number()) return v->get<double>();
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_string()) {
    const std::string s = v->get<std::string>();
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // strtod leaves end at the start when it parsed nothing: "12.5px" gives 12.5, "abc" gives 0.
    return end != s.c_str() ? d : 0;
  }
  return 0;
}

}  // namespace vobbin::platform
