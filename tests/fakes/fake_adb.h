#pragma once
// Puts tests/fakes/fake_adb.sh in place of `adb` for the life of the object:
// the script becomes <temp>/user-tools/platform-tools/adb, the adb search looks
// only there, and FAKE_ADB_LOG / FAKE_ADB_PROCESS_LOG / FAKE_ADB_SCENARIO point
// at files in <temp>.
// The scenario format is described at the top of fake_adb.sh.

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/android/adb_tools.h"
#include "engine/android/platform_tools_download.h"
#include "test_support.h"

namespace tarvolo::test {

struct FakeAdbRule {
  std::string match;  // shell pattern over the arguments joined by spaces
  int exit_code = 0;
  std::string out{};  // printed line by line, a final line break added
  std::string err{};
  double hang_s = 0;  // > 0: stays alive this long after printing
};

// One emulator, EMU1, that takes mock locations; any other command fails.
inline std::vector<FakeAdbRule> emulator_scenario() {
  return {
      {"devices -l", 0,
       "List of devices attached\nEMU1 device product:sdk model:sdk device:generic\n"},
      {"devices", 0, "List of devices attached\nEMU1\tdevice\n"},
      {"-s EMU1 shell getprop *", 0, "x"},
      {"-s * shell appops get *", 0, "MOCK_LOCATION: allow"},
      {"-s * shell appops set *", 0},
      {"-s * shell cmd location providers *", 0},
      {"*", 1, "", "unexpected"},
  };
}

class FakeAdb {
 public:
  FakeAdb()
      : user_tools_(temp_.path() / "user-tools"),
        adb_(user_tools_ / "platform-tools" / "adb"),
        log_(temp_.path() / "adb-calls.log"),
        scenario_(temp_.path() / "adb-scenario.txt"),
        process_log_(temp_.path() / "adb-processes.log"),
        log_env_("FAKE_ADB_LOG", log_.string()),
        process_log_env_("FAKE_ADB_PROCESS_LOG", process_log_.string()),
        scenario_env_("FAKE_ADB_SCENARIO", scenario_.string()) {
    namespace fs = std::filesystem;
    fs::create_directories(adb_.parent_path());
    fs::copy_file(fs::path(tarvolo::test::source_test_dir()) / "fakes" / "fake_adb.sh", adb_,
                  fs::copy_options::overwrite_existing);
    fs::permissions(adb_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
    write_text(scenario_, "");
    AdbSearchPlaces places;
    places.user_tools_dir = user_tools_;
    places.resource_tools_dir = temp_.path() / "resource-tools";
    places.search_path = false;
    set_adb_search_places(places);
  }
  ~FakeAdb() { set_adb_search_places(std::nullopt); }
  FakeAdb(const FakeAdb&) = delete;
  FakeAdb& operator=(const FakeAdb&) = delete;

  // `session` lines steer the interactive shell ("die 3", "stall 0",
  // "noise 1 TEXT", "refuse"); see fake_adb.sh.
  void set_scenario(const std::vector<FakeAdbRule>& rules,
                    const std::vector<std::string>& session = {}) {
    std::ostringstream text;
    for (const auto& line : session) text << "session " << line << "\n";
    for (const auto& rule : rules) {
      text << "match " << rule.match << "\n";
      text << "exit " << rule.exit_code << "\n";
      put_lines(text, "out", rule.out);
      put_lines(text, "err", rule.err);
      if (rule.hang_s > 0) text << "hang " << rule.hang_s << "\n";
    }
    set_scenario_text(text.str());
  }
  void set_scenario_text(const std::string& text) { write_text(scenario_, text); }

  // Every call so far, one argument vector each.
  [[nodiscard]] std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(read_text(log_));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> args;
      std::size_t start = 0;
      while (true) {
        auto tab = line.find('\t', start);
        args.push_back(
            line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      out.push_back(std::move(args));
    }
    return out;
  }
  // The positions given to the phone (`--location LAT,LNG`), in order.
  [[nodiscard]] std::vector<std::pair<double, double>> written_locations() const {
    std::vector<std::pair<double, double>> out;
    for (const auto& call : calls())
      for (std::size_t i = 0; i + 1 < call.size(); ++i)
        if (call[i] == "--location") {
          const auto comma = call[i + 1].find(',');
          out.emplace_back(std::stod(call[i + 1].substr(0, comma)),
                           std::stod(call[i + 1].substr(comma + 1)));
        }
    return out;
  }
  // Every call so far, the arguments joined by single spaces.
  [[nodiscard]] std::vector<std::string> call_lines() const {
    std::vector<std::string> lines;
    for (const auto& args : calls()) {
      std::string line;
      for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
      lines.push_back(line);
    }
    return lines;
  }
  void clear_calls() const {
    write_text(log_, "");
    write_text(process_log_, "");
  }
  // Every adb process started so far (an interactive shell is one, however
  // many commands it runs), the arguments joined by single spaces.
  [[nodiscard]] std::vector<std::string> processes() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(process_log_));
    for (std::string line; std::getline(in, line);) {
      for (char& c : line)
        if (c == '\t') c = ' ';
      lines.push_back(line);
    }
    return lines;
  }

  [[nodiscard]] const std::filesystem::path& adb_path() const { return adb_; }
  // No adb anywhere any more, and a Platform Tools download that fails at
  // once. Callers reset the download settings when they are done.
  void remove_adb_without_download() {
    class Refusing : public HttpGetTransport {
      void get(const std::string&, const std::vector<std::pair<std::string, std::string>>&,
               std::chrono::seconds, HttpStreamHandler&) override {
        throw PlatformToolsDownloadError("offline");
      }
    };
    std::filesystem::remove(adb_);
    PlatformToolsDownloadSettings settings;
    settings.transport = std::make_shared<Refusing>();
    set_platform_tools_download_settings(settings);
    reset_cached_adb_path();
  }
  [[nodiscard]] const std::filesystem::path& dir() const { return temp_.path(); }
  [[nodiscard]] const std::filesystem::path& user_tools_dir() const { return user_tools_; }
  // Copies the fake to `path` (for example a tools folder a child process
  // searches); the copy answers from the same scenario and log.
  void install_copy(const std::filesystem::path& path) const {
    namespace fs = std::filesystem;
    fs::create_directories(path.parent_path());
    fs::copy_file(adb_, path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
  }
  // For a child process that should use the fake too.
  [[nodiscard]] std::map<std::string, std::string> env() const {
    return {{"FAKE_ADB_LOG", log_.string()},
            {"FAKE_ADB_PROCESS_LOG", process_log_.string()},
            {"FAKE_ADB_SCENARIO", scenario_.string()}};
  }

 private:
  static void put_lines(std::ostringstream& text, const char* key, const std::string& body) {
    if (body.empty()) return;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);)
      text << key << (line.empty() ? "" : " ") << line << "\n";
  }

  TempDir temp_;
  std::filesystem::path user_tools_, adb_, log_, scenario_, process_log_;
  ScopedEnv log_env_, process_log_env_, scenario_env_;
};

}  // namespace tarvolo::test
