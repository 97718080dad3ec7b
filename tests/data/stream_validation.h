#pragma once
// Runs a document through both runtime-data validators: the one over the
// parsed tree and the one that reads the file's text as a stream.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "data/data_update.h"
#include "data/runtime_manifest.h"

namespace tarvolo::test {

// The message of the stream validator for `text` ("" when it passes).
inline std::string streamed_failure(const std::string& name, const std::string& text) {
  std::istringstream in(text);
  try {
    validate_runtime_data_stream(name, in);
    return "";
  } catch (const DataUpdateError& e) {
    return e.what();
  }
}

// Both validators must give the same message for the document.
inline void expect_stream_agrees(const std::string& name, const nlohmann::ordered_json& doc) {
  std::string text;
  try {
    text = doc.dump();
  } catch (const nlohmann::json::type_error&) {
    return;  // invalid UTF-8 cannot come from a file that parses
  }
  std::string tree;
  try {
    validate_runtime_data_payload(name, doc);
  } catch (const DataUpdateError& e) {
    tree = e.what();
  }
  EXPECT_EQ(streamed_failure(name, text), tree) << name << ": " << text.substr(0, 200);
}

}  // namespace tarvolo::test
