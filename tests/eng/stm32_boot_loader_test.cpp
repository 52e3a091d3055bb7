// The controller's STM32 boot loader: the client's frames in both receive
// forms against a scripted channel, and the boot-loader entries end to end
// against a simulated VQ camera's controller on channel 86.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "../vendor/VqFixture.h"
#include "CSTM32BootloaderIF.h"
#include "qeltkit.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Stage = kvrxsim::Stm32BootLoader::Stage;

// ---- The client over a scripted channel ---------------------------------------------------

struct Channel {
  // Writes and reads share this one list, so a comparison against it also pins their order.
  std::vector<Bytes> sent;      // every frame and read request
  // Noted on entry, before the reply's own length replaces the room the client offered.
  std::vector<uint32_t> rooms;  // reply room of each receive
  std::deque<Bytes> replies;    // one per receive
  // Counted from zero, so 3 fails the fourth receive. The default -1 matches none, since receives
  // starts at 0.
  int failReceive = -1;         // the receive of this index fails
  int receives = 0;
};
// The fake functions take no context argument and find the running test's channel through this
// pointer. SetUp sets it and TearDown clears it, so they must not be called outside a test.
Channel* g_channel = nullptr;

int FakeSend(kvrx_handle_t, uint8_t* p, uint32_t n) {
  g_channel->sent.emplace_back(p, p + n);
  return 0;
}
// On entry *n is the room in p, on return the number of bytes copied. The two failures have
// different codes, -5 for the chosen receive and -6 for a script that has run out, so a test that
// expects -5 cannot pass merely by running dry.
int Reply(uint8_t* p, uint32_t* n) {
  g_channel->rooms.push_back(*n);
  // The failing receive is counted too, but it takes no reply from the queue and leaves *n as it
  // was.
  if (g_channel->receives++ == g_channel->failReceive) return -5;
  if (g_channel->replies.empty()) return -6;
  const Bytes r = g_channel->replies.front();
  g_channel->replies.pop_front();
  std::memcpy(p, r.data(), std::min<size_t>(r.size(), *n));
  *n = static_cast<uint32_t>(std::min<size_t>(r.size(), *n));  // what arrived
  // A fixed non-negative result, unrelated to the number of bytes. The client can learn of a short
  // reply from *n alone.
  return 3;
}
int FakeRecv(kvrx_handle_t, uint8_t* p, uint32_t* n) {
  // Must come before Reply, which writes the answer over the same buffer.
  g_channel->sent.push_back({p[0]});  // the preset bus byte
  return Reply(p, n);
}
int FakeSendRecv(kvrx_handle_t, uint8_t* tx, uint32_t n, uint8_t* rx, uint32_t* rn) {
  g_channel->sent.emplace_back(tx, tx + n);
  return Reply(rx, rn);
}

class ScriptedClientTest : public ::testing::Test {
 protected:
  void SetUp() override { g_channel = &m_channel; }
  void TearDown() override { g_channel = nullptr; }
  // Builds a client wired to the three fakes. With readRequest true, answers are fetched by a 0xAD
  // request through FakeSendRecv; with false, by FakeRecv. The fakes ignore the handle, so 0 will
  // do.
  std::unique_ptr<CSTM32BootloaderIF> Client(bool readRequest) {
    auto bl = std::make_unique<CSTM32BootloaderIF>();
    bl->SetBuffers(new uint8_t[512](), new uint8_t[512]());
    bl->SetFunctions(FakeSend, FakeRecv, FakeSendRecv);
    bl->SetReadRequestForm(readRequest);
    bl->SetHandle(0);
    return bl;
  }
  void Script(std::initializer_list<Bytes> replies) { m_channel.replies.assign(replies); }
  Channel m_channel;
};

const Bytes kAck = {0x79}, kNack = {0x1F};

