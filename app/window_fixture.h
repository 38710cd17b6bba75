// A window under test with its own settings file in a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <memory>
#include <string>
#include <vector>

#include "app/fMain.h"
#include "app/test_support.h"

namespace tonebridge {

class WindowTest : public testing::Test {
 protected:
  // Builds the window; FormShow reads the settings when it is shown.
  TfrmMain& Make() {
    window_ = std::make_unique<TfrmMain>([this] { return settings_; });
    return *window_;
  }
  TfrmMain& Show() {
    Make().show();
    return *window_;
  }
  std::vector<std::string> Log() const { return Lines(window_->m->toPlainText()); }

  TTempDir dir_;
  std::string settings_ = dir_.File("tonebridge.cfg");
  std::unique_ptr<TfrmMain> window_;
};

}  // namespace tonebridge
