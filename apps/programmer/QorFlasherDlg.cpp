/*
 * Runs the dialog that programs, verifies and reads back the firmware and configuration of a
 * camera, and programs and verifies the flashes of a PCIe host card. A button handler on the
 * window's thread sets m_bBusy, asks for confirmation and starts one worker thread, which makes
 * the long library calls in RunOperation. The worker touches no widget: status, progress and the
 * final FinishOperation go through Post into a queue that RunPosted empties on the window's
 * thread. While m_bBusy is set, the handles, the device type and m_config belong to the worker, so
 * device notices that arrive meanwhile are remembered and handled by FinishOperation. The firmware
 * type list depends on the connected camera and on the host card, and is refilled when either
 * changes.
 */
#include "QorFlasherDlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

namespace {

constexpr uint32_t kLogTrace = 32;
// Goes to the library as the capacity of m_devices. The count that comes back is cut to it, and
// Connect checks a line's device index against it.
constexpr uint32_t kMaxDevices = 16;
// The buffer in LoadAndCommitConfiguration is one character longer and zeroed, so a message of
// this full length still ends in a terminator.
constexpr int kConfigErrorChars = 2048;

// Shown from construction until ResetStatus first puts kStatusIdle in its place.
constexpr const char* kStatusInitial = "Choose a file and then press the Program button to program the device.";
constexpr const char* kStatusIdle = "Choose a file and press the Program button to program the device.";
// PostStatus hands the busy texts to the window's thread as bare pointers, so they have to stay
// constants that live as long as the program.
constexpr const char* kStatusProgramCode =
    "Programming mode entered- downloading code.\nPlease be patient, this process can not be cancelled...";
constexpr const char* kStatusProgramConfig =
    "Programming mode entered- downloading configuration data.\nPlease be patient, this process can not be "
    "cancelled...";
constexpr const char* kStatusVerifying =
    "Verifying file against device contents.\nPlease be patient, this process can not be cancelled...";
constexpr const char* kStatusUploadFirmware =
    "Uploading the device firmware.\nPlease be patient, this process can not be cancelled...";
constexpr const char* kStatusUploadConfig =
    "Uploading the configuration Data.\nPlease be patient, this process can not be cancelled...";

// The filters are written as description and pattern pairs split by '|' and closed by "||".
// QtFileFilter turns them into Qt's form and takes the pattern from the parentheses, so the two
// spellings of a pattern must agree.
constexpr const char* kFilterFirmware = "Cypress Image Files (*.img)|*.img|All Files (*.*)|*.*||";
constexpr const char* kFilterConfigOpen =
    "Configuration Files (*.csv)|*.csv|Bin Files (*.bin)|*.bin|All Files (*.*)|*.*||";
constexpr const char* kFilterConfigSave = "Configuration Data Files (*.bin)|*.bin|All Files (*.*)|*.*||";
constexpr const char* kFilterFpga = "FPGA Firmware Files (*.mcs)|*.mcs|All Files (*.*)|*.*||";
constexpr const char* kFilterController = "Controller Firmware Files (*.hex)|*.hex|All Files (*.*)|*.*||";
constexpr const char* kFilterFibre = "PCIE Fiber FPGA Firmware Files (fiber*.mcs)|fiber*.mcs|All Files (*.*)|*.*||";
constexpr const char* kFilterPcie = "PCIE FPGA Firmware Files (pcie*.mcs)|pcie*.mcs|All Files (*.*)|*.*||";

// The dialog whose progress bar the library's progress reports go to.
std::atomic<CQorFlasherDlg*> g_pProgressDialog{nullptr};

// A controller file none of whose bytes the controller's flash can hold.
QString NothingInFlash(const char* pFile, const char* pWhat) {
  return QString::asprintf(
      "ERROR: No data of file %s lies in the controller's flash (0x08000000 to 0x0800FFFF).\n\nNothing was %s. Did "
      "you choose the right file?\n",
      pFile, pWhat);
}

// Called by the library during an operation. It only queues the numbers through PostProgress, so
// it may run on the worker's thread. With no dialog stored, the report is dropped.
void ProgressCallback(uint32_t uiDone, uint32_t uiTotal, bool bAbsolute, wchar_t* /*pText*/) {
  CQorFlasherDlg* pDialog = g_pProgressDialog.load();
  if (pDialog != nullptr) pDialog->PostProgress(uiDone, uiTotal, bAbsolute);
}

// Stops at uiMax, so a device field that is filled to its end without a terminator is not read
// past its array.
QString Wide(const wchar_t* pText, size_t uiMax) {
  size_t n = 0;
  while (n < uiMax && pText[n] != L'\0') ++n;
  return QString::fromWCharArray(pText, static_cast<qsizetype>(n));
}

// Takes the bound from the array's own type, which keeps the length right when a field's size
// changes. A plain pointer does not match and needs the overload with an explicit length.
template <size_t N>
QString Wide(const wchar_t (&text)[N]) {
  return Wide(text, N);
}

// QString::asprintf reads %s as UTF-8. The bytes behind U8(x).constData() last until the end of
// the full expression, so use it directly as an argument, or keep the QByteArray in a variable as
// RunOperation does with p.
QByteArray U8(const QString& s) { return s.toUtf8(); }

// The open-file filter of a firmware type; none for no type.
const char* BrowseFilter(int iType) {
  // The numbers are the firmware types from SelectedFirmwareType; OnBnClickedUpload,
  // OnBnClickedVerify and FileOwner test the same numbers. A null result makes ChooseFile report
  // an unsupported type.
  switch (iType) {
    case 0:
      return kFilterFirmware;
    case 1:
    case 6:
      return kFilterConfigOpen;
    case 2:
    case 3:
    case 4:
      return kFilterFpga;
    case 5:
      return kFilterController;
    case 7:
      return kFilterFibre;
    case 8:
      return kFilterPcie;
    default:
      return nullptr;
  }
}

// The wait cursor for the length of a handler.
class WaitCursor {
 public:
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
  // Qt keeps override cursors on a stack. A copy would pop one that it had not pushed.
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

}  // namespace

// Example: "Bin Files (*.bin)|*.bin|All Files (*.*)|*.*||" splits into four parts, as the empty
// ones after the last pattern are skipped, and becomes "Bin Files (*.bin);;All Files (*)". A
// description without its pattern at the end is left out.
QString QtFileFilter(const char* pFilter) {
  const QStringList parts = QString::fromUtf8(pFilter).split(u'|', Qt::SkipEmptyParts);
  QStringList filters;
  // Pairs of description and pattern; Qt reads the patterns from the description,
  // and "*.*" would miss the names without a dot here.
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString desc = parts[i];
    desc.replace(QStringLiteral("(*.*)"), QStringLiteral("(*)"));
    filters << desc;
  }
  return filters.join(QStringLiteral(";;"));
}

// The file dialogs are replaceable functions that return an empty string on cancel. The save
// dialog does not ask about overwriting; OnBnClickedUpload puts its own confirmation after the
// choice.
QorFlasherServices DefaultQorFlasherServices() {
  QorFlasherServices s;
  s.openFile = [](QWidget* parent, const QString& filter) {
    return QFileDialog::getOpenFileName(parent, QString(), QString(), filter);
  };
  s.saveFile = [](QWidget* parent, const QString& defaultName, const QString& filter) {
    return QFileDialog::getSaveFileName(parent, QString(), defaultName, filter, nullptr,
                                        QFileDialog::DontConfirmOverwrite);
  };
  return s;
}

CQorFlasherDlg::CQorFlasherDlg(QorFlasherServices services, QWidget* parent)
    : QDialog(parent), m_services(std::move(services)) {
  std::memset(m_devices, 0, sizeof(m_devices));
  std::memset(&m_connected, 0, sizeof(m_connected));
  std::memset(&m_config, 0, sizeof(m_config));
  // -1 marks a slot without a firmware type. The slots are set before OnInitDialog, which reads
  // them through SelectedFirmwareType.
  std::fill(std::begin(m_typeSlots), std::end(m_typeSlots), -1);
  // A caption and a system menu; no maximise box for a dialog of fixed size.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setWindowTitle(QStringLiteral("Qor Flasher (v%1)").arg(QString::fromLatin1(qor::kProgramVersion)));
  // The controls have to exist before OnInitDialog, which fills and enables them.
  BuildControls();
  OnInitDialog();
}

