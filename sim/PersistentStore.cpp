/*
 * Keeps a fixed-size byte store in memory and, when given a file name, mirrors it to disk so that
 * it outlives the process. The constructor settles the contents, from the file if there is one,
 * and after that Read works from memory while Write changes memory first and then saves the
 * touched range. There is no lock here, so the owner has to serialise calls.
 */
#include "PersistentStore.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace kvrxsim {

PersistentStore::PersistentStore(size_t size, uint8_t fill, std::vector<uint8_t> initial, std::filesystem::path file)
    : m_bytes(std::move(initial)), m_fill(fill), m_file(std::move(file)) {
  // Initial bytes are cut or padded with fill to the exact size, and from here on the size stays
  // fixed.
  m_bytes.resize(size, fill);
  if (m_file.empty()) return;
  std::error_code ec;
  if (std::filesystem::exists(m_file, ec)) {
    std::ifstream in(m_file, std::ios::binary);
    in.read(reinterpret_cast<char*>(m_bytes.data()), static_cast<std::streamsize>(m_bytes.size()));
    // A shorter file (a store that grew) keeps the initial bytes behind it and
    // is brought to full size, so later ranged writes leave no hole.
    if (static_cast<size_t>(in.gcount()) < m_bytes.size()) {
      // Closed first, because SaveRange opens the same file again for writing.
      in.close();
      SaveRange(0, m_bytes.size());
    }
    return;
  }
  SaveRange(0, m_bytes.size());
}

// Returns exactly length bytes, with fill for what lies past the end: 10 bytes at offset 250 of a
// 256-byte store are 6 stored ones and 4 fill bytes.
std::vector<uint8_t> PersistentStore::Read(size_t offset, size_t length) const {
  std::vector<uint8_t> out(length, m_fill);
  if (offset < m_bytes.size()) {
    const size_t n = std::min(length, m_bytes.size() - offset);
    std::copy_n(m_bytes.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
  }
  return out;
}

void PersistentStore::Write(size_t offset, const uint8_t* data, size_t length) {
  if (data == nullptr || offset >= m_bytes.size()) return;
  // What would run past the end is dropped, so a write cannot grow the store.
  const size_t n = std::min(length, m_bytes.size() - offset);
  std::copy_n(data, n, m_bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  SaveRange(offset, n);
}

void PersistentStore::SaveRange(size_t offset, size_t length) {
  if (m_file.empty() || length == 0) return;
  std::error_code ec;
  const bool exists = std::filesystem::exists(m_file, ec);
  // Opening for both reading and writing keeps the other bytes but fails on a missing file, hence
  // the second mode that creates one.
  std::fstream out(m_file, exists ? (std::ios::in | std::ios::out | std::ios::binary)
                                  : (std::ios::out | std::ios::binary | std::ios::trunc));
  if (out && !exists && offset != 0) {
    out.write(reinterpret_cast<const char*>(m_bytes.data()), static_cast<std::streamsize>(m_bytes.size()));
  } else if (out) {
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(reinterpret_cast<const char*>(m_bytes.data() + offset), static_cast<std::streamsize>(length));
  }
  // One message per store is enough; without the flag, a page written byte by byte would repeat it
  // for each byte.
  if (!out && !m_reportedFailure) {
    m_reportedFailure = true;
    std::fprintf(stderr, "kvrxsim: cannot write %s; the store keeps working in memory\n", m_file.c_str());
  }
}

}  // namespace kvrxsim
