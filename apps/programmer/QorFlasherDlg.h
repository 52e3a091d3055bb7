// The programmer's main dialog: the device list, the connection, the versions
// and the programming, verification and upload of firmware and configuration.
#pragma once

#include <QDialog>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "KvrxPrompt.h"
#include "KvrxUsbNotify.h"
#include "QorFlasherTables.h"
#include "kavrixcore.h"
#include "qeltkit.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QGroupBox;
class QCloseEvent;
class QEvent;

// What the dialog asks of the desktop; tests replace it.
struct QorFlasherServices {
  // Returns the chosen file, or an empty text when none was chosen.
  std::function<QString(QWidget* parent, const QString& filter)> openFile;
  std::function<QString(QWidget* parent, const QString& defaultName, const QString& filter)> saveFile;
  std::chrono::milliseconds workerDelay{1000};
};

QorFlasherServices DefaultQorFlasherServices();
// A filter of the form "desc|pattern|...||" as Qt's file dialogs take it.
QString QtFileFilter(const char* pFilter);

class CQorFlasherDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CQorFlasherDlg(QorFlasherServices services = DefaultQorFlasherServices(), QWidget* parent = nullptr);
  ~CQorFlasherDlg() override;

  bool IsBusy() const { return m_bBusy.load(); }
  int CameraHandle() const { return m_hCamera; }
  uint32_t DeviceType() const { return m_uiDeviceType; }

  void UpdateControls(bool bEnable, bool bDevices);
  void UpdateProgress(uint32_t uiDone, uint32_t uiTotal, bool bAbsolute);
  // An arrival or removal on the USB bus (KVRXUSBEVENT), on the window's thread.
  void OnDeviceChange(int iEvent);
  // From the worker: the progress reaches the bar on the window's thread.
  void PostProgress(uint32_t uiDone, uint32_t uiTotal, bool bAbsolute);
  // Runs an operation of the table on the file of the path box, as a confirmed
  // request would: the way to codes that no list line offers (the
  // configuration of a VQ CMOS camera). False while another one runs.
  bool StartOperation(qor::Operation op);

 signals:
  void statusTextChanged(const QString& text);
  void operationFinished(int code);
  // After OnDeviceChange has handled (or, while busy, put off) an event.
  void deviceChanged(int iEvent);

 public slots:
  void reject() override;
  void done(int iResult) override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* pWatched, QEvent* pEvent) override;

 private slots:
  void RunPosted();

 private:
  void BuildControls();
  void OnInitDialog();
  void RefreshDeviceList();
  void CheckConnectionAfterRemoval();
  void DropConnection();
  void UnregisterDeviceNotification();
  static void DeviceNotification(KVRXUSBEVENT eEvent, void* pUser);
  void OnBnClickedRefresh();
  void OnBnClickedConnect();
  void OnBnClickedVersions();
  void OnBnClickedBrowse();
  void OnFilePathEntered();
  void ChooseFile(bool bTypeValid, const QString& chosen);
  void OnBnClickedProgram();
  void OnBnClickedVerify();
  void OnBnClickedUpload();
  void OnBnClickedProgramSn();
  void OnCbnSelchangeFirmwareType();
  void FillFirmwareTypeCombo();
  // Which device a file chosen for this type is for.
  QString FileOwner(int iType) const;
  void ClearProgress();
  bool ValidateFirmwareFile(int iType, const QString& path);
  bool ConfirmProgram(int iType);
  bool ConfirmVerify(int iType);
  void ResetStatus();
  void SetStatus(const QString& text);
  int SelectedFirmwareType() const;
  void StartWorker(qor::Operation op);
  void FinishOperation(std::optional<qor::Operation> op);
  bool ConnectedCameraAnswers();

  // Worker side: widgets are reached only through Post.
  void RunOperation(qor::Operation op, const std::wstring& path, const std::wstring& uploadPath);
  int LoadAndCommitConfiguration(const std::wstring& path);
  void RunFpgaOperation(int iIndex, bool bProgram, const std::wstring& path);
  void Post(std::function<void()> fn);
  void PostStatus(const char* pText);

  static kvrx::PromptAnswer Box(const QString& title, const QString& text,
                                kvrx::PromptButtons buttons = kvrx::PromptButtons::Ok,
                                kvrx::PromptIcon icon = kvrx::PromptIcon::None);

  QorFlasherServices m_services;
  int m_hCamera = -1;
  int m_hHost = -1;
  device_info_t m_devices[16];
  device_info_t m_connected;
  QString m_connectedText;
  // The device the selected firmware type (and its file) was chosen for.
  QString m_typeOwner;
  uint32_t m_uiDeviceType = 0;
  std::atomic<bool> m_bBusy{false};
  bool m_bRefreshPending = false;
  bool m_bRemovalCheckPending = false;
  int m_iDeviceNotification = -1;
  // Recursive: a box's own event loop may deliver the next device change.
  std::recursive_mutex m_DeviceChangeLock;
  int m_typeSlots[qor::kFirmwareTypeCount];
  QString m_uploadPath;
  config_simple_t m_config;
  int64_t m_iProgressPosition = 0;
  std::thread m_worker;
  // What the worker hands to the window's thread, in order.
  std::mutex m_postedLock;
  std::deque<std::function<void()>> m_posted;

  QPushButton* m_btnDone = nullptr;
  QGroupBox* m_grpStatus = nullptr;
  QLabel* m_lblDetected = nullptr;
  QComboBox* m_cmbDevices = nullptr;
  QPushButton* m_btnRefresh = nullptr;
  QPushButton* m_btnConnect = nullptr;
  QLabel* m_lblConnection = nullptr;
  QLineEdit* m_edtConnected = nullptr;
  QPushButton* m_btnVersions = nullptr;
  QLabel* m_lblApiCaption = nullptr;
  QLabel* m_lblApiVersion = nullptr;
  QGroupBox* m_grpProgram = nullptr;
  QLabel* m_lblFile = nullptr;
  QLineEdit* m_edtFilePath = nullptr;
  QPushButton* m_btnBrowse = nullptr;
  QPushButton* m_btnProgram = nullptr;
  QLabel* m_lblProgress = nullptr;
  QProgressBar* m_barProgress = nullptr;
  QLabel* m_lblStatus = nullptr;
  QLabel* m_lblFwType = nullptr;
  QComboBox* m_cmbFirmwareType = nullptr;
  QLabel* m_lblPercent = nullptr;
  QPushButton* m_btnVerify = nullptr;
  QPushButton* m_btnUpload = nullptr;
  QLabel* m_lblSerial = nullptr;
  QLineEdit* m_edtSerial = nullptr;
  QPushButton* m_btnProgramSn = nullptr;
};
