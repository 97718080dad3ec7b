#pragma once
// Reads a JSON document from a stream and keeps only what a validator looks
// at. The whole text is checked exactly as nlohmann's parser checks it (same
// grammar, UTF-8 rules, BOM and number range), but values outside the rule
// are never stored, and array elements can be handed over one at a time, so
// a large downloaded file never exists as one tree.

#include <functional>
#include <istream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarvolo {

// The text is not JSON that nlohmann's parser would accept.
class JsonStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct JsonKeepRule {
  enum class Mode {
    drop,      // checked, not stored
    whole,     // stored as parsed
    members,   // an object keeps the members named below; anything else keeps only its type
    elements,  // an array's elements go to `on_element` one by one; stored as an empty array
  };
  explicit JsonKeepRule(Mode mode = Mode::drop, std::string name = {})
      : mode(mode), name(std::move(name)) {}
  Mode mode;
  std::string name;                   // as a member of an object
  std::vector<JsonKeepRule> members;  // `members`: the ones kept
  // For members not named: dropped when empty, else the rule of its one element.
  std::vector<JsonKeepRule> others;
  // `elements`: called when an array begins (a repeated key starts over), then per element.
  std::function<void()> on_start;
  std::function<void(nlohmann::ordered_json&&)> on_element;
};

// The document pruned by `rule`. A value kept only for its type reads as {}
// for an object, [] for an array, "" for a string, 0 for a number, booleans
// and null as they are. Throws JsonStreamError when the text is not JSON.
[[nodiscard]] nlohmann::ordered_json read_pruned_json(std::istream& in, const JsonKeepRule& rule);

}  // namespace tarvolo
