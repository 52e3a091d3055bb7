// The programmer's dialog as cameras come and go on the simulated bus: the
// list follows, the connection closes when its camera leaves, and nothing
// moves under a running operation.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "KvrxPrompt.h"
#include "KvrxUsbNotify.h"
#include "TestFiles.h"
#include "kavrixcore.h"
#include "kvrxsim/SimBus.h"
#include "qorflasher_fixture.h"

using kvrx::PromptAnswer;
using namespace qorflasher::test;

namespace {

// Plugs and unplugs simulated cameras while a dialog is open and checks what its list, connection
// and buttons do in response. The bus is one instance shared with the rest of the suite, so each
// test adds cameras under its own serials and takes them away again. Changes reach the dialog as
// events, so a test runs the event loop until the expected state shows before it asserts. The
// fixture records every device notice together with whether the dialog was busy at that moment.
// Two tests install their own prompt handler to hold an operation open while a camera comes or
// goes, and put the previous one back afterwards.
kvrxsim::SimBus& Bus() { return kvrxsim::SimBus::Instance(); }

// Plugs a camera of the test's own; the others of the suite stay as they are.
uint32_t PlugCamera(const char* model, const char* serial, const char* name) {
  // The name and serial make up the list line the tests look for: Hotcam and HP1 show as
  // Hotcam[HP1]. The callers take a returned id of 0 as a failed plug.
  kvrxsim::DeviceConfig config;
  config.model = model;
  config.serial = serial;
  config.options["name"] = name;
  return Bus().Plug(config);
}

// By serial: a reboot gives the camera a new id.
bool UnplugCamera(const std::string& serial) {
  // The function returns straight after the unplug, so the loop does not go on over devices that
  // have just changed. An unknown serial gives false and leaves the bus alone.
  for (const auto& device : Bus().UsbDevices())
    if (device->Core().Serial() == serial) return Bus().Unplug(device->Id());
  return false;
}

bool Lists(CQorFlasherDlg& dlg, const char* line) {
  // findText matches the whole line, case included, and gives -1 when there is none, so a name
  // without its serial would not be found.
  return Find<QComboBox>(dlg, "cmbDevices")->findText(QString::fromUtf8(line)) >= 0;
}

// Adds a log of device notices to the dialog fixture. The two vectors grow together, so entry i of
// one belongs to entry i of the other.
class QorFlasherHotplug : public QorFlasherDialog {
 protected:
  void SetUp() override {
    // Connected without a receiver object, so the lambda runs directly as the signal is emitted
    // and IsBusy is read at the moment of the notice, not later.
    QObject::connect(&dlg, &CQorFlasherDlg::deviceChanged, [this](int e) {
      events.push_back(e);
      busyAtEvent.push_back(dlg.IsBusy());
    });
  }
  void TearDown() override {
    // Runs after a failed test too, so a camera left behind cannot disturb the next one. Serials
    // that were not plugged, or have already gone, are passed over.
    for (const char* serial : {"HP1", "HP2", "HP3", "HP4", "HP5"}) UnplugCamera(serial);
  }
  void Connect(const char* line) {
    SelectDevice(dlg, QString::fromUtf8(line));
    Click(dlg, "btnConnect");
    ASSERT_GE(dlg.CameraHandle(), 0) << line;
  }
  std::vector<int> events;
  std::vector<bool> busyAtEvent;
};

TEST_F(QorFlasherHotplug, CameraThatLeavesIsDroppedAndComesBackOnArrival) {
  ASSERT_NE(PlugCamera("ccd4320", "HP1", "Hotcam"), 0u);
  ASSERT_NE(PlugCamera("imx183", "HP2", "Other"), 0u);
  ASSERT_TRUE(ProcessEventsUntil([&] { return Lists(dlg, "Hotcam[HP1]") && Lists(dlg, "Other[HP2]"); }));
  Connect("Hotcam[HP1]");
  // Kept beyond the connection's life, to ask the library about this same handle once the camera
  // has left.
  const int hCamera = dlg.CameraHandle();
  EXPECT_EQ(dlg.DeviceType(), 0x03004320u);
  const QString label = Find<QLabel>(dlg, "lblConnection")->text();

  // Another camera leaving keeps the connection.
  ASSERT_TRUE(UnplugCamera("HP2"));
  ASSERT_TRUE(ProcessEventsUntil([&] { return !Lists(dlg, "Other[HP2]"); }));
  EXPECT_EQ(dlg.CameraHandle(), hCamera);
  EXPECT_EQ(Find<QLabel>(dlg, "lblConnection")->text(), label);

  ASSERT_TRUE(UnplugCamera("HP1"));
  ASSERT_TRUE(ProcessEventsUntil([&] { return !Lists(dlg, "Hotcam[HP1]"); }));
  EXPECT_EQ(Find<QLineEdit>(dlg, "edtConnected")->text(), QStringLiteral("<NOT CONNECTED>"));
  EXPECT_EQ(Find<QLabel>(dlg, "lblConnection")->text(), QStringLiteral("Connected USB Device"));
  EXPECT_EQ(dlg.CameraHandle(), -1);
  device_info_t info;
  // The dialog showing -1 would not prove that the handle was closed; the library refusing the old
  // number does.
  EXPECT_EQ(KVRXCam_GetDeviceInfo(hCamera, &info), -1) << "the dialog closed the handle";
  // The camera's type is gone with it: no firmware of the camera is offered.
  EXPECT_EQ(dlg.DeviceType(), 0u);
  EXPECT_EQ(Find<QComboBox>(dlg, "cmbFirmwareType")->count(), 0);
  EXPECT_EQ(Find<QLabel>(dlg, "lblStatus")->text(),
            QStringLiteral("Choose a file and press the Program button to program the device."));
  EXPECT_FALSE(Find<QPushButton>(dlg, "btnProgram")->isEnabled());

  ASSERT_NE(PlugCamera("ccd4320", "HP1", "Hotcam"), 0u);
  ASSERT_TRUE(ProcessEventsUntil([&] { return Lists(dlg, "Hotcam[HP1]"); }));
  // A camera that belongs to the suite is still listed, so the list was updated and not reduced to
  // the newcomer.
  EXPECT_TRUE(Lists(dlg, "Zeta[S4040B]"));
  Connect("Hotcam[HP1]");
  EXPECT_EQ(dlg.DeviceType(), 0x03004320u);
  // The firmware types return with the connection: none after the removal, three once connected
  // again.
  EXPECT_EQ(Find<QComboBox>(dlg, "cmbFirmwareType")->count(), 3);
  // One removal for HP2 and one for HP1. The count would grow if a single departure were reported
  // twice.
  EXPECT_EQ(std::count(events.begin(), events.end(), KVRX_USB_DEVICE_REMOVED), 2);
}

// A VQ camera arrives and leaves through the same notices as a USB one.
TEST_F(QorFlasherHotplug, VqCameraAppearsAndLeavesWithoutARefresh) {
  kvrxsim::DeviceConfig config;
  config.kind = kvrxsim::DeviceKind::Vq;
  config.model = "imx183";
  config.serial = "HPVQ";
  config.options["module"] = "77";
  // Taken before the plug, so that the list can be checked to return to its exact length at the
  // end.
  const int before = Find<QComboBox>(dlg, "cmbDevices")->count();
  const uint32_t id = Bus().Plug(config);

  ASSERT_NE(id, 0u);
  // Searches for the serial with its opening bracket only, because this line carries more than the
  // serial inside the brackets. An empty string means not listed.
  const auto vqLine = [&] {
    const QComboBox* devices = Find<QComboBox>(dlg, "cmbDevices");
    for (int i = 0; i < devices->count(); ++i)
      if (devices->itemText(i).contains(QStringLiteral("[HPVQ"))) return devices->itemText(i);
    return QString();
  };
  ASSERT_TRUE(ProcessEventsUntil([&] { return !vqLine().isEmpty(); }));
  EXPECT_EQ(events, (std::vector<int>{KVRX_USB_DEVICE_ARRIVED}));
  // The temporary byte array lives until the end of the full statement, so the pointer stays valid
  // throughout Connect.
  Connect(vqLine().toUtf8().constData());
  EXPECT_EQ(dlg.DeviceType(), 0x850F0000u);

  ASSERT_TRUE(Bus().Unplug(id));
  // Waits for both effects of the removal, the line gone and the handle dropped, before the rest
  // is checked.
  ASSERT_TRUE(ProcessEventsUntil([&] { return vqLine().isEmpty() && dlg.CameraHandle() < 0; }));
  EXPECT_EQ(Find<QComboBox>(dlg, "cmbDevices")->count(), before);
  EXPECT_EQ(Find<QLineEdit>(dlg, "edtConnected")->text(), QStringLiteral("<NOT CONNECTED>"));
  EXPECT_EQ(events, (std::vector<int>{KVRX_USB_DEVICE_ARRIVED, KVRX_USB_DEVICE_REMOVED}));
}

TEST_F(QorFlasherHotplug, ArrivalWhileTheWorkerRunsWaitsForTheEndOfTheOperation) {
  kvrx::test::TempDir dir;
  // Saved before connecting: the helper opens the camera itself and closes it again. The unchanged
  // configuration lets the verify run to its result box.
  const auto file = SaveCameraConfig(L"S4040B", dir / "same.bin", false);
  Connect("Zeta[S4040B]");
  ChooseConfigFile(dlg, file);
  // Visible to the dialog's rules, without painting.
  dlg.setAttribute(Qt::WA_DontShowOnScreen);
  dlg.show();

  // The worker's box holds the worker until the test lets it go.
  const Qt::HANDLE gui = QThread::currentThreadId();
  std::mutex mutex;
  std::condition_variable cv;
  bool bHeld = false, bRelease = false;
  // The handler uses locals of this test by reference, so it must be replaced before they go out
  // of scope. It tells the two boxes apart by thread: the confirmation comes on the window's
  // thread and is answered at once, the other comes on the worker's and blocks.
  auto previous = kvrx::SetPromptHandler([&](const kvrx::PromptRequest&) {
    if (QThread::currentThreadId() == gui) return PromptAnswer::Ok;  // the confirmation
    std::unique_lock<std::mutex> lock(mutex);
    bHeld = true;
    cv.notify_all();
    // The limit of 60 seconds keeps a test that fails early from holding the worker for good; the
    // condition guards against spurious wakeups.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return bRelease; });
    return PromptAnswer::Ok;
  });
  const auto held = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return bHeld;
  };
  Click(dlg, "btnVerify");
  // From here on the worker stands inside its box, so the operation is certain to be running while
  // the camera is plugged.
  ASSERT_TRUE(ProcessEventsUntil(held));

