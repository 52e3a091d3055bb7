/*
 * Makes and removes a uniquely named folder and reads and writes whole files as unaltered bytes.
 */
#include "TestFiles.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <stdlib.h>

namespace kvrx::test {

TempDir::TempDir() {
  // mkdtemp fills in the X's in place, so pattern holds the real name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "kvrx-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  m_Path = pattern;
}

TempDir::~TempDir() {
  // With an error_code, a failed removal does not throw from the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(m_Path, ignored);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kvrx::test
