// The fixture of the tests that boot the emulated device from a scenario: the platform clock runs
// compressed, and at the end the run is stopped and nothing of it is left on the device.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform_records.h"
#include "platform_test.h"
#include "scenario_run.h"
#include "usb_bus.h"

constexpr DWORD kClockCompression = 50;

class ScenarioBoot : public ::testing::Test {
protected:
    void SetUp() override { platform_test::SetClockCompression(kClockCompression); }

    void TearDown() override {
        run_.reset();
        EXPECT_EQ(usb_bus::PluggedDeviceCount(), 0);
        EXPECT_TRUE(platform_test::ActiveDevices().empty());
        EXPECT_TRUE(IntroducedNames().empty());
        platform_test::SetClockCompression(1);
    }

    // Reads the text (it must be good) and boots it; the answer is Boot()'s.
    bool Boot(const std::string& text) {
        ScenarioParse parse = ParseScenario(text, "t.txt");
        EXPECT_TRUE(parse.ok) << parse.message;
        run_ = std::make_unique<ScenarioRun>(std::move(parse.scenario), "t.txt",
                                             [this](const std::string& message) { messages_.push_back(message); });
        return run_->Boot();
    }

    std::unique_ptr<ScenarioRun> run_;
    std::vector<std::string> messages_;
};