  ASSERT_NE(PlugCamera("gsense2020", "HP3", "Latecomer"), 0u);
  // Waits for the notice, not for the list, since the list is expected to stay as it is while the
  // dialog is busy.
  ASSERT_TRUE(ProcessEventsUntil([&] { return !events.empty(); }));
  EXPECT_TRUE(dlg.IsBusy());
  EXPECT_FALSE(Lists(dlg, "Latecomer[HP3]"));
  EXPECT_FALSE(Find<QPushButton>(dlg, "btnRefresh")->isEnabled());
  EXPECT_FALSE(Find<QPushButton>(dlg, "btnConnect")->isEnabled());
  // Both ways of closing the window are tried during the operation. The visibility check has
  // meaning because the dialog was shown above.
  dlg.close();
  QTest::keyClick(&dlg, Qt::Key_Escape);
  EXPECT_TRUE(dlg.isVisible());

  {
    // Changed under the mutex, so the worker cannot test the flag and then miss the wakeup before
    // it starts to wait.
    std::lock_guard<std::mutex> lock(mutex);
    bRelease = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitIdle(dlg));
  // Only after the dialog is idle, when the worker has left the handler and its captured locals.
  kvrx::SetPromptHandler(previous);
  // No refresh was clicked: the arrival held back during the operation is taken up when it ends,
  // and the connection survives.
  EXPECT_TRUE(Lists(dlg, "Latecomer[HP3]"));
  EXPECT_GE(dlg.CameraHandle(), 0);
  EXPECT_TRUE(Find<QPushButton>(dlg, "btnRefresh")->isEnabled());
}

