#pragma once

// What the event tests share: a scratch directory, a command's output, and
// GeoJSON texts built feature by feature.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace rovelog::events::test {

// A fresh directory under the temporary directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "events_test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and standard error together
};

inline CommandResult runCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline bool haveCommand(const std::string& name) {
  return runCommand("command -v " + name + " >/dev/null").status == 0;
}

inline std::string feature(const std::string& name, const std::string& geometry, const std::string& extra = "") {
  return R"({"type":"Feature","properties":{"name":")" + name + "\"" + extra + R"(},"geometry":)" + geometry + "}";
}

inline std::string featureCollection(const std::vector<std::string>& features) {
  std::string out = R"({"type":"FeatureCollection","features":[)";
  for (std::size_t i = 0; i < features.size(); ++i) out += (i ? ",\n" : "\n") + features[i];
  return out + "\n]}\n";
}

// The depot: a square with a square hole (lon 13.40..13.42, lat 52.50..52.52;
// hole lon 13.405..13.41, lat 52.505..52.51).
inline std::string depotFeature(const std::string& name = "Depot") {
  return feature(name, R"({"type":"Polygon","coordinates":[)"
                       R"([[13.40,52.50],[13.42,52.50],[13.42,52.52],[13.40,52.52],[13.40,52.50]],)"
                       R"([[13.405,52.505],[13.405,52.51],[13.41,52.51],[13.41,52.505],[13.405,52.505]]]})");
}

// A customer's yard: 300 m around (52.53, 13.45).
inline std::string customerFeature(const std::string& name = "Kunde") {
  return feature(name, R"({"type":"Point","coordinates":[13.45,52.53]})", R"(,"radius":300)");
}

}  // namespace rovelog::events::test
