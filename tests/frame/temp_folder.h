// A fresh temporary folder for one test, removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace frame_test {

// Creates a uniquely named folder under the system temporary directory on construction and removes
// its whole tree on destruction. Copying is deleted so that only one object ever removes a given
// folder.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "frame-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place within the buffer. The appended "/" lets callers join
    // relative paths by plain concatenation.
    path_ = std::string(mkdtemp(pattern.data())) + "/";
  }
  ~TempFolder() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // Ends in "/".
  const std::string& path() const { return path_; }

  void Write(const std::string& relative, const std::string& content) const {
    const std::filesystem::path file = path_ + relative;
    // Write creates any missing parent folders first, so "_private/x" works in a fresh folder.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }
  std::string Read(const std::string& relative) const {
    std::ifstream file(path_ + relative, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
  }
  bool Exists(const std::string& relative) const {
    return std::filesystem::exists(path_ + relative);
  }

 private:
  std::string path_;
};

}  // namespace frame_test
