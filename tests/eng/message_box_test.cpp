// The library's message boxes go through kavrixcore's prompt handler with
// their captions and texts as the tools have always shown them.
#include <gtest/gtest.h>

#include "QeltFrame.h"
#include "QeltMessages.h"
#include "ScriptedPrompt.h"

namespace {

using kvrx::PromptAnswer;
using kvrx::PromptButtons;
using kvrx::PromptIcon;
namespace msg = qelt::msg;

// No ScriptedPrompt lives in this test, so the boxes fall back to a default that depends on the
// button set: YesNo gives No, OkCancel gives Cancel and a lone Ok gives Ok. Code that asks whether
// to go on is therefore told to stop.
TEST(MessageBoxTest, WithoutAHandlerEveryBoxAnswersAtOnceWithTheSafeChoice) {
  EXPECT_EQ(
      qelt::MessageBox(msg::kCaptionProgammingWarning, PromptButtons::YesNo, PromptIcon::Warning, msg::kProgramAnyways),
      PromptAnswer::No);
  EXPECT_EQ(
      qelt::MessageBox(msg::kCaptionProgrammingError, PromptButtons::OkCancel, PromptIcon::None, msg::kVersionsUnknown),
      PromptAnswer::Cancel);
  EXPECT_EQ(qelt::MessageBox(msg::kCaptionFileError, PromptButtons::Ok, PromptIcon::Error, msg::kErrorWritingFile,
                             L"/tmp/x.img"),
            PromptAnswer::Ok);
}

TEST(MessageBoxTest, AScriptedHandlerSeesEachCaptionAndFormattedText) {
  kvrx::test::ScriptedPrompt prompt;
  // One answer is scripted, for the YesNo box. The return values of the seven Ok boxes that follow
  // are not looked at.
  prompt.Answer(PromptAnswer::Yes);
  EXPECT_EQ(
      qelt::MessageBox(msg::kCaptionProgammingWarning, PromptButtons::YesNo, PromptIcon::Warning, msg::kProgramAnyways),
      PromptAnswer::Yes);
  // The limit is passed twice because the text shows it in decimal and again in hex: 32768 becomes
  // "32768 (0x8000)".
  qelt::MessageBox(msg::kCaptionProgammingError, PromptButtons::Ok, PromptIcon::Error, msg::kConfigTooLarge, 32769,
                   32768, 32768);
  qelt::MessageBox(msg::kCaptionProgrammingError, PromptButtons::Ok, PromptIcon::Error,
                   msg::kErrorProgrammingIncomplete, 256, 0x100);
  qelt::MessageBox(msg::kCaptionImageSectionError, PromptButtons::Ok, PromptIcon::Error, msg::kFailedToData, 1, 2, 3,
                   4);
  qelt::MessageBox(msg::kCaptionFileError, PromptButtons::Ok, PromptIcon::Error, msg::kErrorReadingFile,
                   L"fw\u00e9.img");
  // The offset prints without padding and the two data bytes with two digits, so 0x1F gives 0x1f
  // while 0xA gives 0x0a.
  qelt::MessageBox(msg::kCaptionVerificationError, PromptButtons::Ok, PromptIcon::Error, msg::kVerifyFileDevice, 0x1F,
                   0xA, 0xB);
  qelt::MessageBox(msg::kCaptionInputError, PromptButtons::Ok, PromptIcon::Error, msg::kErrorOpeningFile, L"a.mcs",
                   L"No such file or directory");
  qelt::MessageBox(msg::kCaptionDeviceError, PromptButtons::Ok, PromptIcon::Error, msg::kUnableEnableSpi);

  const auto records = prompt.Records();
  // This has to stop the test on a mismatch: the loop below runs to records.size() and would index
  // past the eight expected rows if more boxes were recorded.
  ASSERT_EQ(records.size(), 8u);
  // Rows stand in call order and are matched by index. Spelling, double spaces and trailing
  // newlines all count, so a change to a message's wording must be made here as well.
  const std::pair<const wchar_t*, const wchar_t*> expected[] = {
      {L"Progamming Warning",
       L"There was Error Enabling EEPROM Writes on the device!\nDo you want to try and program anyways?\n\nClick "
       L"Yes to try anyways or No to stop.\n"},
      {L"Progamming Error", L"Configuration data size 32769 too large.\n\nMax size is 32768 (0x8000)\n"},
      {L"Programming Error", L"Error programming 256 bytes at offset 0x100\n\nCommand Transaction did not complete."},
      {L"Image Section Error", L"ERROR: Failed to data from device.  Unable to read flash (0x1, 0x2, 0x3, 0x4)\n"},
      {L"File Error", L"Error reading from file: fw\u00e9.img\n"},
      {L"Verification Error", L"Verification error at offset 0x1f: file 0x0a, device 0x0b\n"},
      {L"Input Error", L"Error opening file a.mcs\nNo such file or directory\n"},
      {L"Device Error", L"Unable to Enable SPI on FPGA!"},
  };
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].title, expected[i].first) << i;
    EXPECT_EQ(records[i].text, expected[i].second) << i;
  }
  EXPECT_EQ(records[0].buttons, PromptButtons::YesNo);
  EXPECT_EQ(records[0].icon, PromptIcon::Warning);
}

TEST(MessageBoxTest, ATextLongerThanTheErrorTextIsCutNotOverrun) {
  kvrx::test::ScriptedPrompt prompt;
  // The path alone is 5000 characters, far past the 1024 checked below, so the text has to be cut
  // whatever the words around it.
  const std::wstring path(5000, L'p');
  qelt::MessageBox(msg::kCaptionFileError, PromptButtons::Ok, PromptIcon::Error, msg::kErrorWritingFile, path.c_str());
  // Checked first because Records()[0] needs a record to exist.
  ASSERT_EQ(prompt.Count(), 1u);
  EXPECT_LT(prompt.Records()[0].text.size(), 1024u);
}

}  // namespace
