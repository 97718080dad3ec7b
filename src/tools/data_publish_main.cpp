// tarvolo-data-publish: the maker's tool for runtime data.
//
//   tarvolo-data-publish --check <folder>
//   tarvolo-data-publish <folder> <data-version> <base-url> <private-key.pem> [--generated-at
//   <text>] tarvolo-data-publish --verify <folder> <public-key.pem>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/deployment.h"
#include "common/time_format.h"
#include "data/data_publish.h"
#include "data/data_update.h"

namespace {

using namespace tarvolo;

int usage() {
  std::fprintf(stderr,
               "usage: tarvolo-data-publish --check <folder>\n"
               "       tarvolo-data-publish <folder> <data-version> <base-url> <private-key.pem> "
               "[--generated-at <text>]\n"
               "       tarvolo-data-publish --verify <folder> <public-key.pem>\n");
  return 2;
}

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

int report(const std::vector<std::string>& problems, const std::string& ok_line) {
  for (const auto& p : problems) std::printf("%s\n", p.c_str());
  if (problems.empty()) std::printf("%s\n", ok_line.c_str());
  return problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 2 && args[0] == "--check") {
      std::vector<std::string> checked;
      auto problems = check_runtime_data_folder(args[1], &checked);
      if (checked.empty()) {
        std::printf("%s: no runtime data files to check\n", args[1].c_str());
        return 1;
      }
      return report(problems, "OK: " + std::to_string(checked.size()) + " file(s) checked");
    }
    if (args.size() == 3 && args[0] == "--verify") {
      std::string key;
      if (!read_file(args[2], key)) {
        std::fprintf(stderr, "cannot read %s\n", args[2].c_str());
        return 1;
      }
      return report(verify_published_folder(args[1], key, trusted_update_hosts()),
                    "OK: manifest and files verify");
    }
    if ((args.size() == 4 || args.size() == 6) && args[0].rfind("--", 0) != 0) {
      std::string generated_at = utc_iso_now();
      if (args.size() == 6) {
        if (args[4] != "--generated-at") return usage();
        generated_at = args[5];
      }
      std::string key;
      if (!read_file(args[3], key)) {
        std::fprintf(stderr, "cannot read %s\n", args[3].c_str());
        return 1;
      }
      const auto manifest = publish_runtime_data(args[0], args[1], args[2], key, generated_at,
                                                 trusted_update_hosts());
      std::printf("wrote %s/manifest.json for %s\n", args[0].c_str(),
                  manifest["data_version"].get<std::string>().c_str());
      return 0;
    }
  } catch (const std::exception& e) {
    std::printf("%s\n", e.what());
    return 1;
  }
  return usage();
}
