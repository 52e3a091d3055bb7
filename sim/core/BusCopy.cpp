#include "kvrxsim/BusCopy.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvrxsim {
namespace {

// Every core up to this many: the copy is bound by memory, and more of it is
// reached from more cores.
constexpr unsigned kMaxCopiers = 8;
// Pieces small enough that a worker held up elsewhere leaves its share to the
// others, large enough that claiming them costs nothing.
constexpr size_t kPieceBytes = size_t{1} << 20;

// A controller's DMA writes host memory without reading it first: so do
// these stores, where the host has them.
void StreamCopy(uint8_t* dst, const uint8_t* src, size_t length) {
#if defined(__SSE2__)
  constexpr size_t kLine = 64;
  const size_t head = std::min(length, (kLine - reinterpret_cast<uintptr_t>(dst) % kLine) % kLine);
  std::memcpy(dst, src, head);
  size_t i = head;
  for (; i + kLine <= length; i += kLine) {
    const auto* s = reinterpret_cast<const __m128i*>(src + i);
    auto* d = reinterpret_cast<__m128i*>(dst + i);
    const __m128i a = _mm_loadu_si128(s);
    const __m128i b = _mm_loadu_si128(s + 1);
    const __m128i c = _mm_loadu_si128(s + 2);
    const __m128i e = _mm_loadu_si128(s + 3);
    _mm_stream_si128(d, a);
    _mm_stream_si128(d + 1, b);
    _mm_stream_si128(d + 2, c);
    _mm_stream_si128(d + 3, e);
  }
  std::memcpy(dst + i, src + i, length - i);
  _mm_sfence();  // the bytes are there before the piece counts as done
#else
  std::memcpy(dst, src, length);
#endif
}

// Shared with the workers, so that one that comes late finds the pieces all
// taken rather than a job that is gone: the caller waits for the pieces, not
// for the workers.
struct CopyJob {
  uint8_t* dst = nullptr;
  const uint8_t* src = nullptr;
  size_t length = 0;
  size_t pieces = 0;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};

  void TakePieces() {
    for (size_t p = next.fetch_add(1); p < pieces; p = next.fetch_add(1)) {
      const size_t first = p * kPieceBytes;
      StreamCopy(dst + first, src + first, std::min(kPieceBytes, length - first));
      if (done.fetch_add(1, std::memory_order_release) + 1 == pieces) done.notify_all();
    }
  }
  void AwaitPieces() {
    for (size_t seen = done.load(std::memory_order_acquire); seen < pieces;
         seen = done.load(std::memory_order_acquire)) {
      done.wait(seen, std::memory_order_acquire);
    }
  }
};

// Workers that join the latest job offered. Copies of several cameras at once
// share them; a worker that is not there (none could be started, or a forked
// child has none) leaves its pieces to the callers.
class Copiers {
 public:
  Copiers() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    try {
      for (unsigned i = 1; i < std::min(cores, kMaxCopiers); ++i) std::thread(&Copiers::Serve, this).detach();
    } catch (const std::system_error&) {
      // Fewer workers.
    }
  }

  void Copy(uint8_t* dst, const uint8_t* src, size_t length) {
    auto job = std::make_shared<CopyJob>();
    job->dst = dst;
    job->src = src;
    job->length = length;
    job->pieces = (length + kPieceBytes - 1) / kPieceBytes;
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_pLatest = job;
      ++m_uiOffers;
    }
    m_Offered.notify_all();
    job->TakePieces();
    job->AwaitPieces();
  }

 private:
  void Serve() {
    uint64_t seen = 0;
    for (;;) {
      std::shared_ptr<CopyJob> job;
      {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Offered.wait(lock, [&] { return m_uiOffers != seen; });
        seen = m_uiOffers;
        job = m_pLatest;
      }
      job->TakePieces();
    }
  }

  std::mutex m_Mutex;
  std::condition_variable m_Offered;
  std::shared_ptr<CopyJob> m_pLatest;
  uint64_t m_uiOffers = 0;
};

// Never destroyed: the workers wait until the process ends.
Copiers& TheCopiers() {
  static Copiers* const copiers = new Copiers;
  return *copiers;
}

}  // namespace

void BusCopy(uint8_t* dst, const uint8_t* src, size_t length) {
  if (length < kSharedCopyBytes) {
    if (length > 0) std::memcpy(dst, src, length);
    return;
  }
  TheCopiers().Copy(dst, src, length);
}

}  // namespace kvrxsim
