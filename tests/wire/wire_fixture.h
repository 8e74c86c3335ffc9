// The fixture of the wire tests: a scenario booted in this process (its readers plugged into the
// platform's USB bus, the real driver attached) and a PC/SC context on the emulated device. The
// scenario's messages (fault strikes, capture trouble, unreached triggers) are collected; at the
// end the run is stopped and everything it plugged is gone again.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "byte_strings.h"
#include "scenario_run.h"
// The PC/SC application interface beside the platform's own types, as the resource manager has it.
#define WINSCARD_BESIDE_PLATFORM_TYPES
#include "windows.h"
#include "winsmcrd.h"
#include "winscard.h"

using Bytes = std::vector<BYTE>;

std::string HexText(const Bytes& bytes);

// A file name under the test's temporary folder.
std::string TempPath(const std::string& name);

struct Transmitted {
    PCSC_LONG result;
    Bytes response;  // empty unless result is SCARD_S_SUCCESS
};

class WireTest : public ::testing::Test {
protected:
    void TearDown() override;

    // Reads the scenario text (it must be good) and boots it.
    bool Boot(const std::string& text);
    // Establishes the PC/SC context (the resource manager then opens the readers' devices).
    bool Establish();
    // Connects to the one-slot q30u reader; 0 when that fails.
    SCARDHANDLE Connect(PCSC_DWORD protocols, PCSC_DWORD* active, PCSC_LONG* result = nullptr);
    Transmitted Transmit(SCARDHANDLE card, PCSC_DWORD protocol, const Bytes& command);
    // Establishes the context, connects with T=1, sends the command and disconnects.
    Transmitted TransmitOverT1(const Bytes& command);
    // Releases the context and stops the run, as the end of a process would.
    void StopRun();
    std::vector<std::string> Messages();
    void ClearMessages();

    std::unique_ptr<ScenarioRun> run_;
    SCARDCONTEXT context_ = 0;

private:
    std::mutex messageLock_;  // strikes and capture trouble are reported from bus threads
    std::vector<std::string> messages_;
};
