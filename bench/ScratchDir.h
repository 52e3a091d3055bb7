// A folder of the benchmark's own for the files it writes and reads, under
// $TMPDIR (else /tmp), so that they stay in the page cache; it is removed
// with everything in it when the program ends.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kvrxbench {

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name) {
    const char* tmp = std::getenv("TMPDIR");
    m_Path =
        std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / (name + "_" + std::to_string(getpid()));
    std::filesystem::create_directories(m_Path);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_Path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& Path() const { return m_Path; }

 private:
  std::filesystem::path m_Path;
};

}  // namespace kvrxbench