// GetID makes three receives: the acknowledge of the command, the data, and a closing acknowledge.
// The same exchange is run in both receive forms, then once more with the closing answer refused.
TEST_F(ScriptedClientTest, GetIdFetchesRepliesByReadRequestOrPlainReceive) {
  Script({kAck, {0x01, 0x04, 0x40}, kAck});
  uint32_t id = 0;
  EXPECT_GE(Client(true)->GetID(id), 0);
  // The id is the second and third reply bytes, high byte first: 0x04, 0x40 gives 0x0440. The
  // leading 0x01 is not part of it.
  EXPECT_EQ(0x0440u, id);
  // A command travels with its complement, 0x02 with 0xFD. The second byte of a read request is
  // the length minus one, so 0x00 asks for one byte and 0x02 for three.
  EXPECT_EQ((std::vector<Bytes>{{0xAC, 0x02, 0xFD}, {0xAD, 0x00}, {0xAD, 0x02}, {0xAD, 0x00}}), m_channel.sent);
  // An acknowledge fetched by read request is given four bytes of room although one is asked for;
  // the plain form below offers exactly one. The data read offers three in both.
  EXPECT_EQ((std::vector<uint32_t>{4, 3, 4}), m_channel.rooms);

  // Assigning a fresh Channel clears the lists and the receive count but keeps the object's
  // address, so g_channel stays valid.
  m_channel = {};
  Script({kAck, {0x01, 0x04, 0x41}, kAck});
  EXPECT_GE(Client(false)->GetID(id), 0);
  EXPECT_EQ(0x0441u, id);
  EXPECT_EQ((std::vector<Bytes>{{0xAC, 0x02, 0xFD}, {0xAC}, {0xAC}, {0xAC}}), m_channel.sent);
  EXPECT_EQ((std::vector<uint32_t>{1, 3, 1}), m_channel.rooms);

  m_channel = {};
  Script({kAck, {0x01, 0x04, 0x42}, kNack});
  // A marker value: the id bytes do arrive, but GetID stores them after the closing acknowledge,
  // so a refusal there leaves the 7 in place.
  id = 7;
  EXPECT_EQ(-1, Client(true)->GetID(id)) << "the closing acknowledge decides";
  EXPECT_EQ(7u, id);
}

TEST_F(ScriptedClientTest, FailedDataReadCopiesNothingAndReturnsItsResult) {
  Script({kAck, kAck, kAck});
  // ReadMemory receives acknowledges for the command, the address and the length as numbers 0 to
  // 2. Number 3 is the data read.
  m_channel.failReceive = 3;
  Bytes out(16, 0x5A);
  EXPECT_EQ(-5, Client(false)->ReadMemory(0x08000000, out.data(), 16));
  EXPECT_EQ(Bytes(16, 0x5A), out);
}

TEST_F(ScriptedClientTest, ShortReplyFailsInBothReceiveForms) {
  for (const bool readRequest : {true, false}) {
    SCOPED_TRACE(readRequest);
    m_channel = {};
    Script({kAck, kAck, kAck, Bytes(100, 0x11)});
    Bytes out(256, 0x5A);
    // The receive itself reports success here, so the -1 is the client's own verdict on 100 bytes
    // where 256 were asked. A receive that fails keeps its own code, as the -5 above shows.
    EXPECT_EQ(-1, Client(readRequest)->ReadMemory(0x08000000, out.data(), 256));
    EXPECT_EQ(Bytes(256, 0x5A), out);
  }
}

// The count goes out as one byte holding count minus one, which covers exactly 1 to 256. Both ends
// are tested one step outside, and the check has to come before the first frame.
TEST_F(ScriptedClientTest, CountsOutsideOneTo256SendNothing) {
  uint8_t data[300] = {};
  auto bl = Client(true);
  EXPECT_EQ(-1, bl->ReadMemory(0x08000000, data, 0));
  EXPECT_EQ(-1, bl->ReadMemory(0x08000000, data, 257));
  EXPECT_EQ(-1, bl->WriteMemory(0x08000000, data, 0));
  EXPECT_EQ(-1, bl->WriteMemory(0x08000000, data, 257));
  EXPECT_TRUE(m_channel.sent.empty());
}

