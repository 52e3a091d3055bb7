#include "QtPromptHandler.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QSpacerItem>
#include <QThread>
#include <QWidget>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace {

using kvrx::PromptAnswer;
using kvrx::PromptButtons;
using kvrx::PromptIcon;

// Room in a title bar beside the title, in title heights: the icon and the
// minimise, maximise and close buttons with their spacing.
constexpr int kTitleBarButtons = 8;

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
  // As wide as its title: a window manager cuts a wider title short. The
  // managers draw titles bold, beside their icon and buttons.
  QFont titleFont = box.font();
  titleFont.setBold(true);
  const QFontMetrics titleMetrics(titleFont);
  const int iTitleWidth = titleMetrics.horizontalAdvance(title) + kTitleBarButtons * titleMetrics.height();
  if (auto* pGrid = qobject_cast<QGridLayout*>(box.layout()))
    pGrid->addItem(new QSpacerItem(iTitleWidth, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), pGrid->rowCount(), 0, 1,
                   pGrid->columnCount());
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

// Carries the boxes asked on other threads to the window's thread, where the
// relay lives. Qt's event only wakes that thread: the request and its answer
// cross under our own lock, where a race checker sees them ordered.
class PromptRelay final : public QObject {
  Q_OBJECT

 public:
  explicit PromptRelay(QWidget* pOwner) : m_owner(pOwner) {}

  PromptAnswer Ask(const QString& title, const QString& text, PromptButtons buttons, PromptIcon icon) {
    if (QThread::currentThread() == thread()) return ShowBox(m_owner.data(), title, text, buttons, icon);
    auto pending = std::make_shared<Pending>(Pending{title, text, buttons, icon, kvrx::SafeAnswer(buttons), false});
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_pending.push_back(pending);
    }
    QMetaObject::invokeMethod(this, "RunPending", Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(m_lock);
    m_answered.wait(lock, [&] { return pending->bAnswered; });
    return pending->answer;
  }

 private slots:
  void RunPending() {
    for (;;) {
      std::shared_ptr<Pending> pending;
      {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_pending.empty()) return;
        pending = m_pending.front();
        m_pending.pop_front();
      }
      const PromptAnswer answer =
          ShowBox(m_owner.data(), pending->title, pending->text, pending->buttons, pending->icon);
      {
        std::lock_guard<std::mutex> lock(m_lock);
        pending->answer = answer;
        pending->bAnswered = true;
      }
      m_answered.notify_all();
    }
  }

 private:
  struct Pending {
    QString title;
    QString text;
    PromptButtons buttons;
    PromptIcon icon;
    PromptAnswer answer;
    bool bAnswered;
  };
  QPointer<QWidget> m_owner;
  std::mutex m_lock;
  std::condition_variable m_answered;
  std::deque<std::shared_ptr<Pending>> m_pending;
};

}  // namespace

kvrx::PromptHandler MakeQtPromptHandler(QWidget* pOwner) {
  // The last copy of the handler may end on a worker: the relay is then
  // deleted by its own thread.
  std::shared_ptr<PromptRelay> relay(new PromptRelay(pOwner), [](PromptRelay* p) {
    if (QThread::currentThread() == p->thread())
      delete p;
    else
      p->deleteLater();
  });
  return [relay](const kvrx::PromptRequest& request) {
    const QString title = QString::fromWCharArray(request.title.data(), static_cast<qsizetype>(request.title.size()));
    const QString text = QString::fromWCharArray(request.text.data(), static_cast<qsizetype>(request.text.size()));
    return relay->Ask(title, text, request.buttons, request.icon);
  };
}

#include "QtPromptHandler.moc"
