#include "common/atomic_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/secure_random.h"

namespace tarvolo {
namespace {

nlohmann::ordered_json sorted_copy(const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    // nlohmann::json keeps object keys in a std::map: byte order of UTF-8,
    // which is code-point order.
    nlohmann::json sorted = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) sorted[it.key()] = nullptr;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (auto it = sorted.begin(); it != sorted.end(); ++it)
      out[it.key()] = sorted_copy(value.at(it.key()));
    return out;
  }
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : value) out.push_back(sorted_copy(item));
    return out;
  }
  return value;
}

std::string describe_errno(const std::string& what, const std::filesystem::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string serialize_json(const nlohmann::ordered_json& doc, const AtomicJsonOptions& options) {
  const nlohmann::ordered_json& source = doc;
  std::string text =
      options.sort_keys ? sorted_copy(source).dump(options.indent, ' ', false,
                                                   nlohmann::ordered_json::error_handler_t::replace)
                        : source.dump(options.indent, ' ', false,
                                      nlohmann::ordered_json::error_handler_t::replace);
  if (options.trailing_newline) text.push_back('\n');
  return text;
}

void write_file_atomic(const std::filesystem::path& target, std::string_view content,
                       std::optional<std::filesystem::perms> permissions,
                       bool permissions_best_effort) {
  const std::filesystem::path folder =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::string temp_name(".");
  temp_name.append(target.filename().string()).append(".").append(token_hex(16)).append(".tmp");
  const std::filesystem::path temp = folder / temp_name;

  const mode_t mode = permissions ? static_cast<mode_t>(*permissions) : 0666;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw AtomicWriteError(describe_errno("cannot create", temp));

  std::string failure;
  if (!write_all(fd, content)) failure = describe_errno("cannot write", temp);
  // open() honours the umask; an explicit mode must hold exactly.
  if (failure.empty() && permissions && ::fchmod(fd, mode) != 0 && !permissions_best_effort)
    failure = describe_errno("cannot set permissions of", temp);
  if (failure.empty() && ::fsync(fd) != 0) failure = describe_errno("cannot flush", temp);
  if (::close(fd) != 0 && failure.empty()) failure = describe_errno("cannot close", temp);
  if (failure.empty() && std::rename(temp.c_str(), target.c_str()) != 0)
    failure = describe_errno("cannot replace", target);
  if (!failure.empty()) {
    ::unlink(temp.c_str());
    throw AtomicWriteError(failure);
  }
  // Make the rename itself durable; a failure here loses nothing already written.
  int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

void write_json_atomic(const std::filesystem::path& target, const nlohmann::ordered_json& doc,
                       const AtomicJsonOptions& options) {
  write_file_atomic(target, serialize_json(doc, options), options.permissions,
                    options.permissions_best_effort);
}

bool is_atomic_write_temporary(const std::string& name) {
  constexpr std::size_t HEX_DIGITS = 32;
  constexpr std::string_view SUFFIX = ".tmp";
  // "." + at least one character + "." + hex + ".tmp"
  if (name.size() < 1 + 1 + 1 + HEX_DIGITS + SUFFIX.size() || name.front() != '.') return false;
  if (name.compare(name.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) != 0) return false;
  const std::size_t hex_begin = name.size() - SUFFIX.size() - HEX_DIGITS;
  if (name[hex_begin - 1] != '.') return false;
  for (std::size_t i = hex_begin; i < hex_begin + HEX_DIGITS; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::size_t remove_stale_atomic_temporaries(const std::filesystem::path& folder,
                                            std::filesystem::file_time_type now,
                                            std::chrono::seconds min_age) {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec) || entry.is_symlink(entry_ec)) continue;
    if (!is_atomic_write_temporary(entry.path().filename().string())) continue;
    const auto written = entry.last_write_time(entry_ec);
    if (entry_ec || now - written < min_age) continue;  // may belong to a write in progress
    if (fs::remove(entry.path(), entry_ec)) ++removed;
  }
  return removed;
}

}  // namespace tarvolo
