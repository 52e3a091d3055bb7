// A stand-in fibre transport: its camera side is a simulated camera core that
// answers each command packet, its host card a stand-in whose version the
// suite gives. Suites add the host-card operations they look at.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <vector>

#include "Clock.h"
#include "Factories.h"
#include "InertCamDriver.h"
#include "kvrxsim/CameraCore.h"
#include "kvrxsim/Models.h"

class FibreCoreTransport : public InertCamDriver {
 public:
  FibreCoreTransport(kvrxsim::CameraCore& core, const uint32_t& uiHostVersion)
      : m_Core(core), m_uiHostVersion(uiHostVersion) {}

  int GetAvailableDeviceList(device_info_t*, uint32_t*) override { return 0; }
  int GetConnectionType() override { return KVRX_CONNECTION_FIBRE; }
  bool OpenNewDevice(device_info_t*) override { return true; }
  void CloseDevice() override {}
  int ResetImageDataPath() override { return 0; }
  void FlushResponseData() override { m_Replies.clear(); }
  int IsCommandDataAvailable(bool* pAvailable) override {
    *pAvailable = !m_Replies.empty();
    return 0;
  }
  int IsImageDataAvailable(bool* pAvailable) override {
    *pAvailable = false;
    return 0;
  }
  int RecvResponse(uint8_t* pBuffer, uint32_t* pLength) override {
    if (m_Replies.empty()) return -1;
    const std::vector<uint8_t> reply = std::move(m_Replies.front());
    m_Replies.pop_front();
    const uint32_t n = std::min<uint32_t>(*pLength, static_cast<uint32_t>(reply.size()));
    std::copy(reply.begin(), reply.begin() + n, pBuffer);
    *pLength = n;
    return 0;
  }
  int SendCommand(uint8_t* pData, uint32_t uiLength) override {
    auto reply = m_Core.ProcessPacket(pData, uiLength);
    if (!reply) return 0;
    Arrived(*reply);
    m_Replies.push_back(std::move(*reply));
    return 0;
  }
  int SendRecvCommand(uint8_t* pTx, uint32_t uiTxLength, uint8_t* pRx, uint32_t* pRxLength) override {
    const int iSent = SendCommand(pTx, uiTxLength);
    return iSent < 0 ? iSent : RecvResponse(pRx, pRxLength);
  }
  void SetImageReadGranularity(uint32_t) override {}
  void SetImagePipeTransferTimeout(uint32_t) override {}

  uint32_t GetHostHardwareVersion(wchar_t*, uint32_t) override { return m_uiHostVersion; }
  bool OpenHostInterface() override { return true; }

 protected:
  // A camera reply on its way to the host, for a suite that alters it.
  virtual void Arrived(std::vector<uint8_t>&) {}

 private:
  kvrxsim::CameraCore& m_Core;
  const uint32_t& m_uiHostVersion;
  std::deque<std::vector<uint8_t>> m_Replies;
};

// A camera object of the suite's class opened over its fibre stand-in, whose
// camera side is a simulated gsense4040 core, on the test clock.
template <class Camera, class Transport, class Card>
class FibreCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvrxsim::DeviceConfig config;
    config.kind = kvrxsim::DeviceKind::Fibre;
    config.model = "gsense4040";
    m_pCore = std::make_unique<kvrxsim::CameraCore>(config, *kvrxsim::FindModel("gsense4040"), std::filesystem::path());
    kvrx::SetCamDriverFactory([this](KVRXCONNECTION, ECONNECTION_SUBTYPE) -> ICamDriverInterface* {
      return new Transport(*m_pCore, m_Card);
    });
    m_pCamera = std::make_unique<Camera>();
    device_info_t info{};
    info.eConnType = KVRX_CONNECTION_FIBRE;
    ASSERT_TRUE(m_pCamera->OpenNewDevice(&info, 1));
  }
  void TearDown() override {
    m_pCamera.reset();
    kvrx::SetCamDriverFactory({});
  }

  kvrx::VirtualClock m_Clock;
  kvrx::ScopedClock m_ScopedClock{m_Clock};
  Card m_Card;
  std::unique_ptr<kvrxsim::CameraCore> m_pCore;
  std::unique_ptr<Camera> m_pCamera;
};