CQorFlasherDlg::~CQorFlasherDlg() {
  // No notice reaches the window after this returns.
  UnregisterDeviceNotification();
  // The worker uses this object and both handles, so it has to end before they are closed.
  // Functions it posted but that have not run are dropped, because Qt discards queued calls to a
  // destroyed object.
  if (m_worker.joinable()) m_worker.join();
  // Comes after the join, since RunOperation stores the pointer from the worker.
  g_pProgressDialog.store(nullptr);
  // Leaves the cameras free for the next program that opens them.
  if (m_hCamera >= 0) KVRXCam_Close(m_hCamera);
  if (m_hHost >= 0) KVRXCam_Close(m_hHost);
  QELTCam_FreeConfigSimple(&m_config);
}

void CQorFlasherDlg::BuildControls() {
  // Dialog units from the font's average character width and height.
  const QFontMetrics fm(font());
  static const QString kLetters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  // The alphabet has 52 letters, so this is their mean width rounded to the nearest pixel: an
  // advance of 364 gives 364 / 26 = 14, then (14 + 1) / 2 = 7. The lower bound of 1 keeps the
  // layout from collapsing to nothing.
  const int iBaseX = std::max(1, (fm.horizontalAdvance(kLetters) / 26 + 1) / 2);
  const int iBaseY = std::max(1, fm.height());
  // One horizontal unit is a quarter of the base width, one vertical unit an eighth of the base
  // height. The product is taken before the division to lose less to rounding. With bases 7 and 16
  // the Done button at 458, 205, sized 50 by 14, lands at 801, 410 and measures 87 by 28 pixels.
  const auto px = [&](int x, int y, int w, int h) {
    return QRect(x * iBaseX / 4, y * iBaseY / 8, w * iBaseX / 4, h * iBaseY / 8);
  };
  const auto place = [&](QWidget* w, const char* name, int id, int x, int y, int cx, int cy) {
    w->setObjectName(QString::fromLatin1(name));
    w->setProperty("ctrlId", id);
    w->setGeometry(px(x, y, cx, cy));
  };
  const auto button = [&](const char* name, int id, const char* text, int x, int y, int cx, int cy) {
    auto* b = new QPushButton(QString::fromUtf8(text), this);
    // Push buttons in a QDialog are auto-default at first, so Enter could press whichever has the
    // focus. Turning this off leaves Done as the dialog's default.
    b->setAutoDefault(false);
    place(b, name, id, x, y, cx, cy);
    return b;
  };
  const auto label = [&](const char* name, int id, const char* text, int x, int y, int cx, int cy) {
    auto* l = new QLabel(QString::fromUtf8(text), this);
    place(l, name, id, x, y, cx, cy);
    return l;
  };
  const auto edit = [&](const char* name, int id, int x, int y, int cx, int cy) {
    auto* e = new QLineEdit(this);
    place(e, name, id, x, y, cx, cy);
    return e;
  };
  const auto combo = [&](const char* name, int id, int x, int y, int cx) {
    auto* c = new QComboBox(this);
    place(c, name, id, x, y, cx, 12);
    // The height in units is just a placeholder; the style's own height replaces it so that the
    // text fits.
    c->resize(c->width(), c->sizeHint().height());
    return c;
  };

  // Fixed in size, as the dialog resource is: its controls sit where the units put them.
  setFixedSize(571 * iBaseX / 4, 226 * iBaseY / 8);
  m_grpStatus = new QGroupBox(QStringLiteral("Status"), this);
  place(m_grpStatus, "grpStatus", 1000, 19, 18, 535, 74);
  m_grpProgram = new QGroupBox(QStringLiteral("Program"), this);
  place(m_grpProgram, "grpProgram", 1010, 19, 99, 537, 99);

  m_btnDone = button("btnDone", 1, "Done", 458, 205, 50, 14);
  m_btnDone->setDefault(true);
  m_lblDetected = label("lblDetected", 1001, "Detected Devices", 83, 30, 62, 8);
  m_cmbDevices = combo("cmbDevices", 1003, 81, 39, 145);
  m_btnRefresh = button("btnRefresh", 1004, "Refresh", 27, 39, 50, 14);
  m_btnConnect = button("btnConnect", 1005, "Connect", 252, 39, 50, 14);
  m_lblConnection = label("lblConnection", 1002, "Connected Device", 307, 30, 198, 8);
  m_edtConnected = edit("edtConnected", 1006, 306, 39, 244, 13);
  m_edtConnected->setReadOnly(true);
  m_btnVersions = button("btnVersions", 1007, "Versions...", 500, 55, 50, 14);
  m_lblApiCaption = label("lblApiCaption", 1008, "API Version: ", 28, 55, 42, 8);
  m_lblApiVersion = label("lblApiVersion", 1009, "--NA--", 71, 55, 99, 8);
  m_lblFile = label("lblFile", 1011, "File:", 63, 140, 15, 8);
  m_edtFilePath = edit("edtFilePath", 1012, 80, 137, 299, 14);
  m_edtFilePath->installEventFilter(this);
  m_btnBrowse = button("btnBrowse", 1013, "Browse...", 385, 137, 50, 14);
  m_btnProgram = button("btnProgram", 1014, "Program", 386, 157, 50, 14);
  m_lblProgress = label("lblProgress", 1016, "Progress:", 45, 159, 30, 8);
  m_barProgress = new QProgressBar(this);
  place(m_barProgress, "barProgress", 1015, 80, 157, 299, 14);
  // m_lblPercent shows the percentage instead.
  m_barProgress->setTextVisible(false);
  m_barProgress->setRange(0, 100);
  m_barProgress->setValue(0);
  m_lblStatus = label("lblStatus", 1017, kStatusInitial, 82, 112, 258, 23);
  m_lblStatus->setWordWrap(true);
  m_lblFwType = label("lblFwType", 1018, "Firmware Type:", 348, 110, 60, 8);
  m_cmbFirmwareType = combo("cmbFirmwareType", 1019, 400, 107, 150);
  m_lblPercent = label("lblPercent", 1020, "Percent%", 81, 173, 33, 8);
  m_btnVerify = button("btnVerify", 1021, "Verify", 442, 157, 50, 14);
  m_btnUpload = button("btnUpload", 1022, "Upload...", 386, 174, 50, 14);
  m_lblSerial = label("lblSerial", 1024, "Serial Number", 24, 72, 48, 8);
  m_lblSerial->setAlignment(Qt::AlignCenter);
  m_edtSerial = edit("edtSerial", 1025, 72, 70, 78, 14);
  // The serial field is for display: Connect fills it and DropConnection empties it.
  m_edtSerial->setEnabled(false);
  m_btnProgramSn = button("btnProgramSn", 1026, "Program SN", 152, 70, 45, 14);
  m_btnProgramSn->hide();
  m_btnProgramSn->setEnabled(false);

  // The units are an average: a label gets at least the width of its texts in
  // the font in use. One that leads a field grows away from it, keeping a gap.
  const auto fit = [&](QLabel* l, bool bLeadsField, std::initializer_list<const char*> texts) {
    int iText = l->fontMetrics().horizontalAdvance(l->text());
    for (const char* t : texts) iText = std::max(iText, l->fontMetrics().horizontalAdvance(QString::fromUtf8(t)));
    // A label that leads a field gets one base width more, as the gap to that field.
    const int iWidth = iText + (bLeadsField ? iBaseX : 0);
    if (iWidth <= l->width()) return;
    QRect r = l->geometry();
    // The right edge stays and the left one moves out. QRect::right() is left + width - 1, hence
    // the + 1: with right at 99 and a width of 40 the left edge becomes 60.
    if (bLeadsField)
      r.setLeft(r.right() + 1 - iWidth);
    else
      r.setWidth(iWidth);
    l->setGeometry(r);
  };
  for (QLabel* l : {m_lblApiCaption, m_lblFile, m_lblProgress, m_lblFwType, m_lblSerial}) fit(l, true, {});
  fit(m_lblDetected, false, {});
  // These texts are set later, by CheckConnectionAfterRemoval and in the manner of
  // OnBnClickedConnect. Measuring them now keeps them from being cut off when they appear.
  fit(m_lblConnection, false, {"Connected USB Device", "Camera: E2V CCD 230-42 (USB: WARN: Full Speed)"});
  fit(m_lblPercent, false, {"100 %"});
  // The frame line runs through the title, as the native group box draws it,
  // and so stays above the controls placed just under the box's top.
  const QString groupStyle = QStringLiteral(
                                 "QGroupBox { border: 1px solid palette(mid); border-radius: 2px; margin-top: %1px; }"
                                 "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: "
                                 "%2px; padding: 0px %3px; }")
                                 .arg(iBaseY / 2)
                                 .arg(iBaseX)
                                 .arg(std::max(1, iBaseX / 2));
  m_grpStatus->setStyleSheet(groupStyle);
  m_grpProgram->setStyleSheet(groupStyle);

  // accept() ends in the virtual done(), so the busy test and the end of the device notices in our
  // override apply to this button too.
  connect(m_btnDone, &QPushButton::clicked, this, &QDialog::accept);
  connect(m_btnRefresh, &QPushButton::clicked, this, &CQorFlasherDlg::OnBnClickedRefresh);
  connect(m_btnConnect, &QPushButton::clicked, this, &CQorFlasherDlg::OnBnClickedConnect);
  connect(m_btnVersions, &QPushButton::clicked, this, &CQorFlasherDlg::OnBnClickedVersions);
  connect(m_btnBrowse, &QPushButton::clicked, this, &CQorFlasherDlg::OnBnClickedBrowse);
  connect(m_btnProgram, &QPushButton::clicked, this, &CQorFlasherDlg::OnBnClickedProgram);
  connect(m_btnVerify, &QPushButton::clicked, this, &CQorFlasherDlg::OnBnClickedVerify);
  connect(m_btnUpload, &QPushButton::clicked, this, &CQorFlasherDlg::OnBnClickedUpload);
  connect(m_btnProgramSn, &QPushButton::clicked, this, &CQorFlasherDlg::OnBnClickedProgramSn);
  // Only a choice by the user clears the file: a refill of the list is no choice.
  connect(m_cmbFirmwareType, &QComboBox::activated, this, &CQorFlasherDlg::OnCbnSelchangeFirmwareType);
}

