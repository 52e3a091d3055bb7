// A file written under a temporary name beside its target and put in the
// target's place only once it is whole: a write that fails part way (a lost
// link, a full disk) leaves whatever the target held before.
#pragma once

#include <cstdio>
#include <string>

namespace qelt {

class ReplacedFile {
 public:
  // Opens the temporary file; false from the bool operator with errno set when
  // the target is not a regular file or nothing can be created beside it.
  explicit ReplacedFile(std::string target);
  ~ReplacedFile();
  ReplacedFile(const ReplacedFile&) = delete;
  ReplacedFile& operator=(const ReplacedFile&) = delete;

  explicit operator bool() const { return m_pFile != nullptr; }
  std::FILE* get() const { return m_pFile; }
  // Flushes and closes the file and renames it onto the target; on failure the
  // temporary file is removed and the target left as it was.
  bool Commit();

 private:
  void Drop();

  std::string m_target;
  std::string m_temp;
  std::FILE* m_pFile = nullptr;
};

}  // namespace qelt