TEST_F(ScriptedClientTest, GoRefusedStopsBeforeTheAddressAndFails) {
  Script({kNack});
  EXPECT_EQ(-1, Client(true)->Go()) << "the controller stays in its boot loader";
  EXPECT_EQ((std::vector<Bytes>{{0xAC, 0x21, 0xDE}, {0xAD, 0x00}}), m_channel.sent);
  m_channel = {};
  // The first answer accepts the Go command, the second refuses the address.
  Script({kAck, kNack});
  EXPECT_GE(Client(true)->Go(), 0) << "the last answer is not checked";
  // Index 2 follows the command and its read request. The last byte is the XOR of the four address
  // bytes, here 0x08 for 0x08000000.
  EXPECT_EQ((Bytes{0xAC, 0x08, 0x00, 0x00, 0x00, 0x08}), m_channel.sent[2]);
}

// ---- The entries against the simulated controller ------------------------------------------

class Stm32EntriesTest : public vqtest::VqCameraTest {
 protected:
  void SetUp() override {
    Load("vq:imx183:SB183A,module=1234");
    m_h = Open(0);
    ASSERT_GE(m_h, 0);
    uint32_t version = 0;
    int chip = 0;
    ASSERT_GE(QELTStm32BL_EnterBootLoader(m_h, &version, &chip), 0);
    EXPECT_EQ(0x31u, version);
    EXPECT_EQ(0x0440, chip);
    ASSERT_TRUE(Loader().Active());
    // Drops the frames of the entry itself, so a test's first call to Frames() shows what the test
    // sent.
    Loader().ClearTrace();
  }
  kvrxsim::Stm32BootLoader& Loader() { return m_cameras[0]->BootLoader(); }
  // The frames the loader received, as the client built them (bus byte first).
  std::vector<Bytes> Frames() {
    // Copying and clearing happen under one hold of the lock. Since the call empties the trace,
    // frames show up in one result and not again in the next.
    auto lock = m_cameras[0]->BootLoaderLock();
    std::vector<Bytes> out;
    for (const auto& f : Loader().Frames()) {
      Bytes b{0xAC};
      b.insert(b.end(), f.begin(), f.end());
      out.push_back(b);
    }
    Loader().ClearTrace();
    return out;
  }
  kvrx_handle_t m_h = -1;
};

TEST_F(Stm32EntriesTest, GoldenFramesOfEachCommand) {
  int chip = 0;
  EXPECT_GE(QELTStm32BL_GetChipID(m_h, &chip), 0);
  EXPECT_EQ((std::vector<Bytes>{{0xAC, 0x02, 0xFD}}), Frames());

  // The second frame is the number of pages minus one in two bytes, so zero means one page,
  // followed by its XOR. The third is page 31 as 0x00, 0x1F with the XOR 0x1F. With pages of 2048
  // bytes, page 31 starts at 0xF800, where the write below goes.
  EXPECT_GE(QELTStm32BL_ErasePage(m_h, 31), 0);
  EXPECT_EQ((std::vector<Bytes>{{0xAC, 0x44, 0xBB}, {0xAC, 0x00, 0x00, 0x00}, {0xAC, 0x00, 0x1F, 0x1F}}), Frames());

  uint8_t four[] = {1, 2, 3, 4};
  // The entry takes an offset into the flash and adds the base: 0xF800 becomes 0x0800F800, with
  // the XOR 0x08 ^ 0xF8 = 0xF0. The data frame opens with the count minus one, 0x03, and closes
  // with the XOR of that byte and the data, 0x07.
  EXPECT_GE(QELTStm32BL_WriteFlash(m_h, 0xF800, four, 4), 0);
  EXPECT_EQ((std::vector<Bytes>{
                {0xAC, 0x31, 0xCE}, {0xAC, 0x08, 0x00, 0xF8, 0x00, 0xF0}, {0xAC, 0x03, 0x01, 0x02, 0x03, 0x04, 0x07}}),
            Frames());

  Bytes back(256, 0);
  int length = 256;
  EXPECT_GE(QELTStm32BL_ReadFlash(m_h, 0xF800, back.data(), &length), 0);
  const auto read = Frames();
  ASSERT_EQ(3u, read.size());
  // 256 bytes are asked for as 0xFF, followed by its complement 0x00.
  EXPECT_EQ((Bytes{0xAC, 0xFF, 0x00}), read[2]);
  // The fifth byte was erased but not written, so it reads 0xFF.
  EXPECT_EQ((Bytes{1, 2, 3, 4, 0xFF}), Bytes(back.begin(), back.begin() + 5));
  EXPECT_EQ(256, length);

  EXPECT_GE(QELTStm32BL_ExitBootLoader(m_h), 0);
  EXPECT_EQ((std::vector<Bytes>{{0xAC, 0x21, 0xDE}, {0xAC, 0x08, 0x00, 0x00, 0x00, 0x08}}), Frames());
  EXPECT_FALSE(Loader().Active());
}