void CQorFlasherDlg::OnInitDialog() {
  m_hCamera = -1;
  // The controls start disabled; the refresh that follows enables them if it finds a camera or a
  // host card.
  UpdateControls(false, true);
  RefreshDeviceList();
  // RefreshDeviceList fills the type list just when it found something, so the list is filled here
  // for the case where it did not.
  FillFirmwareTypeCombo();
  m_btnRefresh->setEnabled(true);
  m_btnDone->setEnabled(true);
  // Without notices (no USB on this machine) Refresh still finds the cameras.
  m_iDeviceNotification = KVRXUsb_RegisterNotification(&CQorFlasherDlg::DeviceNotification, this);
  m_edtConnected->setText(QStringLiteral("<NOT CONNECTED>"));
  m_lblPercent->setText(QStringLiteral(" "));
  // One element more than the length passed on, so the text stays terminated.
  wchar_t version[33] = {};
  if (KVRXCam_GetAPIVersion(version, 32) >= 0)
    m_lblApiVersion->setText(QStringLiteral(" ") + Wide(version));
  else
    m_lblApiVersion->setText(QStringLiteral(" UNAVAILABLE!"));
}

// Used on the window's thread by the handlers and on the worker's thread by RunOperation. It
// therefore reads no widget, and works on its own wide copies of both texts. The caller gets the
// user's answer back and may branch on it.
kvrx::PromptAnswer CQorFlasherDlg::Box(const QString& title, const QString& text, kvrx::PromptButtons buttons,
                                       kvrx::PromptIcon icon) {
  const std::wstring wTitle = title.toStdWString();
  const std::wstring wText = text.toStdWString();
  return kvrx::Prompt(wTitle, wText, buttons, icon);
}

// Maps the line chosen in the list to a firmware type through m_typeSlots. No line, an index
// outside the slots and an empty slot all give kNoFirmwareType.
int CQorFlasherDlg::SelectedFirmwareType() const {
  const int i = m_cmbFirmwareType->currentIndex();
  if (i < 0 || i >= qor::kFirmwareTypeCount) return qor::kNoFirmwareType;
  return m_typeSlots[i] < 0 ? qor::kNoFirmwareType : m_typeSlots[i];
}

// Gathers the inputs, lets ComputeControlStates decide, and applies the result. Busy state,
// selection, type and path are read at the moment of the call, so change them first and call this
// afterwards. It touches widgets: the worker has to go through Post.
void CQorFlasherDlg::UpdateControls(bool bEnable, bool bDevices) {
  qor::ControlInputs in;
  in.bEnable = bEnable;
  in.bDevices = bDevices;
  in.bBusy = m_bBusy.load();
  in.bDeviceSelected = m_cmbDevices->currentIndex() >= 0;
  in.iFirmwareType = SelectedFirmwareType();
  in.bPathEmpty = m_edtFilePath->text().isEmpty();
  const qor::ControlStates s = qor::ComputeControlStates(in);
  m_btnConnect->setEnabled(s.bConnect);
  m_btnVersions->setEnabled(s.bVersions);
  m_btnBrowse->setEnabled(s.bBrowse);
  m_btnDone->setEnabled(s.bDone);
  m_cmbFirmwareType->setEnabled(s.bFirmwareList);
  m_btnRefresh->setEnabled(s.bRefresh);
  m_btnUpload->setEnabled(s.bUpload);
  m_btnProgram->setEnabled(s.bProgram);
  m_btnVerify->setEnabled(s.bVerify);
}

void CQorFlasherDlg::RefreshDeviceList() {
  // The host handle and the controls belong to the running operation: the
  // refresh waits for its end.
  if (m_bBusy.load()) {
    m_bRefreshPending = true;
    return;
  }
  // The line chosen stays chosen while it is listed, so that Connect opens the
  // camera the user picked, also after another one came or went.
  const QString selected = m_cmbDevices->currentText();
  m_cmbDevices->clear();
  KVRXDebug_Write(kLogTrace, L"Getting Device List...");
  // In: the room in m_devices. Out: the number of cameras. A failed call counts as none.
  uint32_t uiCount = kMaxDevices;
  std::memset(m_devices, 0, sizeof(m_devices));
  if (KVRXCam_GetCameraList(m_devices, &uiCount) < 0) uiCount = 0;
  uiCount = std::min(uiCount, kMaxDevices);
  if (uiCount > 0) {
    // The lines are sorted through an index list, while m_devices keeps the library's order. For
    // cameras "b" and "A" the order is {1, 0}: the line "A" comes first and carries 1 as its item
    // data, and Connect opens m_devices[1].
    std::vector<int> order(uiCount);
    std::iota(order.begin(), order.end(), 0);
    std::vector<QString> lines;
    for (uint32_t i = 0; i < uiCount; ++i)
      lines.push_back(Wide(m_devices[i].cFriendlyName) + QStringLiteral("[") + Wide(m_devices[i].cSerialNo) +
                      QStringLiteral("]"));
    // Stable, so cameras whose lines differ at most in case keep the library's order.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      return QString::compare(lines[static_cast<size_t>(a)], lines[static_cast<size_t>(b)], Qt::CaseInsensitive) < 0;
    });
    for (int i : order) m_cmbDevices->addItem(lines[static_cast<size_t>(i)], i);
    const int iKept =
        selected.isEmpty() ? -1 : m_cmbDevices->findText(selected, Qt::MatchFixedString | Qt::MatchCaseSensitive);
    // If the earlier line is gone, or there was none, iKept is -1 and the first line is chosen.
    m_cmbDevices->setCurrentIndex(std::max(iKept, 0));
  }
  // The host card is opened anew on each refresh, so that a card that came or went is noticed. The
  // old handle is closed first and set to -1; whether a card is there is then read from the
  // handle, not from the call's result.
  if (m_hHost >= 0) {
    KVRXCam_Close(m_hHost);
    m_hHost = -1;
  }
  QELT_OpenFibreHostDriver(&m_hHost);
  if (m_hHost >= 0 || uiCount != 0) {
    // The types depend on m_hHost, which may just have changed. The list is filled before
    // UpdateControls because filling can change the type and the path that UpdateControls reads,
    // and because it leaves the list enabled.
    FillFirmwareTypeCombo();
    UpdateControls(m_hCamera >= 0 || m_hHost >= 0, uiCount != 0);
  }
}

void CQorFlasherDlg::DeviceNotification(KVRXUSBEVENT eEvent, void* pUser) {
  // On a thread of the USB layer (for a simulated camera's reboot, the
  // worker's own): the window handles it on its thread.
  auto* pDialog = static_cast<CQorFlasherDlg*>(pUser);
  const int iEvent = static_cast<int>(eEvent);
  // Queued even when the call comes from the window's own thread, so the caller is not held up by
  // the refresh. With the dialog as context, Qt drops the call if the dialog is destroyed first.
  QMetaObject::invokeMethod(
      pDialog, [pDialog, iEvent] { pDialog->OnDeviceChange(iEvent); }, Qt::QueuedConnection);
}

