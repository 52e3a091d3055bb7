// File helpers for tests: a temporary folder removed afterwards, whole-file reads.
#pragma once

#include <filesystem>
#include <string>

namespace kvrx::test {

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return m_Path; }
  std::filesystem::path operator/(const std::string& name) const { return m_Path / name; }

 private:
  std::filesystem::path m_Path;
};

// The whole file as bytes (empty when it cannot be read).
std::string ReadFile(const std::filesystem::path& path);
// Writes bytes to a file, replacing it.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace kvrx::test
