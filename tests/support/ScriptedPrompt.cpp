/*
 * Installs Handle as the prompt handler and keeps its script and records under one lock, so
 * prompts may come from other threads.
 */
#include "ScriptedPrompt.h"

namespace kvrx::test {

ScriptedPrompt::ScriptedPrompt()
    : m_Previous(SetPromptHandler([this](const PromptRequest& request) { return Handle(request); })) {}

// Puts back the handler that was replaced, so nested instances must end in reverse order.
ScriptedPrompt::~ScriptedPrompt() { SetPromptHandler(std::move(m_Previous)); }

void ScriptedPrompt::Answer(PromptAnswer answer) {
  std::lock_guard<std::mutex> guard(m_Lock);
  m_Answers.push_back(answer);
}

std::vector<ScriptedPrompt::Record> ScriptedPrompt::Records() const {
  std::lock_guard<std::mutex> guard(m_Lock);
  return m_Records;
}

size_t ScriptedPrompt::Count() const {
  std::lock_guard<std::mutex> guard(m_Lock);
  return m_Records.size();
}

PromptAnswer ScriptedPrompt::Handle(const PromptRequest& request) {
  std::lock_guard<std::mutex> guard(m_Lock);
  m_Records.push_back({std::wstring(request.title), std::wstring(request.text), request.buttons, request.icon});
  // The prompt is already recorded here, so unscripted ones show up in Records too.
  if (m_Answers.empty()) {
    return SafeAnswer(request.buttons);
  }
  const PromptAnswer answer = m_Answers.front();
  m_Answers.pop_front();
  return answer;
}

}  // namespace kvrx::test