// May be called twice, and is when a dialog that was closed through done() is destroyed: the -1
// makes the second call do nothing.
void CQorFlasherDlg::UnregisterDeviceNotification() {
  if (m_iDeviceNotification > 0) KVRXUsb_UnregisterNotification(m_iDeviceNotification);
  m_iDeviceNotification = -1;
}

void CQorFlasherDlg::OnDeviceChange(int iEvent) {
  if (iEvent == KVRX_USB_DEVICE_ARRIVED) {
    RefreshDeviceList();
  } else if (iEvent == KVRX_USB_DEVICE_REMOVED) {
    // The refresh comes first because the check looks for the connected camera in the new list. If
    // an operation is running both are put off, and FinishOperation runs them in this same order.
    RefreshDeviceList();
    CheckConnectionAfterRemoval();
  }
  // Sent also when the work itself was put off until the operation ends.
  emit deviceChanged(iEvent);
}

void CQorFlasherDlg::CheckConnectionAfterRemoval() {
  // The worker holds the camera handle: the check runs after the pending
  // refresh, when the operation has ended.
  if (m_bBusy.load()) {
    m_bRemovalCheckPending = true;
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(m_DeviceChangeLock);
  // A camera back under the same name and serial (a reboot, or a removal the
  // window saw only after the arrival) keeps its line but not its handle.
  if (m_hCamera >= 0 &&
      (m_cmbDevices->findText(m_connectedText, Qt::MatchStartsWith) < 0 || !ConnectedCameraAnswers())) {
    m_edtConnected->setText(QStringLiteral("<NOT CONNECTED>"));
    m_lblConnection->setText(QStringLiteral("Connected USB Device"));
    // The handle is closed and reset before DropConnection and ResetStatus, as both end in code
    // that works out the controls or types for a window without a camera.
    KVRXCam_Close(m_hCamera);
    m_hCamera = -1;
    DropConnection();
    ResetStatus();
  }
}

// Reads the version merely to see whether the handle still works; the contents are not used. The
// caller makes sure that m_hCamera is open.
bool CQorFlasherDlg::ConnectedCameraAnswers() {
  device_version_info_t version;
  return KVRXCam_GetDeviceVersion(m_hCamera, &version) >= 0;
}

void CQorFlasherDlg::DropConnection() {
  // Nothing of the camera that left may steer the firmware types or the
  // operations offered next, nor stay on show.
  m_edtSerial->clear();
  m_uiDeviceType = 0;
  std::memset(&m_connected, 0, sizeof(m_connected));
  m_connectedText.clear();
  // With the type now 0 and the text empty, FileOwner gives "|00000000" for a camera type, which
  // differs from the owner stored before, so the chosen file is cleared. A file for the host card
  // keeps its owner "card" and can stay.
  FillFirmwareTypeCombo();
}

void CQorFlasherDlg::OnBnClickedRefresh() {
  WaitCursor wait;
  RefreshDeviceList();
}

void CQorFlasherDlg::OnBnClickedConnect() {
  if (m_bBusy.load()) return;
  WaitCursor wait;
  // Kept to tell below whether another camera was connected.
  const QString previous = m_connectedText;
  // The old camera is closed before the new one is opened, so a failed attempt ends with no camera
  // rather than with the old one.
  if (m_hCamera >= 0) {
    KVRXCam_Close(m_hCamera);
    m_hCamera = -1;
    UpdateControls(false, false);
    m_uiDeviceType = 0;
  }
  const int iLine = m_cmbDevices->currentIndex();
  if (iLine >= 0) {
    const QString text = m_cmbDevices->itemText(iLine);
    // The list is sorted, so the line number is no index into m_devices; the item data is.
    const int iDevice = m_cmbDevices->itemData(iLine).toInt();
    int hCamera = -1;
    if (iDevice < 0 || iDevice >= static_cast<int>(kMaxDevices) || QELTCam_Open(&m_devices[iDevice], &hCamera) < 0 ||
        hCamera < 0) {
      Box(QStringLiteral("QOR FAILURE"), QStringLiteral("QOROpen FAILED"));
      m_hCamera = -1;
    } else {
      m_hCamera = hCamera;
      m_edtConnected->setText(text);
      m_connectedText = text;
      m_connected = m_devices[iDevice];
      uint32_t uiType = 0;
      // A type that cannot be read becomes 0. The camera stays connected, and the type list is
      // built for type 0.
      if (QELT_GetDeviceType(m_hCamera, &uiType) < 0) uiType = 0;
      m_uiDeviceType = uiType;
      const char* pShort = qor::ShortDeviceTypeName(uiType);
      // The fibre test goes first, since the speed is meaningful here just for USB. A speed other
      // than 1 or 2 falls through to the full-speed warning.
      const char* pFormat = m_connected.eConnType == 1 ? "Camera: %s (Fibre)"
                            : m_connected.uiSpeed == 2 ? "Camera: %s (USB: Super Speed)"
                            : m_connected.uiSpeed == 1 ? "Camera: %s (USB: High Speed)"
                                                       : "Camera: %s (USB: WARN: Full Speed)";
      m_lblConnection->setText(QString::asprintf(pFormat, pShort));
      m_edtSerial->setText(Wide(m_connected.cSerialNo));
    }
  }
  // Reached with no handle both when opening failed and when no line was selected.
  if (m_hCamera < 0) {
    m_lblConnection->setText(QStringLiteral("Connected Device"));
    m_edtConnected->setText(QStringLiteral("<NOT CONNECTED>"));
    m_edtSerial->clear();
  }
  // Comes after m_uiDeviceType and m_connectedText are set: the first decides which types are
  // offered, and both decide whether the file in the path field may stay.
  FillFirmwareTypeCombo();
  // Another camera: the bar of the last one's operation is no part of it.
  if (m_connectedText != previous) ClearProgress();
  ResetStatus();
}

void CQorFlasherDlg::OnBnClickedVersions() {
  WaitCursor wait;
  QString text;
  if (m_hCamera < 0) {
    text = QStringLiteral("No camera connected.\n\n");
  } else {
    device_version_info_t v;
    // Zeroed so that fields the library leaves alone show as empty text if the call fails, since
    // the error message prints two of them.
    std::memset(&v, 0, sizeof(v));
    const QByteArray names[4] = {"Cypress Firmware", "Controller Board Firmware", "Digital Board FPGA",
                                 "Sensor Board FPGA"};
    if (KVRXCam_GetDeviceVersion(m_hCamera, &v) < 0) {
      text = QString::asprintf(
          "Error Retrieving Camera Version Information!\nNot all versions numbers may be valid.\n\nFirmwareVersion: "
          "%s\nFPGA Version: %s\n\n",
          U8(Wide(v.cFirmware)).constData(), U8(Wide(v.cHardware)).constData());
    } else {
      const QString hardware = Wide(v.cHardware);
      // One hardware text can carry two versions: "1.2:3.4" is shown as 1.2 for the digital board
      // and 3.4 for the sensor board. Without a colon, or for kDeviceTypeVqCmos, the whole text
      // goes to the digital board.
      const qsizetype iColon = hardware.indexOf(u':');
      if (m_uiDeviceType == qor::kDeviceTypeVqCmos || iColon < 0) {
        text = QString::asprintf("%s: %s\n%s: %s\n%s: %s\n\n", names[0].constData(), U8(Wide(v.cFirmware)).constData(),
                                 names[1].constData(), U8(Wide(v.cController)).constData(), names[2].constData(),
                                 U8(hardware).constData());
      } else {
        text = QString::asprintf(
            "%s: %s\n%s: %s\n%s: %s\n%s: %s\n\n", names[0].constData(), U8(Wide(v.cFirmware)).constData(),
            names[1].constData(), U8(Wide(v.cController)).constData(), names[2].constData(),
            U8(hardware.left(iColon)).constData(), names[3].constData(), U8(hardware.mid(iColon + 1)).constData());
      }
    }
    // This type has a further board whose version is read from register 0. If the read fails the
    // line is left out, with no message.
    if (m_uiDeviceType == qor::kDeviceTypeXtb) {
      uint16_t uiValue = 0;
      if (QELTXTB_ReadRegister(m_hCamera, 0, &uiValue) >= 0)
        text += QString::asprintf("\n%s: %04x\n\n", "XTB Board FPGA", static_cast<unsigned>(uiValue));
    }
  }
  if (m_hHost < 0) {
    text += QStringLiteral("No PCIE card detected.");
  } else {
    host_if_info info;
    std::memset(&info, 0, sizeof(info));
    // Room for one entry, as info is a single struct.
    uint32_t uiNum = 1;
    if (KVRXCam_GetHostInterfaceInfo(&info, &uiNum) < 0)
      text += QStringLiteral("Error retrieving PCIE card version information.\n");
    else
      text += QString::asprintf("Host PCIE Interface: \n  Hardware Version: 0x%016llx\n  Driver Version: 0x%08x\n",
                                static_cast<unsigned long long>(info.uiHardwareVersion),
                                static_cast<unsigned>(info.uiDriverVersion));
  }
  Box(QStringLiteral("Device Version Information"), text);
}

// Names what a chosen file was meant for. For a camera it joins the connected line and the type,
// so "Cam[123]" of type 5 gives "Cam[123]|00000005". FillFirmwareTypeCombo compares this with
// m_typeOwner and clears the file when it differs.
QString CQorFlasherDlg::FileOwner(int iType) const {
  // The host card's types program the card; the others the connected camera.
  if (iType == qor::kNoFirmwareType) return QString();
  if (iType == 7 || iType == 8) return QStringLiteral("card");
  return m_connectedText + QString::asprintf("|%08x", static_cast<unsigned>(m_uiDeviceType));
}

// Leaves the percentage blank, as before a first operation, whereas UpdateProgress(0, 100, true)
// writes a number there.
void CQorFlasherDlg::ClearProgress() {
  m_iProgressPosition = 0;
  m_barProgress->setRange(0, 100);
  m_barProgress->setValue(0);
  m_lblPercent->setText(QStringLiteral(" "));
}

void CQorFlasherDlg::FillFirmwareTypeCombo() {
  // Has to be read before the list and the slots are cleared, as it is derived from both.
  const int iRemembered = SelectedFirmwareType();
  m_cmbFirmwareType->clear();
  std::fill(std::begin(m_typeSlots), std::end(m_typeSlots), -1);
  const std::vector<int> types = qor::FirmwareTypesFor(m_uiDeviceType, m_hHost >= 0);
  // The first type is taken when the remembered one is no longer offered.
  int iSelect = 0;
  for (size_t i = 0; i < types.size() && i < qor::kFirmwareTypeCount; ++i) {
    m_typeSlots[i] = types[i];
    m_cmbFirmwareType->addItem(QString::fromUtf8(qor::FirmwareTypeName(types[i])), types[i]);
    if (types[i] == iRemembered) iSelect = static_cast<int>(i);
  }
  // Setting the index in code does not emit activated, so OnCbnSelchangeFirmwareType does not run
  // and the decision about the file stays with the lines below.
  if (!types.empty()) m_cmbFirmwareType->setCurrentIndex(iSelect);
  m_cmbFirmwareType->setEnabled(true);
  // A type the technician did not choose never inherits the file chosen for
  // another, nor does the same type for another device.
  const int iSelected = SelectedFirmwareType();
  const QString owner = FileOwner(iSelected);
  if (iSelected != iRemembered || owner != m_typeOwner) m_edtFilePath->clear();
  m_typeOwner = owner;
}

// For the window's thread; the worker uses PostStatus.
void CQorFlasherDlg::SetStatus(const QString& text) {
  m_lblStatus->setText(text);
  emit statusTextChanged(text);
}

// Puts the window back to its idle text and recomputes the controls from the handles. Call it
// after the handles, the type and the path have their new values.
void CQorFlasherDlg::ResetStatus() {
  SetStatus(QString::fromUtf8(kStatusIdle));
  UpdateControls(m_hCamera >= 0 || m_hHost >= 0, true);
  // Done stays usable whatever ComputeControlStates said, as long as no operation runs.
  if (!m_bBusy.load()) m_btnDone->setEnabled(true);
}

// Returns true just for an accepted file; otherwise the user has already seen the reason when this
// returns, so callers show nothing more.
bool CQorFlasherDlg::ValidateFirmwareFile(int iType, const QString& path) {
  std::string systemText;
  const qor::FileCheck check = qor::CheckFirmwareFile(iType, std::filesystem::path(path.toStdWString()), &systemText);
  const QByteArray p = U8(path);
  switch (check) {
    case qor::FileCheck::Accepted:
      return true;
    case qor::FileCheck::OpenFailed:
      Box(QStringLiteral("Input Error"),
          QString::asprintf("Error opening file %s\n%s\n", p.constData(), systemText.c_str()));
      return false;
    case qor::FileCheck::ShortRead:
      Box(QStringLiteral("Input Error"),
          QString::asprintf("Error validating file data for file %s\n%s\n", p.constData(), systemText.c_str()));
      return false;
    case qor::FileCheck::WrongFormat:
      // Leaves the switch for the message after it; the other failures return with their own.
      break;
  }
  Box(QStringLiteral("Input Error"),
      QString::asprintf("The file %s does not appear to be the proper format for the Firmware Type chosen!\n",
                        p.constData()));
  return false;
}

// Checks the type, then the file, then asks the user, and stops at the first that fails. The file
// is read again here because it may have changed, or been typed in, since it was chosen.
bool CQorFlasherDlg::ConfirmProgram(int iType) {
  if (iType == qor::kNoFirmwareType) {
    Box(QStringLiteral("Device Type Error"),
        QString::asprintf("Invaid Device Type %d chosen, can not program.", qor::kNoFirmwareType));
    return false;
  }
  const QString path = m_edtFilePath->text();
  if (!ValidateFirmwareFile(iType, path)) return false;
  return Box(QStringLiteral("Confirm Programing File"),
             QString::asprintf("Download the following file for programming the %s device:\n\n  %s",
                               qor::FirmwareTypeName(iType), U8(path).constData()),
             kvrx::PromptButtons::OkCancel) == kvrx::PromptAnswer::Ok;
}

// Does not test the type itself: OnBnClickedVerify deals with types that have no verify operation
// after this returns.
bool CQorFlasherDlg::ConfirmVerify(int iType) {
  const QString path = m_edtFilePath->text();
  if (!ValidateFirmwareFile(iType, path)) return false;
  return Box(QStringLiteral("Confirm Verify File"),
             QString::asprintf("Verify the following file is loaded for device %s:\n\n  %s",
                               qor::FirmwareTypeName(iType), U8(path).constData()),
             kvrx::PromptButtons::OkCancel) == kvrx::PromptAnswer::Ok;
}

void CQorFlasherDlg::OnBnClickedProgram() {
  if (m_bBusy.load()) return;
  const int iType = SelectedFirmwareType();
  // Set before the confirmation opens. Events keep running behind a box, and a device notice
  // handled then could close the handles or refill the list under the question.
  m_bBusy = true;
  UpdateControls(false, false);
  const std::optional<qor::Operation> op = qor::ProgramOperation(iType);
  // ConfirmProgram stands first so that its messages appear even when the type has no operation.
  if (ConfirmProgram(iType) && op) {
    StartWorker(*op);
    return;
  }
  // Reached when nothing was started. Without it m_bBusy would stay set, and the dialog would
  // refuse to close.
  FinishOperation(std::nullopt);
}

void CQorFlasherDlg::OnBnClickedVerify() {
  if (m_bBusy.load()) return;
  const int iType = SelectedFirmwareType();
  m_bBusy = true;
  UpdateControls(false, false);
  if (ConfirmVerify(iType)) {
    // Type 6 can be programmed and uploaded, but has no verification here.
    if (iType == 6) {
      Box(QStringLiteral("Device Error"), QStringLiteral("Unsupported Device Type Selected!"));
    } else if (const std::optional<qor::Operation> op = qor::VerifyOperation(iType)) {
      StartWorker(*op);
      return;
    }
  }
  FinishOperation(std::nullopt);
}

void CQorFlasherDlg::OnBnClickedUpload() {
  if (m_bBusy.load()) return;
  // Tested before m_bBusy is set, so a plain return is enough.
  if (m_hCamera < 0) {
    Box(QStringLiteral("Device Error"), QStringLiteral("Camera Not Connected!"));
    return;
  }
  m_bBusy = true;
  UpdateControls(false, false);
  const int iType = SelectedFirmwareType();
  std::optional<qor::Operation> op;
  const char* pNameFormat = nullptr;
  const char* pDescription = nullptr;
  const char* pFilter = nullptr;
  if (iType == 0) {
    op = qor::Operation::UploadUsbFirmware;
    // Filled with the camera's name and serial: "Cam" and "12" propose "Cam_12_FW.img".
    pNameFormat = "%s_%s_FW.img";
    pDescription = "device firmware";
    pFilter = kFilterFirmware;
  } else if (iType == 1 || iType == 6) {
    op = qor::Operation::UploadConfiguration;
    pNameFormat = "%s_%s_CFG.bin";
    pDescription = "device configuration data";
    pFilter = kFilterConfigSave;
  } else if (iType >= 0 && iType < qor::kFirmwareTypeCount) {
    // The types from 2 to 5 and 7 to 8 end here: they can be programmed but not read back. op
    // stays empty, so the block below is skipped.
    Box(QStringLiteral("Device Error"), QStringLiteral("Device Not supported for upload!"));
  } else {
    Box(QStringLiteral("Device Error"), QStringLiteral("Unsupported Device Type!"));
  }
  if (op) {
    // The camera names its own strings: keep them from steering the proposal elsewhere.
    const std::string name = qor::SafeFileNamePart(U8(Wide(m_connected.cFriendlyName)).toStdString());
    const std::string serial = qor::SafeFileNamePart(U8(Wide(m_connected.cSerialNo)).toStdString());
    const QString proposal = QString::asprintf(pNameFormat, name.c_str(), serial.c_str());
    // An empty path means that the user cancelled, or that no save function was supplied; both end
    // without a message.
    const QString chosen = m_services.saveFile ? m_services.saveFile(this, proposal, QtFileFilter(pFilter)) : QString();
    if (!chosen.isEmpty()) {
      // StartWorker takes the target from this member, so it is set before the worker starts.
      m_uploadPath = chosen;
      if (Box(QStringLiteral("Confirm Upload File"),
              QString::asprintf("Are you sure you want to upload the %s to the file:\n\n  %s?", pDescription,
                                U8(chosen).constData()),
              kvrx::PromptButtons::OkCancel) == kvrx::PromptAnswer::Ok) {
        StartWorker(*op);
        return;
      }
    }
  }
  FinishOperation(std::nullopt);
}

// With no filter for the type, no file dialog opens, and ChooseFile is told to report the type
// instead.
void CQorFlasherDlg::OnBnClickedBrowse() {
  const char* pFilter = BrowseFilter(SelectedFirmwareType());
  const QString chosen =
      pFilter != nullptr && m_services.openFile ? m_services.openFile(this, QtFileFilter(pFilter)) : QString();
  ChooseFile(pFilter != nullptr, chosen);
}

// Sends a typed path through the same check as a browsed one.
void CQorFlasherDlg::OnFilePathEntered() {
  // Only where Browse could choose a file: not while an operation runs.
  if (!m_btnBrowse->isEnabled()) return;
  ChooseFile(BrowseFilter(SelectedFirmwareType()) != nullptr, m_edtFilePath->text());
}

// Common end of Browse and of Enter in the path field. An empty choice, as after a cancel, keeps
// the file already shown. Progress and status are reset in each case.
void CQorFlasherDlg::ChooseFile(bool bTypeValid, const QString& chosen) {
  if (!bTypeValid) {
    Box(QStringLiteral("Device Error"), QStringLiteral("Unsupported Device Type Selected!"));
  } else if (!chosen.isEmpty()) {
    std::string reason;
    // Tests just that the file can be opened, before it is shown. Whether the contents suit the
    // type is checked by ValidateFirmwareFile when an operation is asked for.
    if (qor::OpensAsRegularFile(std::filesystem::path(chosen.toStdWString()), &reason))
      m_edtFilePath->setText(chosen);
    else
      Box(QStringLiteral("Input Error"),
          QString::asprintf("Error opening file %s\n%s\n", U8(chosen).constData(), reason.c_str()));
  }
  UpdateProgress(0, 100, true);
  // Comes after the path has changed, since the controls depend on whether the field is empty.
  ResetStatus();
}

bool CQorFlasherDlg::eventFilter(QObject* pWatched, QEvent* pEvent) {
  // Enter in the file field chooses the typed file; the dialog's default
  // button would end the program instead.
  if (pWatched == m_edtFilePath && pEvent->type() == QEvent::KeyPress) {
    const int iKey = static_cast<QKeyEvent*>(pEvent)->key();
    if (iKey == Qt::Key_Return || iKey == Qt::Key_Enter) {
      OnFilePathEntered();
      return true;
    }
  }
  return QDialog::eventFilter(pWatched, pEvent);
}

void CQorFlasherDlg::OnCbnSelchangeFirmwareType() {
  // Records the new owner at once. Otherwise the next FillFirmwareTypeCombo would find an old one
  // and clear the file picked after this change.
  m_typeOwner = FileOwner(SelectedFirmwareType());
  m_edtFilePath->clear();
  ClearProgress();
  ResetStatus();
}

void CQorFlasherDlg::OnBnClickedProgramSn() {
  const QString serial = m_edtSerial->text();
  if (serial.size() > 24) return;
  if (Box(QStringLiteral("Confirm Serial Number"),
          QString::asprintf("You can only set the serial number once!\n\nAre you sure you want to proceed with "
                            "setting the serial number to\n%s\n\nClick OK to proceed, or Cancel to abort.",
                            U8(serial).constData()),
          kvrx::PromptButtons::OkCancel) == kvrx::PromptAnswer::Ok) {
    // The library takes a pointer to writable characters, so it gets a copy of its own, with the
    // length passed alongside.
    std::wstring w = serial.toStdWString();
    QELTCam_SetSerialNumber(m_hCamera, w.data(), static_cast<uint32_t>(w.size()));
  }
}

// Turns one report into bar and label. The position before goes into NextProgress, which needs it
// for reports that are not absolute. Its iTruePosition is kept for the next report, apart from
// iPosition, which is what the bar shows.
void CQorFlasherDlg::UpdateProgress(uint32_t uiDone, uint32_t uiTotal, bool bAbsolute) {
  const qor::ProgressState s = qor::NextProgress(m_iProgressPosition, uiDone, uiTotal, bAbsolute);
  m_iProgressPosition = s.iTruePosition;
  // The range goes first: QProgressBar ignores a value outside the range it has at that moment.
  m_barProgress->setRange(0, s.iMaximum);
  m_barProgress->setValue(s.iPosition);
  m_lblPercent->setText(QString::asprintf("%d %%", s.iPercent));
}

// Escape ends here, so it does nothing during an operation.
void CQorFlasherDlg::reject() {
  // The worker holds the handles and reports to this window until it ends.
  if (m_bBusy.load()) return;
  QDialog::reject();
}

// Both accept() and reject() pass through here. The notices stop before the dialog ends, so no
// further device change starts a refresh of a closed window.
void CQorFlasherDlg::done(int iResult) {
  if (m_bBusy.load()) return;
  UnregisterDeviceNotification();
  QDialog::done(iResult);
}

void CQorFlasherDlg::closeEvent(QCloseEvent* event) {
  if (m_bBusy.load()) {
    // An ignored close event keeps the window open.
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

// Ends an operation, or an attempt that was cancelled before its worker started; op is empty in
// the second case and no signal is sent. Runs on the window's thread.
void CQorFlasherDlg::FinishOperation(std::optional<qor::Operation> op) {
  // Has to come first. ResetStatus would otherwise compute the busy states again, and the two
  // calls below would just put themselves off once more.
  m_bBusy = false;
  ResetStatus();
  if (m_bRefreshPending) {
    // The flag is cleared before the call, so that a request made during it is not lost.
    m_bRefreshPending = false;
    RefreshDeviceList();
  }
  if (m_bRemovalCheckPending) {
    m_bRemovalCheckPending = false;
    CheckConnectionAfterRemoval();
  }
  if (op) emit operationFinished(static_cast<int>(*op));
}

// Starts an operation without confirmation or file check, using the path in the field and the last
// upload path. False means that another one is running and nothing was started; the end is
// announced by operationFinished.
bool CQorFlasherDlg::StartOperation(qor::Operation op) {
  if (m_bBusy.load()) return false;
  m_bBusy = true;
  UpdateControls(false, false);
  StartWorker(op);
  return true;
}

// Expects m_bBusy to be set already, which the three button handlers and StartOperation do. Runs
// on the window's thread, as it reads the path field.
void CQorFlasherDlg::StartWorker(qor::Operation op) {
  // The thread of the operation before has done its work but is still joinable, and assigning to a
  // joinable std::thread would end the program.
  if (m_worker.joinable()) m_worker.join();
  // The bar of the operation before is no part of this one.
  UpdateProgress(0, 100, true);
  // The worker reads no widget: it takes the paths with it.
  const std::wstring path = m_edtFilePath->text().toStdWString();
  const std::wstring uploadPath = m_uploadPath.toStdWString();
  const auto delay = m_services.workerDelay;
  m_worker = std::thread([this, op, path, uploadPath, delay] {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    RunOperation(op, path, uploadPath);
    // Posted last, and the queue keeps its order, so the status and progress reports of the
    // operation are shown before the window is released.
    Post([this, op] { FinishOperation(op); });
  });
}

// Hands a function to the window's thread and returns without waiting for it. Functions run in the
// order in which they were posted. What they capture has to stay valid until then, so capture by
// value.
void CQorFlasherDlg::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(m_postedLock);
    m_posted.push_back(std::move(fn));
  }
  // Qt's event only wakes the window's thread; the work itself crosses under
  // our own lock, so its hand-over is ordered where a race checker can see it.
  QMetaObject::invokeMethod(this, "RunPosted", Qt::QueuedConnection);
}

void CQorFlasherDlg::RunPosted() {
  // One at a time: a box opened by one of them runs the events of the next.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(m_postedLock);
      // One wake-up is queued per function, but a single run may take several. The later wake-ups
      // then find the queue empty and end here.
      if (m_posted.empty()) return;
      fn = std::move(m_posted.front());
      m_posted.pop_front();
    }
    // Runs outside the lock, because fn may post again or open a box, and the mutex is not
    // recursive. It has already left the queue, so a nested run takes the next function and not
    // this one again.
    fn();
  }
}