TEST_F(QorFlasherHotplug, RemovalDuringAnOperationClosesTheConnectionAfterIt) {
  ASSERT_NE(PlugCamera("gsense400", "HP4", "Leaver"), 0u);
  ASSERT_TRUE(ProcessEventsUntil([&] { return Lists(dlg, "Leaver[HP4]"); }));
  kvrx::test::TempDir dir;
  const auto file = dir / "any.csv";
  // The temporary stream is closed at the end of the statement, so the file is complete before it
  // is chosen. Its content does not matter, as the operation is cancelled at the confirmation.
  std::ofstream(file, std::ios::binary) << "abcdef";
  Connect("Leaver[HP4]");
  ChooseConfigFile(dlg, file);
  // Plugging HP4 has already logged an arrival; without this the wait in the handler would end at
  // once.
  events.clear();
  busyAtEvent.clear();

  // The confirmation's own event loop delivers the removal while the
  // operation holds the camera.
  int hWhileBusy = -2;
  bool bListedWhileBusy = false;
  auto previous = kvrx::SetPromptHandler([&](const kvrx::PromptRequest&) {
    UnplugCamera("HP4");
    // A timeout is not checked here; the event count after the click catches it.
    ProcessEventsUntil([&] { return !events.empty(); });
    hWhileBusy = dlg.CameraHandle();
    bListedWhileBusy = Lists(dlg, "Leaver[HP4]");
    return PromptAnswer::Cancel;
  });
  // Cancel ends the operation inside the click, so no wait for idle is needed before the handler
  // is put back.
  Click(dlg, "btnProgram");
  kvrx::SetPromptHandler(previous);
  // Fatal, because the next line indexes the first entry.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(busyAtEvent[0]);
  EXPECT_GE(hWhileBusy, 0);
  // While the operation held the camera, its handle and line both stayed. The checks after the
  // click show that they go once it has ended.
  EXPECT_TRUE(bListedWhileBusy);

  EXPECT_FALSE(dlg.IsBusy());
  EXPECT_FALSE(Lists(dlg, "Leaver[HP4]"));
  EXPECT_EQ(dlg.CameraHandle(), -1);
  EXPECT_EQ(dlg.DeviceType(), 0u);
  EXPECT_EQ(Find<QLineEdit>(dlg, "edtConnected")->text(), QStringLiteral("<NOT CONNECTED>"));
  EXPECT_EQ(Find<QLabel>(dlg, "lblConnection")->text(), QStringLiteral("Connected USB Device"));
}

