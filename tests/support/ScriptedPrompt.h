// A prompt handler for tests: records every prompt and answers from a script
// (the safe answer once the script is used up). Installed for its lifetime.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "KvrxPrompt.h"

namespace kvrx::test {

class ScriptedPrompt {
 public:
  struct Record {
    std::wstring title;
    std::wstring text;
    PromptButtons buttons;
    PromptIcon icon;
  };

  ScriptedPrompt();
  ~ScriptedPrompt();
  ScriptedPrompt(const ScriptedPrompt&) = delete;
  ScriptedPrompt& operator=(const ScriptedPrompt&) = delete;

  // Queues the answer to the next prompt.
  void Answer(PromptAnswer answer);
  std::vector<Record> Records() const;
  size_t Count() const;

 private:
  PromptAnswer Handle(const PromptRequest& request);

  mutable std::mutex m_Lock;
  std::deque<PromptAnswer> m_Answers;
  std::vector<Record> m_Records;
  PromptHandler m_Previous;
};

}  // namespace kvrx::test
