#include "QtPromptHandler.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QThread>
#include <QWidget>
#include <memory>

namespace {

using kvrx::PromptAnswer;
using kvrx::PromptButtons;
using kvrx::PromptIcon;

PromptAnswer ShowBox(QWidget* pOwner, const QString& title, const QString& text, PromptButtons buttons,
                     PromptIcon icon) {
  QMessageBox::StandardButtons qtButtons = QMessageBox::Ok;
  switch (buttons) {
    case PromptButtons::Ok:
      qtButtons = QMessageBox::Ok;
      break;
    case PromptButtons::OkCancel:
      qtButtons = QMessageBox::Ok | QMessageBox::Cancel;
      break;
    case PromptButtons::YesNo:
      qtButtons = QMessageBox::Yes | QMessageBox::No;
      break;
    case PromptButtons::YesNoCancel:
      qtButtons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
      break;
    case PromptButtons::RetryCancel:
      qtButtons = QMessageBox::Retry | QMessageBox::Cancel;
      break;
    case PromptButtons::AbortRetryIgnore:
      qtButtons = QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore;
      break;
  }
  QMessageBox::Icon qtIcon = QMessageBox::NoIcon;
  switch (icon) {
    case PromptIcon::None:
      qtIcon = QMessageBox::NoIcon;
      break;
    case PromptIcon::Error:
      qtIcon = QMessageBox::Critical;
      break;
    case PromptIcon::Warning:
      qtIcon = QMessageBox::Warning;
      break;
    case PromptIcon::Information:
      qtIcon = QMessageBox::Information;
      break;
    case PromptIcon::Question:
      qtIcon = QMessageBox::Question;
      break;
  }
  QMessageBox box(qtIcon, title, text, qtButtons, pOwner);
  switch (box.exec()) {
    case QMessageBox::Ok:
      return PromptAnswer::Ok;
    case QMessageBox::Yes:
      return PromptAnswer::Yes;
    case QMessageBox::No:
      return PromptAnswer::No;
    case QMessageBox::Retry:
      return PromptAnswer::Retry;
    case QMessageBox::Abort:
      return PromptAnswer::Abort;
    case QMessageBox::Ignore:
      return PromptAnswer::Ignore;
    default:
      return kvrx::SafeAnswer(buttons);
  }
}

}  // namespace

kvrx::PromptHandler MakeQtPromptHandler(QWidget* pOwner) {
  QPointer<QWidget> owner(pOwner);
  return [owner](const kvrx::PromptRequest& request) {
    const QString title = QString::fromWCharArray(request.title.data(), static_cast<qsizetype>(request.title.size()));
    const QString text = QString::fromWCharArray(request.text.data(), static_cast<qsizetype>(request.text.size()));
    QApplication* pApp = qApp;
    if (pApp == nullptr) return kvrx::SafeAnswer(request.buttons);
    if (QThread::currentThread() == pApp->thread())
      return ShowBox(owner.data(), title, text, request.buttons, request.icon);
    // Another thread waits for the answer while the window's thread shows the box.
    PromptAnswer answer = kvrx::SafeAnswer(request.buttons);
    QMetaObject::invokeMethod(
        pApp, [&] { answer = ShowBox(owner.data(), title, text, request.buttons, request.icon); },
        Qt::BlockingQueuedConnection);
    return answer;
  };
}
