// The process-wide list of open USB device paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TextConv.h"
#include "CWinUSBOpenList.h"

namespace {

// The braces zero the record first, so fields that are not set here have known values in later
// comparisons.
device_info_t Record(const std::wstring& path, const wchar_t* serial = L"") {
  device_info_t r{};
  kvrx::CopyWide(r.cDevicePath, 1024, path);
  kvrx::CopyWide(r.cSerialNo, 256, serial);
  return r;
}

TEST(CWinUSBOpenList, OneInstanceHoldsAtMostItsSlots) {
  CWinUSBOpenList* list = CWinUSBOpenList::GetInstance();
  ASSERT_EQ(list, CWinUSBOpenList::GetInstance());
  // The list is shared by the whole process, so the checks count from what it already holds.
  const uint32_t before = list->GetCount();
  EXPECT_EQ(list->AddDevice(nullptr), -1);

  std::vector<device_info_t> added;
  // The loop has no bound of its own; it ends when a full list refuses the next path with a
  // negative result.
  for (uint32_t i = 0;; ++i) {
    device_info_t r = Record(L"test:open-list:" + std::to_wstring(i));
    if (list->AddDevice(&r) < 0) break;
    added.push_back(r);
  }
  EXPECT_EQ(added.size() + before, CWinUSBOpenList::MAX_OPEN_DEVICES);
  EXPECT_EQ(list->GetCount(), CWinUSBOpenList::MAX_OPEN_DEVICES);

  // A freed slot is taken by the next addition.
  list->RemoveDevice(&added[3]);
  device_info_t again = Record(L"test:open-list:again");
  EXPECT_GE(list->AddDevice(&again), 0);
  list->RemoveDevice(&again);
  // The record removed above is dropped here, so the cleanup removes just the paths still in the
  // list.
  added.erase(added.begin() + 3);
  for (const auto& r : added) list->RemoveDevice(&r);
  EXPECT_EQ(list->GetCount(), before);
}

TEST(CWinUSBOpenList, PathsCompareExactlyAndTheStoredRecordIsCopied) {
  CWinUSBOpenList* list = CWinUSBOpenList::GetInstance();
  device_info_t stored = Record(L"test:exact:1", L"SER-1");
  stored.uiProdId = 15;
  ASSERT_GE(list->AddDevice(&stored), 0);

  device_info_t probe = Record(L"test:exact:1");
  EXPECT_TRUE(list->IsOpened(&probe, false));
  // With false the call just answers; with true it also copies the stored record over the probe.
  EXPECT_EQ(std::wstring(probe.cSerialNo), L"");
  EXPECT_TRUE(list->IsOpened(&probe, true));
  EXPECT_EQ(std::wstring(probe.cSerialNo), L"SER-1");
  EXPECT_EQ(probe.uiProdId, 15u);

  // One path is longer, one shorter and one differs in case, so prefix and case-blind matches
  // would both show up.
  for (const wchar_t* other : {L"test:exact:10", L"test:exact:", L"TEST:EXACT:1"}) {
    device_info_t r = Record(other);
    EXPECT_FALSE(list->IsOpened(&r, true)) << kvrx::WideToUtf8(other);
    list->RemoveDevice(&r);  // removes nothing
  }
  EXPECT_FALSE(list->IsOpened(nullptr, true));
  list->RemoveDevice(&stored);
  EXPECT_FALSE(list->IsOpened(&probe, false));
}

}  // namespace
