// QorFlasher: finds the cameras, connects to one and programs, verifies or
// uploads its firmware and configuration.
#include <QApplication>

#include "KvrxPrompt.h"
#include "QorFlasherDlg.h"
#include "QtPromptHandler.h"
#include "kavrixcore.h"

namespace {

constexpr uint32_t kLogTrace = 32;

class CQorFlasherApp {
 public:
  int InitInstance(int argc, char** argv) {
    QApplication app(argc, argv);
    KVRXDebug_EnableLevel(true, kLogTrace);
    KVRXDebug_Write(kLogTrace, L"Started...");
    {
      CQorFlasherDlg dialog;
      kvrx::SetPromptHandler(MakeQtPromptHandler(&dialog));
      dialog.exec();
      kvrx::SetPromptHandler({});
    }
    KVRXDebug_EnableLevel(false, kLogTrace);
    return 0;
  }
};

CQorFlasherApp theApp;

}  // namespace

int main(int argc, char** argv) { return theApp.InitInstance(argc, argv); }
