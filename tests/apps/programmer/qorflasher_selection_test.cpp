// The programmer's controls as cameras and the host card come and go: a
// firmware type the technician did not choose never inherits a file, the bar
// and its percent start again with a new camera or type, and Refresh and Done
// need no handle.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <memory>
#include <string>

#include "QorFlasherDlg.h"
#include "ScriptedPrompt.h"
#include "SimulatedUsb.h"
#include "hostcard/IHostCardBus.h"
#include "hostcard/SimHostCardBus.h"
#include "kvrxsim/SimUsbDevice.h"
#include "qorflasher_fixture.h"

using namespace qorflasher::test;

namespace {

class QorFlasherSelection : public ::testing::Test {
 protected:
  void Start(const std::string& list, size_t count) {
    ASSERT_EQ(usb.bus.LoadFromList(list, {}), count);
    dlg = std::make_unique<CQorFlasherDlg>(TestServices());
  }
  bool Lists(const char* line) { return Find<QComboBox>(*dlg, "cmbDevices")->findText(QString::fromUtf8(line)) >= 0; }
  void Connect(const char* line) {
    SelectDevice(*dlg, QString::fromUtf8(line));
    Click(*dlg, "btnConnect");
    ASSERT_GE(dlg->CameraHandle(), 0) << line;
  }
  // A file chosen for a type, and the bar of an operation part way.
  void ChooseWithProgress(int type, const QString& file) {
    SelectFirmwareType(*dlg, type);
    Find<QLineEdit>(*dlg, "edtFilePath")->setText(file);
    dlg->UpdateControls(true, true);
    dlg->UpdateProgress(17, 100, true);
    ASSERT_EQ(Find<QLabel>(*dlg, "lblPercent")->text(), QStringLiteral("17 %"));
  }
  bool Unplug(const std::string& serial) {
    for (const auto& device : usb.bus.UsbDevices())
      if (device->Core().Serial() == serial) return usb.bus.Unplug(device->Id());
    return false;
  }
  int Type() const { return Find<QComboBox>(*dlg, "cmbFirmwareType")->currentData().toInt(); }
  QString Path() const { return Find<QLineEdit>(*dlg, "edtFilePath")->text(); }
  void ExpectClearedBar() {
    EXPECT_EQ(Find<QLabel>(*dlg, "lblPercent")->text(), QStringLiteral(" "));
    EXPECT_EQ(Find<QProgressBar>(*dlg, "barProgress")->value(), 0);
  }

  kvrx::test::SimulatedUsb usb;
  kvrx::hostcard::SimHostCardBus hostBus{usb.bus};
  kvrx::hostcard::ScopedHostCardBus useHostBus{&hostBus};
  ScriptedPrompt prompt;
  std::unique_ptr<CQorFlasherDlg> dlg;
};

TEST_F(QorFlasherSelection, ACameraThatLeavesTakesItsFileAndPercentWithIt) {
  Start("usb:gsense2020:SEL1,name=Delta;fibre:gsense400,camera=none", 2);
  Connect("Delta[SEL1]");
  ChooseWithProgress(2, QStringLiteral("/tmp/digital.mcs"));

  // Another camera arriving refills the list: the same type for the same
  // camera keeps its file.
  ASSERT_EQ(usb.bus.LoadFromList("usb:gsense400:SEL2,name=Echo", {}), 1u);
  ASSERT_TRUE(ProcessEventsUntil([&] { return Lists("Echo[SEL2]"); }));
  EXPECT_EQ(Type(), 2);
  EXPECT_EQ(Path(), QStringLiteral("/tmp/digital.mcs"));

  // The camera pulled: only the card's types are left, and the first of
  // them, selected by the list, gets no file of the camera's.
  ASSERT_TRUE(Unplug("SEL1"));
  ASSERT_TRUE(ProcessEventsUntil([&] { return !Lists("Delta[SEL1]") && dlg->CameraHandle() < 0; }));
  EXPECT_EQ(Type(), 7);
  EXPECT_EQ(Path(), QString());
  EXPECT_FALSE(Find<QPushButton>(*dlg, "btnProgram")->isEnabled());

  // Another camera, or another type chosen: the last operation's bar and
  // percent go; the same camera connected again keeps its type and file.
  Connect("Echo[SEL2]");
  ExpectClearedBar();
  ChooseWithProgress(1, QStringLiteral("/tmp/config.bin"));
  SelectFirmwareType(*dlg, 0);
  EXPECT_EQ(Path(), QString());
  ExpectClearedBar();
  ChooseWithProgress(0, QStringLiteral("/tmp/fx3.img"));
  Connect("Echo[SEL2]");
  EXPECT_EQ(Type(), 0);
  EXPECT_EQ(Path(), QStringLiteral("/tmp/fx3.img"));
  EXPECT_EQ(Find<QLabel>(*dlg, "lblPercent")->text(), QStringLiteral("17 %"));
}

TEST_F(QorFlasherSelection, RefreshAndDoneWorkWithNoCameraAndNoCard) {
  Start("", 0);
  EXPECT_TRUE(Find<QPushButton>(*dlg, "btnRefresh")->isEnabled());
  EXPECT_TRUE(Find<QPushButton>(*dlg, "btnDone")->isEnabled());
  Click(*dlg, "btnRefresh");
  EXPECT_TRUE(Find<QPushButton>(*dlg, "btnRefresh")->isEnabled());
  EXPECT_TRUE(Find<QPushButton>(*dlg, "btnDone")->isEnabled());
  EXPECT_FALSE(Find<QPushButton>(*dlg, "btnProgram")->isEnabled());

  ASSERT_EQ(usb.bus.LoadFromList("usb:gsense400:SEL3,name=Foxtrot", {}), 1u);
  ASSERT_TRUE(ProcessEventsUntil([&] { return Lists("Foxtrot[SEL3]"); }));
  EXPECT_TRUE(Find<QPushButton>(*dlg, "btnRefresh")->isEnabled());
  EXPECT_TRUE(Find<QPushButton>(*dlg, "btnDone")->isEnabled());
  EXPECT_TRUE(Find<QPushButton>(*dlg, "btnConnect")->isEnabled());
  ASSERT_TRUE(Unplug("SEL3"));
  ASSERT_TRUE(ProcessEventsUntil([&] { return !Lists("Foxtrot[SEL3]"); }));
  EXPECT_TRUE(Find<QPushButton>(*dlg, "btnRefresh")->isEnabled());
  EXPECT_TRUE(Find<QPushButton>(*dlg, "btnDone")->isEnabled());
}

}  // namespace
