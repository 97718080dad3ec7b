#pragma once
// Whole-file JSON writes that never leave a half-written target behind.

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarvolo {

struct AtomicJsonOptions {
  bool sort_keys = true;         // false keeps the document's own key order
  bool trailing_newline = true;  // some stores write none
  int indent = 2;
  std::optional<std::filesystem::perms> permissions;  // e.g. owner read/write only
  bool permissions_best_effort = false;               // true: a failed change is ignored
};

class AtomicWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Serialises the document the way the stores read it back: UTF-8, non-ASCII
// unescaped, two-space indentation.
[[nodiscard]] std::string serialize_json(const nlohmann::ordered_json& doc,
                                         const AtomicJsonOptions& options = {});

// Writes to ".{name}.{32 hex}.tmp" beside the target, fsyncs, renames over the
// target and fsyncs the folder. The temporary never survives, even on failure.
// Throws AtomicWriteError naming the path.
void write_json_atomic(const std::filesystem::path& target, const nlohmann::ordered_json& doc,
                       const AtomicJsonOptions& options = {});

// Same mechanism for raw bytes.
void write_file_atomic(const std::filesystem::path& target, std::string_view content,
                       std::optional<std::filesystem::perms> permissions = std::nullopt,
                       bool permissions_best_effort = false);

// True for the temporary names the writes above use: ".{name}.{32 hex}.tmp".
[[nodiscard]] bool is_atomic_write_temporary(const std::string& file_name);

// Removes temporaries of the writes above that a killed process left behind in
// `folder` and its subfolders (symbolic links are not followed), when they were
// last written at least `min_age` before `now`. Answers how many were removed.
std::size_t remove_stale_atomic_temporaries(
    const std::filesystem::path& folder, std::filesystem::file_time_type now,
    std::chrono::seconds min_age = std::chrono::seconds(60));

}  // namespace tarvolo
