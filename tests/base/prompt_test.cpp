/*
 * Checks how a prompt gets its answer: from the installed handler, or, without one, from a fixed
 * choice per button set after the request is written to standard error. The handler is shared by
 * the whole process, so a test that installs one has to remove it before it ends, or later tests
 * would get its answers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KvrxPrompt.h"
#include "ScriptedPrompt.h"

namespace {

using kvrx::PromptAnswer;
using kvrx::PromptButtons;
using kvrx::PromptIcon;

TEST(Prompt, DefaultWritesToStandardErrorAndAnswersSafely) {
  // The default answer commits to the least: Cancel where it is offered, otherwise No or Abort,
  // and Ok only when it is the sole button.
  const std::pair<PromptButtons, PromptAnswer> cases[] = {
      {PromptButtons::Ok, PromptAnswer::Ok},
      {PromptButtons::OkCancel, PromptAnswer::Cancel},
      {PromptButtons::YesNo, PromptAnswer::No},
      {PromptButtons::YesNoCancel, PromptAnswer::Cancel},
      {PromptButtons::RetryCancel, PromptAnswer::Cancel},
      {PromptButtons::AbortRetryIgnore, PromptAnswer::Abort},
  };
  for (const auto& [buttons, answer] : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(kvrx::Prompt(L"Program the camera?", L"Serial caf\u00e9", buttons, PromptIcon::Question), answer);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[question] Program the camera?: Serial caf\xc3\xa9\n");
  }
}

TEST(Prompt, ScriptedHandlerSeesTheRequestAndAnswers) {
  kvrx::test::ScriptedPrompt script;
  script.Answer(PromptAnswer::Yes);
  EXPECT_EQ(kvrx::Prompt(L"Title", L"Text", PromptButtons::YesNo, PromptIcon::Warning), PromptAnswer::Yes);
  // Only one answer was scripted, so the second prompt falls back to No, yet it is recorded like
  // the first.
  EXPECT_EQ(kvrx::Prompt(L"Again", L"More", PromptButtons::YesNo, PromptIcon::Warning), PromptAnswer::No);
  const auto records = script.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].title, L"Title");
  EXPECT_EQ(records[0].text, L"Text");
  EXPECT_EQ(records[0].buttons, PromptButtons::YesNo);
  EXPECT_EQ(records[0].icon, PromptIcon::Warning);
}

TEST(Prompt, SetReturnsThePreviousHandlerAndEmptyRestoresTheDefault) {
  auto first = [](const kvrx::PromptRequest&) { return PromptAnswer::Retry; };
  // A false result means no handler was installed, which relies on earlier tests having cleaned
  // up.
  EXPECT_FALSE(kvrx::SetPromptHandler(first));
  EXPECT_EQ(kvrx::Prompt(L"t", L"x", PromptButtons::RetryCancel, PromptIcon::None), PromptAnswer::Retry);
  kvrx::PromptHandler previous = kvrx::SetPromptHandler({});
  ASSERT_TRUE(previous);
  testing::internal::CaptureStderr();
  EXPECT_EQ(kvrx::Prompt(L"t", L"x", PromptButtons::RetryCancel, PromptIcon::None), PromptAnswer::Cancel);
  // The text is not checked, but the capture has to be ended, as GoogleTest allows only one on
  // standard error at a time.
  testing::internal::GetCapturedStderr();
}

TEST(Prompt, AThrowingHandlerGivesTheSafeAnswer) {
  // An int is thrown, so catching std::exception alone would not be enough.
  kvrx::PromptHandler previous = kvrx::SetPromptHandler([](const kvrx::PromptRequest&) -> PromptAnswer { throw 42; });
  EXPECT_EQ(kvrx::Prompt(L"t", L"x", PromptButtons::YesNo, PromptIcon::None), PromptAnswer::No);
  kvrx::SetPromptHandler(previous);
}

TEST(Prompt, HandlersMaySwapAndPromptFromManyThreads) {
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  kvrx::SetPromptHandler([](const kvrx::PromptRequest&) { return PromptAnswer::Ok; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        kvrx::Prompt(L"t", L"x", PromptButtons::Ok, PromptIcon::None);
      }
    });
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Swaps at least 200 times, then goes on until 500 calls have been counted or two seconds have
  // passed.
  for (int i = 0; i < 200 || (calls.load() < 500 && std::chrono::steady_clock::now() < until); ++i) {
    // i is captured by value because the handler outlives its loop pass; calls is captured by
    // reference, so the handler must be gone before the test returns.
    kvrx::SetPromptHandler([&, i](const kvrx::PromptRequest& r) {
      ++calls;
      // A handler may prompt again (nothing is held while it runs).
      if (i % 50 == 0 && r.title == L"t") kvrx::Prompt(L"nested", L"", PromptButtons::Ok, PromptIcon::None);
      return PromptAnswer::Ok;
    });
  }
  // The prompting threads may not have had a turn yet: let the last handler run.
  while (calls.load() == 0) std::this_thread::yield();
  // The threads are joined before the handler is removed; otherwise their prompts would go to
  // standard error.
  stop = true;
  for (auto& t : threads) t.join();
  kvrx::SetPromptHandler({});
  EXPECT_GE(calls.load(), 500);
}

}  // namespace
