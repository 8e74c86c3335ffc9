// The IFD handler's entry points called as pcscd calls them, on the readers of
// handler-readers.txt: Lun 0x00000000 is "apdu" (T=1 card), 0x00010000 "tpdu" (T=0 card) and
// 0x00020000 / 0x00020001 the two empty slots of "dual".
#pragma once

extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}

#include <gtest/gtest.h>

#include <string>
#include <vector>

constexpr DWORD kApduLun = 0x00000000;
constexpr DWORD kTpduLun = 0x00010000;
constexpr DWORD kDualLun = 0x00020000;

inline std::string ReaderName(const char* reader) {
    return std::string("scenario:") + HANDLER_READERS + ":" + reader;
}

// Opens the three readers (both slots of "dual") and closes them again.
class HandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(IFDHCreateChannelByName(kApduLun, Name("apdu")), IFD_SUCCESS);
        ASSERT_EQ(IFDHCreateChannelByName(kTpduLun, Name("tpdu")), IFD_SUCCESS);
        ASSERT_EQ(IFDHCreateChannelByName(kDualLun, Name("dual")), IFD_SUCCESS);
        ASSERT_EQ(IFDHCreateChannelByName(kDualLun + 1, Name("dual")), IFD_SUCCESS);
    }
    void TearDown() override {
        for (DWORD lun : {kApduLun, kTpduLun, kDualLun, kDualLun + 1}) {
            EXPECT_EQ(IFDHCloseChannel(lun), IFD_SUCCESS);
        }
    }

    LPSTR Name(const char* reader) {
        names_.push_back(ReaderName(reader));
        return &names_.back()[0];
    }

    // Powers the card up and binds it to `protocol` (SCARD_PROTOCOL_T0 or _T1).
    std::vector<UCHAR> PowerUp(DWORD lun, DWORD protocol) {
        UCHAR atr[MAX_ATR_SIZE] = {};
        DWORD length = sizeof atr;
        EXPECT_EQ(IFDHPowerICC(lun, IFD_POWER_UP, atr, &length), IFD_SUCCESS);
        EXPECT_EQ(IFDHSetProtocolParameters(lun, protocol, 0, 0, 0, 0), IFD_SUCCESS);
        return std::vector<UCHAR>(atr, atr + length);
    }

    // pcscd's header carries the protocol's number: 0 for T=0, 1 for T=1.
    RESPONSECODE Transmit(DWORD lun, DWORD protocolNumber, std::vector<UCHAR> command, std::vector<UCHAR>* response,
                          DWORD room = 258) {
        SCARD_IO_HEADER header = {protocolNumber, sizeof(SCARD_IO_HEADER)};
        response->assign(room, 0);
        DWORD length = room;
        const RESPONSECODE rc =
            IFDHTransmitToICC(lun, header, command.data(), command.size(), response->data(), &length, nullptr);
        response->resize(rc == IFD_SUCCESS ? length : 0);
        return rc;
    }

    std::vector<std::string> names_;
};
