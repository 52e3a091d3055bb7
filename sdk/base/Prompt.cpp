#include "KvrxPrompt.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "TextConv.h"

namespace kvrx {
namespace {

std::mutex& HandlerLock() {
  static std::mutex* const s_pLock = new std::mutex();  // outlives static destructors that still prompt
  return *s_pLock;
}

// Shared, so that a prompt that is running keeps its handler alive while
// another thread installs a new one.
std::shared_ptr<const PromptHandler>& HandlerSlot() {
  static auto* const s_pSlot = new std::shared_ptr<const PromptHandler>();
  return *s_pSlot;
}

const char* IconName(PromptIcon icon) {
  switch (icon) {
    case PromptIcon::Error:
      return "error";
    case PromptIcon::Warning:
      return "warning";
    case PromptIcon::Information:
      return "information";
    case PromptIcon::Question:
      return "question";
    case PromptIcon::None:
      break;
  }
  return "message";
}

}  // namespace

PromptAnswer SafeAnswer(PromptButtons buttons) {
  switch (buttons) {
    case PromptButtons::Ok:
      return PromptAnswer::Ok;
    case PromptButtons::YesNo:
      return PromptAnswer::No;
    case PromptButtons::AbortRetryIgnore:
      return PromptAnswer::Abort;
    case PromptButtons::OkCancel:
    case PromptButtons::YesNoCancel:
    case PromptButtons::RetryCancel:
      break;
  }
  return PromptAnswer::Cancel;
}

PromptAnswer DefaultPromptHandler(const PromptRequest& request) {
  // One write per prompt, so that prompts from several threads do not mix.
  std::string line = "[";
  line += IconName(request.icon);
  line += "] ";
  line += WideToUtf8(request.title);
  line += ": ";
  line += WideToUtf8(request.text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  return SafeAnswer(request.buttons);
}

PromptHandler SetPromptHandler(PromptHandler handler) {
  std::shared_ptr<const PromptHandler> next;
  if (handler) {
    next = std::make_shared<const PromptHandler>(std::move(handler));
  }
  std::shared_ptr<const PromptHandler> previous;
  {
    std::lock_guard<std::mutex> guard(HandlerLock());
    previous = std::exchange(HandlerSlot(), std::move(next));
  }
  return previous ? *previous : PromptHandler();
}

PromptAnswer Prompt(std::wstring_view title, std::wstring_view text, PromptButtons buttons, PromptIcon icon) {
  std::shared_ptr<const PromptHandler> handler;
  {
    std::lock_guard<std::mutex> guard(HandlerLock());
    handler = HandlerSlot();
  }
  const PromptRequest request{title, text, buttons, icon};
  // The lock is not held while the handler runs: it may block, prompt again or
  // install another handler.
  try {
    return handler ? (*handler)(request) : DefaultPromptHandler(request);
  } catch (...) {
    return SafeAnswer(buttons);
  }
}

}  // namespace kvrx