void CQorFlasherDlg::PostProgress(uint32_t uiDone, uint32_t uiTotal, bool bAbsolute) {
  Post([this, uiDone, uiTotal, bAbsolute] { UpdateProgress(uiDone, uiTotal, bAbsolute); });
}

// Keeps the pointer, not the text: pass just strings that live as long as the program, such as the
// kStatus constants.
void CQorFlasherDlg::PostStatus(const char* pText) {
  Post([this, pText] { SetStatus(QString::fromUtf8(pText)); });
}

// The worker's body: one case per operation, with the FPGA ones handled by RunFpgaOperation.
// Results are reported by boxes, so nothing is returned and FinishOperation runs the same way
// after success and failure.
void CQorFlasherDlg::RunOperation(qor::Operation op, const std::wstring& pathIn, const std::wstring& uploadPathIn) {
  Post([this] { UpdateControls(false, false); });
  g_pProgressDialog.store(this);
  // The library takes writable pointers, so the paths are copied into strings of this call.
  std::wstring path = pathIn;
  std::wstring uploadPath = uploadPathIn;
  const QByteArray p = U8(QString::fromStdWString(path));
  // The handle cannot change under the worker: Connect, the refresh and the removal check all hold
  // back while m_bBusy is set.
  const int h = m_hCamera;
  const auto verifyFirmware = [&] {
    if (QELTCam_VerifyFW(h, path.data(), ProgressCallback) < 0)
      Box(QStringLiteral("Verification Failed"),
          QStringLiteral("File contents does not match\nVerification Failed!\n"));
    else
      Box(QStringLiteral("Verification Success"), QStringLiteral("Program FW successfully verified!\n"));
  };
  const auto finishConfig = [&](int iResult, const char* pSuccess) {
    if (iResult < 0) {
      Box(QStringLiteral("Progamming Error"), QStringLiteral("Error programming configuration data.\n"));
    } else {
      // LoadAndCommitConfiguration passes no progress callback to the library, so the bar is set
      // to full here.
      Post([this] { UpdateProgress(100, 100, true); });
      Box(QStringLiteral("Progamming Success"), QString::fromUtf8(pSuccess));
    }
  };
  const auto vqVerify = [&] {
    const int iVerified = QELTVQKelp_VerifyFile(h, path.data());
    // Tested before the general failure because it needs its own message: there is no mismatch
    // whose bytes could be shown.
    if (iVerified == QELT_VQKELP_NOTHING_IN_FLASH) {
      Box(QStringLiteral("Verification Failure"), NothingInFlash(p.constData(), "verified"));
    } else if (iVerified < 0) {
      uint8_t uiFile = 0, uiDevice = 0;
      uint32_t uiAddress = 0;
      // Fetches the two differing bytes and their address, which the verify call's result does not
      // carry.
      QELTVQKelp_GetErrorInfo(0, &uiFile, &uiDevice, &uiAddress);
      Box(QStringLiteral("Verification Failure"),
          QString::asprintf("Verification error:\n  Expected 0x%02x\n  Actual: 0x%02x\n  Offset 0x%08x\n",
                            static_cast<unsigned>(uiFile), static_cast<unsigned>(uiDevice),
                            static_cast<unsigned>(uiAddress)));
    } else {
      Box(QStringLiteral("Verification Success"), QStringLiteral("Program FW successfully verified!\n"));
    }
  };

  using Op = qor::Operation;
  switch (op) {
    case Op::ProgramUsbFirmware:
      PostStatus(kStatusProgramCode);
      if (QELTCam_ProgramFW(h, path.data(), ProgressCallback) < 0) {
        Box(QStringLiteral("Progamming Error"),
            QString::asprintf("ERROR: Failed to complete programming from file: %s\n", p.constData()));
        // Leaves the case without verifying, since the device holds no complete image to compare.
        break;
      }
      Box(QStringLiteral("Progamming Success"),
          QString::asprintf("Successfully programmed from file: %s\n\nVerification will Proceed.", p.constData()));
      PostStatus(kStatusVerifying);
      verifyFirmware();
      break;
    case Op::VerifyUsbFirmware:
      PostStatus(kStatusVerifying);
      verifyFirmware();
      break;
    case Op::UploadUsbFirmware: {
      PostStatus(kStatusUploadFirmware);
      const QByteArray u = U8(QString::fromStdWString(uploadPath));
      if (QELTCam_UploadFW(h, uploadPath.data(), ProgressCallback) < 0)
        Box(QStringLiteral("File Error"),
            QString::asprintf("Error Uploading device firmware to file: %s\n", u.constData()));
      else
        Box(QStringLiteral("Device Firmware"),
            QString::asprintf("Successfully completed upload of Device Firmware to file:\n\n%s\n", u.constData()));
      break;
    }
    case Op::ProgramConfiguration:
      PostStatus(kStatusProgramConfig);
      finishConfig(LoadAndCommitConfiguration(path),
                   "Successfully programmed configuration data.\n\nThe Camera should have rebooted.\n");
      break;
    case Op::VerifyConfiguration:
      PostStatus(kStatusVerifying);
      if (QELTCam_VerifyConfigFromFile(h, m_uiDeviceType, path.data(), ProgressCallback) < 0)
        Box(QStringLiteral("Verification Failure"),
            QStringLiteral("An error occured during Configuration Verification!\n"));
      else
        Box(QStringLiteral("Verification Success"), QStringLiteral("Configuration data successfully verified!\n"));
      break;
    case Op::UploadConfiguration: {
      PostStatus(kStatusUploadConfig);
      // A path shorter than four characters is compared whole. "cfg.BIN" stays as it is, "cfg"
      // becomes "cfg.bin" and "cfg.csv" becomes "cfg.csv.bin".
      const std::wstring tail = uploadPath.size() >= 4 ? uploadPath.substr(uploadPath.size() - 4) : uploadPath;
      if (QString::fromStdWString(tail).toLower() != QStringLiteral(".bin")) uploadPath += L".bin";
      // Made after the suffix is added, so that the messages name the file really written.
      const QByteArray u = U8(QString::fromStdWString(uploadPath));
      // m_config is shared with LoadAndCommitConfiguration and keeps its last contents after an
      // operation. It is freed before it is filled again, and finally in the destructor.
      QELTCam_FreeConfigSimple(&m_config);
      if (QELTCam_GetConfigSimple(h, &m_config, nullptr) < 0) {
        // Nothing was read: saving now would write an empty file and report success.
        Box(QStringLiteral("File Error"),
            QString::asprintf("Error Uploading Configuration Data to file: %s\n", u.constData()));
        break;
      }
      if (QELTCam_SaveSimpleConfigToBin(uploadPath.data(), &m_config) < 0)
        Box(QStringLiteral("Configuration File Error"),
            QString::asprintf("Error writing Configuration Data to file: \n\n%s\n", u.constData()));
      else
        Box(QStringLiteral("Configuration Data"),
            QString::asprintf("Successfully completed upload of Configuration Data to file: \n\n%s\n", u.constData()));
      break;
    }
    case Op::ProgramController:
      // The calls for this controller take no callback themselves, so progress is registered here
      // before they run.
      QELTVQKelp_Initialize(ProgressCallback);
      PostStatus(kStatusProgramCode);
      if (const int iProgrammed = QELTVQKelp_ProgramFile(h, path.data()); iProgrammed == QELT_VQKELP_NOTHING_IN_FLASH) {
        Box(QStringLiteral("Progamming Error"), NothingInFlash(p.constData(), "programmed"));
        break;
      } else if (iProgrammed < 0) {
        Box(QStringLiteral("Progamming Error"),
            QString::asprintf("ERROR: Failed to complete programming from file: %s\n", p.constData()));
        break;
      }
      Box(QStringLiteral("Progamming Success"),
          QString::asprintf("Successfully programmed from file: %s\n\nVerification will Proceed.", p.constData()));
      PostStatus(kStatusVerifying);
      vqVerify();
      break;
    case Op::VerifyController:
      QELTVQKelp_Initialize(ProgressCallback);
      PostStatus(kStatusVerifying);
      vqVerify();
      break;
    case Op::ProgramVqConfiguration:
      QELTVQKelp_Initialize(ProgressCallback);
      PostStatus(kStatusProgramConfig);
      // Same load and commit as for ProgramConfiguration. The closing text differs: here the user
      // has to cut the power, where the other camera is expected to have rebooted.
      finishConfig(LoadAndCommitConfiguration(path),
                   "Successfully programmed configuration data.\n\nDisconnect power and USB, then reconnect to reboot "
                   "the camera.\n");
      break;
    default:
      // An operation that is not an FPGA one either does nothing.
      if (const std::optional<qor::FpgaTarget> fpga = qor::FpgaTargetOf(op))
        RunFpgaOperation(fpga->iIndex, fpga->bProgram, path);
      break;
  }
}

