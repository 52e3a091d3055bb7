// The prompt handler of the programmer: every box of the libraries and of the
// dialog is a Qt message box on the window's thread, whichever thread asks.
#pragma once

#include "KvrxPrompt.h"

class QWidget;

// Made on the window's thread, which shows the boxes.
kvrx::PromptHandler MakeQtPromptHandler(QWidget* pOwner);
