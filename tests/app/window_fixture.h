// A window under test with its own settings file in a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/fMain.h"
#include "keyer/uCWKeying.h"
#include "platform/serial_port.h"
#include "tests/app/test_support.h"
#include "tools/winkeyer_sim/winkeyer_sim.h"

namespace tonebridge {

class WindowTest : public testing::Test {
 protected:
  // Builds the window; FormShow reads the settings when it is shown. Its keyer runs on real
  // time, except that after each of its pauses it waits for the simulator that a test named in
  // keyer_sim_ to have answered: a simulator thread starved on a busy machine must not fail an
  // open.
  TfrmMain& Make() {
    window_ = std::make_unique<TfrmMain>(
        [this] { return settings_; },
        [this] {
          TKeyerTime time = TKeyerTime::Real();
          time.Pause = [this](std::chrono::milliseconds pause) {
            std::this_thread::sleep_for(pause);
            if (keyer_sim_ != nullptr) {
              keyer_sim_->WaitUntilAnswered(std::chrono::seconds(5));
            }
          };
          return std::make_unique<TCWKeying>(std::make_unique<TSerialPort>(), std::move(time));
        });
    return *window_;
  }
  TfrmMain& Show() {
    Make().show();
    return *window_;
  }
  // The log's lines, those that wait to be shown included.
  std::vector<std::string> Log() const {
    window_->FlushLog();
    return Lines(window_->m->toPlainText());
  }

  TTempDir dir_;
  std::string settings_ = dir_.File("tonebridge.cfg");
  const WinKeyerSim* keyer_sim_ = nullptr;  // the simulator the window's keyer talks to
  std::unique_ptr<TfrmMain> window_;
};

}  // namespace tonebridge