// Reads the file into m_config, compares its device type with the camera's, and writes it to the
// camera. A negative result means that it was not written or that writing failed.
int CQorFlasherDlg::LoadAndCommitConfiguration(const std::wstring& pathIn) {
  std::wstring path = pathIn;
  QELTCam_FreeConfigSimple(&m_config);
  if (QELTCam_GetConfigFromFileSimple(m_uiDeviceType, path.data(), &m_config) < 0) {
    wchar_t error[kConfigErrorChars + 1] = {};
    // The library's own message is shown if it has one; an empty text gives the general message.
    QELTCam_GetConfigError(error, kConfigErrorChars);
    const QString text = Wide(error);
    if (!text.isEmpty())
      Box(QStringLiteral("Parsing Error"), text);
    else
      Box(QStringLiteral("Load Failure"),
          QStringLiteral("An Unknown Error occured loading the file.\n\nIs it open in another program like xcel?\n\nIt "
                         "may be an incorrect format or corrupted.\nDid you choose the right file?\n"));
    return -1;
  }
  uint32_t uiActual = 0;
  bool bMatch = false;
  if (QELTCam_VerifyConfigDeviceType(m_hCamera, &m_config, &uiActual, &bMatch) < 0) {
    Box(QStringLiteral("Load Failure"),
        QStringLiteral("An Unknown Error occured verifying the Camera Device Type (model).\n\nIs the Camera "
                       "connected?\n"));
    return -1;
  }
  // With equal types there is nothing to ask. The third argument tells whether the camera takes
  // over the file's device type: 0 here and for No, 1 for Yes.
  if (bMatch) return QELTCam_SetConfigSimple(m_hCamera, &m_config, 0, nullptr);
  const auto longName = [](uint32_t uiType) {
    if (qor::IsKnownDeviceType(uiType)) return QString::fromUtf8(qor::LongDeviceTypeName(uiType));
    // A type without a name gets the name of type 0 followed by its number, such as (0x1f), so the
    // user can still tell two unknown types apart.
    return QString::asprintf("%s    (0x%x)", qor::LongDeviceTypeName(0), static_cast<unsigned>(uiType));
  };
  const QString text = QString::asprintf(
      "The Device Type in the configuration file does not match the actual device type of the camera.\n\nDo you want "
      "to change the device type of the camera to the type specified in the configuration file?\n\nYour Configured "
      "Type: %s\nCurrent Actual Type:  %s\n\nPress Yes to change, press No to keep the device type of the camera, or "
      "press Cancel to abort\n",
      U8(longName(m_config.deviceInfo.uiDeviceType)).constData(), U8(longName(uiActual)).constData());
  switch (
      Box(QStringLiteral("Confirm Commit"), text, kvrx::PromptButtons::YesNoCancel, kvrx::PromptIcon::Information)) {
    case kvrx::PromptAnswer::Yes:
      return QELTCam_SetConfigSimple(m_hCamera, &m_config, 1, nullptr);
    case kvrx::PromptAnswer::No:
      return QELTCam_SetConfigSimple(m_hCamera, &m_config, 0, nullptr);
    // Cancel, or another answer than Yes and No, leaves the camera as it is.
    default:
      return -1;
  }
}

