// Files the fuzz targets hand to the library by name. They lie in /dev/shm
// where it can be written (a file written for every run then costs no disk
// work), else in the temporary folder; each is named after the process, so
// targets running side by side never meet, and removed when the process ends.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kvrxfuzz {

inline std::vector<std::filesystem::path>& ScratchPaths() {
  static std::vector<std::filesystem::path> paths;
  return paths;
}

inline void RemoveScratchPaths() {
  std::error_code ec;
  for (const std::filesystem::path& path : ScratchPaths()) std::filesystem::remove_all(path, ec);
}

// "<folder>/kvrx_<stem>_<pid><extension>", for a file or a folder; removed
// with what it holds at exit.
inline std::string ScratchPath(const std::string& stem, const std::string& extension = "") {
  std::error_code ec;
  std::filesystem::path folder = "/dev/shm";
  if (!std::filesystem::is_directory(folder, ec) || access(folder.c_str(), W_OK) != 0) {
    folder = std::filesystem::temp_directory_path(ec);
  }
  const std::filesystem::path path = folder / ("kvrx_" + stem + "_" + std::to_string(getpid()) + extension);
  if (ScratchPaths().empty()) std::atexit(RemoveScratchPaths);
  ScratchPaths().push_back(path);
  return path.string();
}

// The library takes paths as wide text; these are ASCII.
inline std::wstring Wide(const std::string& path) { return std::wstring(path.begin(), path.end()); }

inline bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// A text file among the scratch files, by its wide name. A target without its
// file would test nothing: one that cannot be written ends the process.
inline std::wstring ScratchText(const std::string& stem, const std::string& extension, const std::string& text) {
  const std::string path = ScratchPath(stem, extension);
  if (!WriteFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size())) std::abort();
  return Wide(path);
}

// A controller image of two records from the STM32 flash's base: enough for
// every step of a program and a verify.
inline constexpr const char* kControllerImage =
    ":020000040800F2\n"
    ":10000000000102030405060708090A0B0C0D0E0F78\n"
    ":10001000101112131415161718191A1B1C1D1E1F68\n"
    ":00000001FF\n";

}  // namespace kvrxfuzz
