/*
 * Maps an exception to the short kind name users see: a device-layer error's own name, otherwise
 * its demangled C++ type.
 */
#include "engine/ios/device_services.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace tarvolo::ios {

std::string error_type_name(const std::exception& error) {
  if (const auto* own = dynamic_cast<const DeviceServicesError*>(&error)) return own->type_name();
  const char* raw = typeid(error).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : raw;
  std::free(demangled);
  // Only the text after the last "::" is kept, so a namespaced type loses its namespace.
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

}  // namespace tarvolo::ios
