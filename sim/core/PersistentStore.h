// A byte store of fixed size that may live in a file: loaded at construction,
// each write goes through to the file at once, so a camera programmed in one
// run is there in the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace kvrxsim {

class PersistentStore {
 public:
  // file empty: memory only. initial: content for a new store (cut or padded
  // with fill to size).
  PersistentStore(size_t size, uint8_t fill, std::vector<uint8_t> initial, std::filesystem::path file);

  size_t Size() const { return m_bytes.size(); }
  const std::vector<uint8_t>& Bytes() const { return m_bytes; }
  // Reads length bytes from offset; bytes past the end read as fill.
  std::vector<uint8_t> Read(size_t offset, size_t length) const;
  // Writes the bytes that fall inside the store; the rest is dropped.
  void Write(size_t offset, const uint8_t* data, size_t length);
  bool Persistent() const { return !m_file.empty(); }

 private:
  void SaveRange(size_t offset, size_t length);
  // The file exists but cannot serve as the store: memory only from now on.
  void ReportUnusable(const char* pWhy);

  std::vector<uint8_t> m_bytes;
  uint8_t m_fill;
  std::filesystem::path m_file;
  bool m_reportedFailure = false;
  bool m_unusable = false;
};

}  // namespace kvrxsim
