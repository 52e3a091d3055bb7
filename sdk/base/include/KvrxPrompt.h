// The prompt handler: where the libraries put the message boxes and questions
// they show. A program installs its own (a GUI shows a real box); the default
// writes the text to standard error and answers the safe choice at once, so a
// library never blocks a process that has no user interface.
#pragma once

#include <functional>
#include <string_view>

#include "kavrixcore.h"

namespace kvrx {

enum class PromptButtons { Ok, OkCancel, YesNo, YesNoCancel, RetryCancel, AbortRetryIgnore };
enum class PromptIcon { None, Error, Warning, Information, Question };
enum class PromptAnswer { Ok, Cancel, Yes, No, Retry, Abort, Ignore };

struct PromptRequest {
  std::wstring_view title;
  std::wstring_view text;
  PromptButtons buttons = PromptButtons::Ok;
  PromptIcon icon = PromptIcon::None;
};

// A handler may be called from any thread and may block until answered. The
// texts of the request are valid only during the call.
using PromptHandler = std::function<PromptAnswer(const PromptRequest&)>;

// Shows a prompt through the installed handler and returns its answer.
KVRX_API PromptAnswer Prompt(std::wstring_view title, std::wstring_view text, PromptButtons buttons, PromptIcon icon);

// Installs a handler for the whole process (an empty one restores the default)
// and returns the one installed before (empty: the default). A prompt already
// running finishes with the handler it started with.
KVRX_API PromptHandler SetPromptHandler(PromptHandler handler);

// The default handler: the title and text to standard error, then SafeAnswer.
KVRX_API PromptAnswer DefaultPromptHandler(const PromptRequest& request);

// The answer that changes nothing: OK, No or Cancel (Abort for abort/retry/ignore).
KVRX_API PromptAnswer SafeAnswer(PromptButtons buttons);

}  // namespace kvrx