TEST_F(Stm32EntriesTest, WriteFlashSplitsIntoChunksAtConsecutiveAddresses) {
  // The write needs erased bytes, because the loader refuses to write over programmed ones.
  ASSERT_GE(QELTStm32BL_ErasePage(m_h, 31), 0);
  // Called for its side effect: it discards the erase frames, so the indices below start at the
  // write.
  Frames();
  Bytes data(600);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  EXPECT_GE(QELTStm32BL_WriteFlash(m_h, 0xF800, data.data(), 600), 0);
  const auto frames = Frames();
  // 600 bytes split as 256 + 256 + 88, and a chunk costs three frames: command, address, data. The
  // addresses are thus at 1, 4 and 7 and the data at 2, 5 and 8.
  ASSERT_EQ(9u, frames.size());
  EXPECT_EQ((Bytes{0xAC, 0x08, 0x00, 0xF8, 0x00, 0xF0}), frames[1]);
  EXPECT_EQ((Bytes{0xAC, 0x08, 0x00, 0xF9, 0x00, 0xF1}), frames[4]);
  EXPECT_EQ((Bytes{0xAC, 0x08, 0x00, 0xFA, 0x00, 0xF2}), frames[7]);
  // The three extra bytes are the bus byte, the count byte and the checksum.
  EXPECT_EQ(256u + 3, frames[2].size());
  EXPECT_EQ(256u + 3, frames[5].size());
  EXPECT_EQ(88u + 3, frames[8].size());

  Bytes back(600, 0);
  int length = 600;
  EXPECT_GE(QELTStm32BL_ReadFlash(m_h, 0xF800, back.data(), &length), 0);
  EXPECT_EQ(data, back);
  auto lock = m_cameras[0]->BootLoaderLock();
  // Looks at the simulated flash directly, so a fault shared by the write and read entries could
  // not hide.
  EXPECT_EQ(data, Loader().Flash(0xF800, 600));
}

