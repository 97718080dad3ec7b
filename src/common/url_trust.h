#pragma once
// Whether an address may be contacted: https, and a host on the given list.

#include <string>
#include <vector>

namespace tarvolo {

// `hosts` are lower-cased; the address's host is compared lower-cased.
[[nodiscard]] bool is_https_on_hosts(const std::string& url, const std::vector<std::string>& hosts);

}  // namespace tarvolo