TEST_F(QorFlasherHotplug, SoftRebootAfterProgrammingDropsTheConnectionAndOneConnectReachesTheCamera) {
  // Listed after another camera, so that a jump to the first line would show.
  ASSERT_NE(PlugCamera("gsense4040", "HP5", "Rebooter"), 0u);
  ASSERT_TRUE(ProcessEventsUntil([&] { return Lists(dlg, "Rebooter[HP5]"); }));
  kvrx::test::TempDir dir;
  // The additional register makes the file differ from what the camera holds, so the verify at the
  // end can pass only if the programming took effect.
  const auto file = SaveCameraConfig(L"HP5", dir / "changed.bin", true);
  Connect("Rebooter[HP5]");
  ChooseConfigFile(dlg, file);
  events.clear();
  busyAtEvent.clear();

  prompt.Answer(PromptAnswer::Ok);
  Click(dlg, "btnProgram");
  ASSERT_TRUE(WaitIdle(dlg));
  EXPECT_EQ(prompt.Records().back().text,
            L"Successfully programmed configuration data.\n\nThe Camera should have rebooted.\n");
  // Exactly one departure and one return, in this order; the plug's own arrival was cleared above.
  // Both fall within the operation, as the next check shows.
  EXPECT_EQ(events, (std::vector<int>{KVRX_USB_DEVICE_REMOVED, KVRX_USB_DEVICE_ARRIVED}));
  EXPECT_EQ(busyAtEvent, (std::vector<bool>{true, true}));

  // Before any new Connect: the camera came back under the same line, but the
  // connection went with the camera that left.
  EXPECT_EQ(dlg.CameraHandle(), -1);
  EXPECT_EQ(Find<QLabel>(dlg, "lblConnection")->text(), QStringLiteral("Connected USB Device"));
  EXPECT_EQ(Find<QLineEdit>(dlg, "edtConnected")->text(), QStringLiteral("<NOT CONNECTED>"));
  EXPECT_EQ(Find<QLineEdit>(dlg, "edtSerial")->text(), QString());
  // The selection stays on the same line although the connection is gone, so the click below needs
  // no new choice.
  EXPECT_EQ(Find<QComboBox>(dlg, "cmbDevices")->currentText(), QStringLiteral("Rebooter[HP5]"));
  EXPECT_FALSE(Find<QPushButton>(dlg, "btnProgram")->isEnabled());

  // One Connect on the line as it stands gives a working connection.
  Click(dlg, "btnConnect");
  ASSERT_GE(dlg.CameraHandle(), 0);
  EXPECT_EQ(dlg.DeviceType(), 0x01004040u);
  EXPECT_EQ(Find<QLabel>(dlg, "lblConnection")->text(), QStringLiteral("Camera: GSENSE 4040 (USB: Super Speed)"));
  EXPECT_EQ(Find<QLineEdit>(dlg, "edtSerial")->text(), QStringLiteral("HP5"));
  prompt.Answer(PromptAnswer::Ok);
  Click(dlg, "btnVersions");
  ASSERT_EQ(prompt.Records().back().title, L"Device Version Information");
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(prompt.Records().back().text.rfind(L"Cypress Firmware: ", 0), 0u) << prompt.Records().back().text;
  // The file is chosen afresh for the new connection. The verify then compares it with the camera
  // after its reboot, which shows that the configuration was kept.
  ChooseConfigFile(dlg, file);
  prompt.Answer(PromptAnswer::Ok);
  Click(dlg, "btnVerify");
  ASSERT_TRUE(WaitIdle(dlg));
  EXPECT_EQ(prompt.Records().back().text, L"Configuration data successfully verified!\n");
}

}  // namespace