TEST_F(Stm32EntriesTest, NothingToDoSendsNothingAndBadArgumentsFail) {
  uint8_t buffer[4] = {};
  int zero = 0, negative = -5;
  EXPECT_EQ(0, QELTStm32BL_ReadFlash(m_h, 0, buffer, &zero));
  EXPECT_EQ(0, QELTStm32BL_ReadFlash(m_h, 0, buffer, &negative));
  EXPECT_EQ(0, QELTStm32BL_WriteFlash(m_h, 0, buffer, 0));
  EXPECT_EQ(0, QELTStm32BL_WriteFlash(m_h, 0, buffer, -1));
  int four = 4;
  EXPECT_EQ(-1, QELTStm32BL_ReadFlash(m_h, -1, buffer, &four));
  EXPECT_EQ(-1, QELTStm32BL_WriteFlash(m_h, -1, buffer, 4));
  EXPECT_EQ(-1, QELTStm32BL_ReadFlash(m_h, 0, nullptr, &four));
  EXPECT_EQ(-1, QELTStm32BL_ReadFlash(m_h, 0, buffer, nullptr));
  EXPECT_EQ(-1, QELTStm32BL_WriteFlash(m_h, 0, nullptr, 4));
  EXPECT_EQ(-1, QELTStm32BL_GetChipID(m_h, nullptr));
  EXPECT_EQ(-1, QELTStm32BL_GetVersion(-1, reinterpret_cast<uint32_t*>(buffer)));
  // Has to stand before the last read: that one passes the argument checks and does send frames
  // before the loader refuses its address.
  EXPECT_TRUE(Frames().empty());
  // Outside the flash the loader refuses the address.
  EXPECT_EQ(-1, QELTStm32BL_ReadFlash(m_h, 0x10000, buffer, &four));
}

TEST_F(Stm32EntriesTest, ARefusalAtAnyStageFails) {
  struct Case {
    uint8_t command;
    Stage stage;
    size_t frames;  // frames sent before the command stops
  };
  // Frames counts how far a command gets. For 0x02 and 0x01 the final acknowledge comes after data
  // the loader sends, so one frame has gone out at either stage; for 0x44 and 0x31 it comes after
  // the third frame.
  const Case cases[] = {
      {0x02, Stage::Command, 1}, {0x02, Stage::Final, 1},   {0x01, Stage::Command, 1}, {0x01, Stage::Final, 1},
      {0x44, Stage::Command, 1}, {0x44, Stage::Address, 2}, {0x44, Stage::Final, 3},   {0x11, Stage::Command, 1},
      {0x11, Stage::Address, 2}, {0x11, Stage::Length, 3},  {0x31, Stage::Command, 1}, {0x31, Stage::Address, 2},
      {0x31, Stage::Final, 3},
  };
  uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "command " << int(c.command) << " stage " << int(c.stage));
    {
      auto lock = m_cameras[0]->BootLoaderLock();
      Loader().RefuseAt(c.command, c.stage);
    }
    int result = 0, length = 8, id = 0;
    uint32_t version = 0;
    switch (c.command) {
      case 0x02:
        result = QELTStm32BL_GetChipID(m_h, &id);
        break;
      case 0x01:
        result = QELTStm32BL_GetVersion(m_h, &version);
        break;
      case 0x44:
        result = QELTStm32BL_ErasePage(m_h, 3);
        break;
      case 0x11:
        result = QELTStm32BL_ReadFlash(m_h, 0, data, &length);
        break;
      default:
        result = QELTStm32BL_WriteFlash(m_h, 0x100, data, 8);
        break;
    }
    EXPECT_EQ(-1, result);
    // Frames() also empties the trace, so the next case starts counting from zero.
    EXPECT_EQ(c.frames, Frames().size());
  }
  auto lock = m_cameras[0]->BootLoaderLock();
  // One of the refusals comes after the data frame was sent, and even then none of the eight bytes
  // may be stored.
  EXPECT_EQ(Bytes(8, 0xFF), Loader().Flash(0x100, 8)) << "a refused write leaves the flash";
}

TEST_F(Stm32EntriesTest, RefusedGoFailsAndLeavesTheLoaderActive) {
  {
    // The block releases the lock once the refusal is armed, so it is not held while the entry
    // talks to the loader.
    auto lock = m_cameras[0]->BootLoaderLock();
    Loader().RefuseAt(0x21, Stage::Command);
  }
  EXPECT_EQ(-1, QELTStm32BL_ExitBootLoader(m_h));
  EXPECT_EQ((std::vector<Bytes>{{0xAC, 0x21, 0xDE}}), Frames());
  EXPECT_TRUE(Loader().Active());
  // A refusal is spent by the command it hits, so the second attempt goes through without any
  // reset.
  EXPECT_GE(QELTStm32BL_ExitBootLoader(m_h), 0);
  EXPECT_FALSE(Loader().Active());
}

