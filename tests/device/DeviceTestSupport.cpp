/*
 * Measures what the code under test adds to the process log, and prepares camera tests in which
 * the transport factory returns scripted fakes. The log watch notes the file's length when it
 * starts and later searches from that offset. SetUp installs the virtual clock and the factory; a
 * test fills in a fake through Next before it opens a camera, since the factory then hands that
 * fake over. TearDown removes the factory, whose lambda captures the fixture.
 */
#include "DeviceTestSupport.h"

#include <cstdio>
#include <cstring>

#include "Factories.h"
#include "Log.h"
#include "TextConv.h"

namespace {
long FileSize(const std::wstring& path) {
  if (path.empty()) return 0;
  FILE* f = std::fopen(kvrx::WideToUtf8(path).c_str(), "rb");
  if (f == nullptr) return 0;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fclose(f);
  return size;
}
}  // namespace

LogWatch::LogWatch() {
  CLog* pLog = CLog::GetInstance();
  m_iOldLevel = pLog->GetLevel();
  pLog->SetLevel(LOG_TRACE);
  // Lines still buffered would otherwise land after the measured length and be counted as new.
  pLog->Flush();
  m_Path = pLog->GetFilePath();
  m_lStart = FileSize(m_Path);
}

LogWatch::~LogWatch() { CLog::GetInstance()->SetLevel(m_iOldLevel); }

size_t LogWatch::Count(const std::string& text) {
  CLog* pLog = CLog::GetInstance();
  pLog->Flush();
  const std::wstring path = pLog->GetFilePath();
  // A different path means the log went on in another file, where the old offset has no meaning.
  const long lStart = path == m_Path ? m_lStart : 0;
  FILE* f = std::fopen(kvrx::WideToUtf8(path).c_str(), "rb");
  if (f == nullptr) return 0;
  std::fseek(f, lStart, SEEK_SET);
  std::string content;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) content.append(chunk, n);
  std::fclose(f);
  size_t count = 0;
  for (size_t pos = content.find(text); pos != std::string::npos; pos = content.find(text, pos + text.size())) {
    ++count;
  }
  return count;
}

void DeviceTest::SetUp() {
  m_pScopedClock = std::make_unique<kvrx::ScopedClock>(m_Clock);
  FakeCamDriver::Journal().clear();
  kvrx::SetCamDriverFactory([this](KVRXCONNECTION eConn, ECONNECTION_SUBTYPE eSub) -> ICamDriverInterface* {
    m_eLastConn = eConn;
    m_eLastSub = eSub;
    // release() empties m_pNext, so one script serves one creation and a further creation gets a
    // blank fake.
    FakeCamDriver* pFake = m_pNext ? m_pNext.release() : new FakeCamDriver();
    pFake->iId = ++m_iMade;
    m_pLast = pFake;
    return pFake;
  });
}

void DeviceTest::TearDown() {
  kvrx::SetCamDriverFactory({});
  m_pScopedClock.reset();
}

FakeCamDriver& DeviceTest::Next() {
  if (!m_pNext) m_pNext = std::make_unique<FakeCamDriver>();
  return *m_pNext;
}

void DeviceTest::ScriptCamera(FakeCamDriver& fake, const CapRecord& record, uint32_t uiFpgaRevision) {
  const Bytes bytes = record.Encode();
  fake.queries[{0x02, 0x02}] = BE32(static_cast<uint32_t>(bytes.size()));
  fake.queries[{0x02, 0x03}] = bytes;
  fake.regs[0x00] = uiFpgaRevision;
}

device_info_t DeviceTest::UsbRecord() {
  device_info_t info{};
  info.eConnType = KVRX_CONNECTION_USB;
  info.uiVendorId = 0x1234;
  info.uiProdId = 0x20;
  const wchar_t* kPath = L"sim-usb-0001";
  std::wcsncpy(info.cDevicePath, kPath, 1023);
  std::wcsncpy(info.cSerialNo, L"QOR-0001", 255);
  return info;
}
