// The programmer's dialog under test: services that ask nothing, the dialog
// with a scripted prompt, and the steps a user takes through its widgets.
#pragma once

#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <QThread>
#include <filesystem>
#include <string>

#include "QorFlasherDlg.h"
#include "ScriptedPrompt.h"
#include "kavrixcore.h"
#include "qeltkit.h"

namespace qorflasher::test {

using kvrx::test::ScriptedPrompt;

inline QorFlasherServices TestServices() {
  QorFlasherServices s;
  s.workerDelay = std::chrono::milliseconds(0);
  s.openFile = [](QWidget*, const QString&) { return QString(); };
  s.saveFile = [](QWidget*, const QString&, const QString&) { return QString(); };
  return s;
}

template <typename T>
inline T* Find(CQorFlasherDlg& dlg, const char* name) {
  T* w = dlg.findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(w, nullptr) << name;
  return w;
}

inline void Click(CQorFlasherDlg& dlg, const char* name) {
  QPushButton* b = Find<QPushButton>(dlg, name);
  ASSERT_TRUE(b->isEnabled()) << name;
  QTest::mouseClick(b, Qt::LeftButton);
}

// Runs the window's events until the operation has ended (bounded in steps).
inline bool WaitIdle(CQorFlasherDlg& dlg) {
  for (int i = 0; i < 60000; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (!dlg.IsBusy()) {
      QCoreApplication::processEvents();
      return true;
    }
    QThread::usleep(500);
  }
  return false;
}

// Runs the window's events until cond holds (bounded in steps, never a sleep
// that waits for the event).
template <typename Cond>
bool ProcessEventsUntil(Cond cond) {
  for (int i = 0; i < 20000; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (cond()) return true;
    QThread::usleep(500);
  }
  return false;
}

inline void SelectDevice(CQorFlasherDlg& dlg, const QString& line) {
  auto* c = Find<QComboBox>(dlg, "cmbDevices");
  const int i = c->findText(line);
  ASSERT_GE(i, 0) << line.toStdString();
  c->setCurrentIndex(i);
}

inline void SelectFirmwareType(CQorFlasherDlg& dlg, int type) {
  auto* c = Find<QComboBox>(dlg, "cmbFirmwareType");
  const int i = c->findData(type);
  ASSERT_GE(i, 0) << type;
  c->setCurrentIndex(i);
  // As a user's choice: the file is emptied and the controls follow.
  emit c->activated(i);
}

// The configuration type chosen with this file in the path box, as after a browse.
inline void ChooseConfigFile(CQorFlasherDlg& dlg, const std::filesystem::path& file) {
  SelectFirmwareType(dlg, 1);
  Find<QLineEdit>(dlg, "edtFilePath")->setText(QString::fromStdWString(file.wstring()));
  dlg.UpdateControls(true, true);
}

inline QStringList Titles(const ScriptedPrompt& prompt) {
  QStringList titles;
  for (const auto& r : prompt.Records()) titles << QString::fromStdWString(r.title);
  return titles;
}

// A configuration of the camera on the line, saved as a file; with one more
// register in its first mode when changed, so that it differs from the camera's.
inline std::filesystem::path SaveCameraConfig(const std::wstring& serial, const std::filesystem::path& file,
                                              bool bChanged) {
  device_info_t list[16] = {};
  uint32_t n = 16;
  EXPECT_GE(KVRXCam_GetCameraList(list, &n), 0);
  int h = -1;
  for (uint32_t i = 0; i < n; ++i)
    if (serial == list[i].cSerialNo) {
      EXPECT_GE(QELTCam_Open(&list[i], &h), 0);
    }
  EXPECT_GE(h, 0);
  config_simple_t config = {};
  EXPECT_GE(QELTCam_GetConfigSimple(h, &config, nullptr), 0);
  if (bChanged) {
    EXPECT_GT(config.uiModeCount, 0u);
    EXPECT_EQ(QELTCam_ConfigAddModeRegister(&config.pModes[0], 0x31, 0x40, 0x00C0FFEEu, 0x00FFFFFFu), 0);
  }
  std::wstring path = file.wstring();
  EXPECT_GE(QELTCam_SaveSimpleConfigToBin(path.data(), &config), 0);
  QELTCam_FreeConfigSimple(&config);
  KVRXCam_Close(h);
  return file;
}

class QorFlasherDialog : public ::testing::Test {
 protected:
  ScriptedPrompt prompt;
  CQorFlasherDlg dlg{TestServices()};
};

}  // namespace qorflasher::test