TEST_F(Stm32EntriesTest, LostReplyWriteOverUnerasedBytesAndRemovalFail) {
  uint8_t data[4] = {9, 9, 9, 9};
  {
    auto lock = m_cameras[0]->BootLoaderLock();
    Loader().LoseReplies(1);
  }
  int id = 0;
  EXPECT_EQ(-1, QELTStm32BL_GetChipID(m_h, &id)) << "a read with nothing pending is a refusal";
  EXPECT_GE(QELTStm32BL_WriteFlash(m_h, 0x200, data, 4), 0);
  // The bytes are the same as those already stored; the loader refuses because they are no longer
  // erased, not because they differ.
  EXPECT_EQ(-1, QELTStm32BL_WriteFlash(m_h, 0x200, data, 4)) << "the page was not erased again";
  m_cameras[0]->Unplug();
  // After the removal any negative result will do; the exact code is not pinned.
  EXPECT_LT(QELTStm32BL_WriteFlash(m_h, 0x300, data, 4), 0);
}

// The plain receive holds a reply to the length asked, as the read request
// does: a data reply cut to 100 of 256 bytes, or an empty acknowledge, is no
// read and reaches the caller not at all.
TEST_F(Stm32EntriesTest, ShortRepliesFailTheRead) {
  struct Case {
    const char* what;
    uint32_t after, bytes;
  };
  // The field after is the number of reads let through first. Three pass the acknowledges of
  // command, address and length and hit the data; one passes the command's and hits the address's.
  const Case cases[] = {{"data 100 of 256", 3, 100}, {"empty data", 3, 0}, {"empty acknowledge", 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto lock = m_cameras[0]->BootLoaderLock();
      Loader().ShortenRead(c.after, c.bytes);
    }
    Bytes out(256, 0x5A);
    int length = 256;
    EXPECT_EQ(-1, QELTStm32BL_ReadFlash(m_h, 0xF800, out.data(), &length));
    EXPECT_EQ(Bytes(256, 0x5A), out);
    // The empty acknowledge stops the read before its length is sent. Leaving and entering again
    // gives the next case a loader at the start of a command.
    ASSERT_GE(QELTStm32BL_ExitBootLoader(m_h), 0);
    uint32_t version = 0;
    int chip = 0;
    ASSERT_GE(QELTStm32BL_EnterBootLoader(m_h, &version, &chip), 0);
  }
}

TEST_F(Stm32EntriesTest, EntryTriesThreeTimesOnTheProcessClock) {
  ASSERT_GE(QELTStm32BL_ExitBootLoader(m_h), 0);
  // Three failed writes use up all three attempts. With two, as further down, the last attempt
  // succeeds.
  m_cameras[0]->FailCall(kvrxsim::VqCall::CameraWrite, 3);
  const uint64_t start = m_clock.NowMs();
  uint32_t version = 0;
  int chip = 0;
  EXPECT_LT(QELTStm32BL_EnterBootLoader(m_h, &version, &chip), 0);
  // Three waits of 1,000 ms, and the packets' own time.
  EXPECT_GE(m_clock.NowMs() - start, 3000u);
  // The upper bound would catch a fourth wait of 1,000 ms.
  EXPECT_LT(m_clock.NowMs() - start, 3500u);
  EXPECT_FALSE(Loader().Active());

  m_cameras[0]->FailCall(kvrxsim::VqCall::CameraWrite, 2);
  const uint64_t again = m_clock.NowMs();
  EXPECT_GE(QELTStm32BL_EnterBootLoader(m_h, &version, &chip), 0);
  EXPECT_GE(m_clock.NowMs() - again, 2500u);
  EXPECT_LT(m_clock.NowMs() - again, 3500u);
  EXPECT_TRUE(Loader().Active());
}

}  // namespace