void CQorFlasherDlg::RunFpgaOperation(int iIndex, bool bProgram, const std::wstring& pathIn) {
  std::wstring path = pathIn;
  // Indexes 0 and 1 are flashes of the host card, the higher ones belong to the camera.
  const int h = iIndex <= 1 ? m_hHost : m_hCamera;
  if (h < 0) {
    Box(QStringLiteral("Device Error"), QStringLiteral("No Device Selected"));
    return;
  }
  Post([this] { UpdateControls(false, false); });
  const QByteArray name(qor::GetFpgaName(iIndex));
  const QByteArray p = U8(QString::fromStdWString(path));
  // The host card's flashes do not depend on the camera: a camera type with its
  // top bit set would only make the library refuse them.
  const int iType = iIndex <= 1 ? 0 : static_cast<int>(m_uiDeviceType);
  // Stays true for a plain verification, which skips the block below, and is cleared when
  // programming fails.
  bool bVerify = true;
  if (bProgram) {
    PostStatus(kStatusProgramCode);
    QELTFPGA_Initialize(ProgressCallback);
    bool bOk = true;
    // Selects the flash that the next calls work on. If that fails, programming has to be skipped,
    // or it would go to whichever flash was selected before.
    if (QELTFPGA_SetDeviceType(h, iType, static_cast<uint32_t>(iIndex)) < 0) {
      Box(QStringLiteral("Device Program"),
          QStringLiteral("Error setting programming device type!\nProgramming Failed."));
      bOk = false;
    }
    if (bOk && QELTFPGA_ProgramFile(h, path.data()) < 0) bOk = false;
    if (!bOk) {
      Box(QStringLiteral("Progamming Error"),
          QString::asprintf("%s: ERROR: Failed to complete programming from file: %s\n", name.constData(),
                            p.constData()));
      bVerify = false;
    } else {
      Box(QStringLiteral("Progamming Success"),
          QString::asprintf("%s: Successfully programmed from file: %s\n\nVerification will Proceed.", name.constData(),
                            p.constData()));
      // This changes the library's selection, so the verification below has to select its flash
      // anew and cannot rely on the one made for programming.
      QELTFPGA_SetDeviceType(h, static_cast<int>(qor::kDeviceTypeXtb), 2);
    }
  }
  if (bVerify) {
    QELTFPGA_Initialize(ProgressCallback);
    if (QELTFPGA_SetDeviceType(h, iType, static_cast<uint32_t>(iIndex)) < 0) {
      // Verifying another flash than the one asked for would report a false mismatch.
      Box(QStringLiteral("Device Program"),
          QStringLiteral("Error setting programming device type!\nProgramming Failed."));
    } else {
      PostStatus(kStatusVerifying);
      if (QELTFPGA_VerifyFile(h, path.data()) < 0) {
        uint32_t uiOffset = 0;
        uint8_t uiExpected = 0, uiActual = 0;
        // Has to be asked before the selection is changed again at the end of this method.
        QELTFPGA_VerifyGetErrorInfo(&uiOffset, &uiExpected, &uiActual);
        Box(QStringLiteral("Verification Failure"),
            QString::asprintf("%s: FW verification FAILED!\n\nDetails:\n    Offset: %d\n    Expected: 0x%02x\n    "
                              "Actual: 0x%02x\n",
                              name.constData(), static_cast<int>(uiOffset), static_cast<unsigned>(uiExpected),
                              static_cast<unsigned>(uiActual)));
      } else {
        Box(QStringLiteral("Verification Success"),
            QString::asprintf("%s: FW successfully verified!\n", name.constData()));
      }
    }
  }
  // Reached after success and failure alike, so an operation that found a handle leaves the
  // library with this same selection.
  QELTFPGA_SetDeviceType(h, static_cast<int>(qor::kDeviceTypeXtb), 2);
}
