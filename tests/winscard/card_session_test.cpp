// Connections to a card over the q30u driver and a simulated reader: connect, status, transmit,
// disconnect, and what a card that is missing, mute or powered down gives.
#include "pcsc_fixture.h"

#include <cstring>
#include <string>

namespace {

class CardSession : public PcscTest {};

// Walks the whole recorded line and keeps the latest power event, skipping all other records. It
// starts from deactivation, so a card that was never reset reads the same as one that was powered
// down.
SimLineEvent LastReset(const SimIsoCard& card) {
    SimLineEvent last = SimLineEvent::deactivation;
    for (const SimLineRecord& record : card.Line()) {
        if (record.event == SimLineEvent::coldReset || record.event == SimLineEvent::warmReset ||
            record.event == SimLineEvent::deactivation) {
            last = record.event;
        }
    }
    return last;
}

TEST_F(CardSession, ConnectStatusAndTransmitGoThroughTheDriver) {
    auto card = std::make_shared<SimIsoCard>();
    PlugReader(card);
    const SCARDCONTEXT context = Establish();
    PCSC_DWORD protocol = 0;
    const SCARDHANDLE handle = Connect(context, &protocol);
    EXPECT_EQ(protocol, kPcscProtocolT1);

    PCSC_DWORD nameLength = 0;
    PCSC_DWORD atrLength = 0;
    // Null buffers turn the call into a size query. The name length counts the terminating null,
    // and both lengths size the buffers for the full call that follows.
    ASSERT_EQ(SCardStatus(handle, nullptr, &nameLength, nullptr, nullptr, nullptr, &atrLength), SCARD_S_SUCCESS);
    EXPECT_EQ(nameLength, std::strlen(kQ30uName) + 1);
    EXPECT_EQ(atrLength, SimT1CardAtr().size());
    std::vector<char> name(nameLength);
    Bytes atr(atrLength);
    PCSC_DWORD state = 0;
    PCSC_DWORD statusProtocol = 0;
    ASSERT_EQ(SCardStatus(handle, name.data(), &nameLength, &state, &statusProtocol, atr.data(), &atrLength),
              SCARD_S_SUCCESS);
    EXPECT_STREQ(name.data(), kQ30uName);
    // The state is a set of bits, so exact equality also shows that no further bit, such as one
    // for a protocol still to be negotiated, is set.
    EXPECT_EQ(state, kPcscCardPresent | kPcscCardPowered | kPcscCardSpecific);
    EXPECT_EQ(statusProtocol, kPcscProtocolT1);
    EXPECT_EQ(atr, SimT1CardAtr());
    // Claims room for 2 bytes although the vector is large enough, to draw the refusal; the call
    // then replaces the length with the size it needs.
    PCSC_DWORD shortAtr = 2;
    EXPECT_EQ(SCardStatus(handle, nullptr, nullptr, nullptr, nullptr, atr.data(), &shortAtr),
              SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(shortAtr, SimT1CardAtr().size());

    // The driver takes only a command behind an 8-byte header naming the active protocol.
    const Bytes data = {0x01, 0x02, 0x03};
    PCSC_IO_REQUEST received = {0, 0};
    BYTE response[16] = {};
    PCSC_DWORD responseLength = sizeof response;
    const Bytes echo = EchoCommand(data);
    ASSERT_EQ(SCardTransmit(handle, &g_rgSCardT1Pci, echo.data(), echo.size(), &received, response, &responseLength),
              SCARD_S_SUCCESS);
    EXPECT_EQ(Bytes(response, response + responseLength), WithStatus(data, 0x90, 0x00));
    EXPECT_EQ(received.dwProtocol, kPcscProtocolT1);
    // The connection runs T=1, so a header naming T=0 is refused.
    EXPECT_EQ(TransmitApdu(handle, kPcscProtocolT0, echo).result, SCARD_E_PROTO_MISMATCH);
    // The echo answers 3 data bytes and 2 status bytes, so 5 are needed and 2 are too few.
    PCSC_DWORD tooShort = 2;
    EXPECT_EQ(SCardTransmit(handle, &g_rgSCardT1Pci, echo.data(), echo.size(), nullptr, response, &tooShort),
              SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(tooShort, data.size() + 2) << "the length the response needs";
    EXPECT_EQ(TransmitApdu(handle, kPcscProtocolT1, echo).response, WithStatus(data, 0x90, 0x00))
        << "the refused response did not disturb the next exchange";

    EXPECT_EQ(SCardDisconnect(handle, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardDisconnect(handle, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
    // Leaving the card must add no deactivation or warm reset to the line, so the cold reset from
    // the connect is still the latest power event.
    EXPECT_EQ(LastReset(*card), SimLineEvent::coldReset) << "left powered";
}

// The W forms: the reader's name in 16-bit characters, lengths counted in them.
TEST_F(CardSession, WideFormsConnectAndReportTheCard) {
    PlugReader(std::make_shared<SimIsoCard>());
    const SCARDCONTEXT context = Establish();
    // Widens the name one char at a time, which is right as long as the name is plain ASCII.
    const std::u16string wideName(kQ30uName, kQ30uName + std::strlen(kQ30uName));
    SCARDHANDLE handle = 0;
    PCSC_DWORD protocol = 0;
    ASSERT_EQ(SCardConnectW(context, wideName.c_str(), SCARD_SHARE_SHARED, kPcscProtocolsCarried, &handle, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(protocol, kPcscProtocolT1);

    PCSC_DWORD nameLength = 0;
    PCSC_DWORD atrLength = 0;
    ASSERT_EQ(SCardStatusW(handle, nullptr, &nameLength, nullptr, nullptr, nullptr, &atrLength), SCARD_S_SUCCESS);
    EXPECT_EQ(nameLength, wideName.size() + 1);
    // The filler is not a null, so the comparison with wideName plus a null below fails if the
    // call does not write the terminator itself.
    std::u16string name(nameLength, u'x');
    Bytes atr(atrLength);
    // One character short leaves room for the name but not for its null. A separate variable is
    // used because the call may change it, and nameLength is needed intact for the next call.
    PCSC_DWORD shortName = nameLength - 1;
    EXPECT_EQ(SCardStatusW(handle, &name[0], &shortName, nullptr, nullptr, nullptr, nullptr),
              SCARD_E_INSUFFICIENT_BUFFER);
    ASSERT_EQ(SCardStatusW(handle, &name[0], &nameLength, nullptr, nullptr, atr.data(), &atrLength), SCARD_S_SUCCESS);
    EXPECT_EQ(name, wideName + u'\0');
    EXPECT_EQ(atr, SimT1CardAtr());

    SCARD_READERSTATEW state;
    // Zeroing leaves the known state at SCARD_STATE_UNAWARE, so the call reports the present state
    // at once, even with a timeout of 0, and marks it as changed.
    std::memset(&state, 0, sizeof state);
    state.szReader = wideName.c_str();
    ASSERT_EQ(SCardGetStatusChangeW(context, 0, &state, 1), SCARD_S_SUCCESS);
    EXPECT_EQ(state.dwEventState,
              static_cast<PCSC_DWORD>(SCARD_STATE_PRESENT | SCARD_STATE_INUSE | SCARD_STATE_CHANGED));
    EXPECT_EQ(Bytes(state.rgbAtr, state.rgbAtr + state.cbAtr), SimT1CardAtr());

    // Differs from the real name in letter case and in trailing spaces, so a comparison that
    // folded case and trimmed blanks would accept it.
    const std::u16string otherCase = u"vx30u smart card reader    ";
    SCARDHANDLE other = 0;
    EXPECT_EQ(SCardConnectW(context, otherCase.c_str(), SCARD_SHARE_SHARED, 3, &other, &protocol),
              SCARD_E_UNKNOWN_READER) << "names are matched exactly, as in the A forms";
    EXPECT_EQ(SCardDisconnect(handle, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

TEST_F(CardSession, AReaderWithoutACardOrWithAMuteOneRefusesTheConnection) {
    SimIsoCardConfig mute;
    mute.mute = true;
    struct Case {
        const char* what;
        std::shared_ptr<SimCard> card;
        PCSC_LONG connect;
        PCSC_DWORD state;
    };
    const Case cases[] = {
        {"no card", nullptr, SCARD_E_NO_SMARTCARD, SCARD_STATE_EMPTY},
        {"mute card", std::make_shared<SimIsoCard>(mute), SCARD_W_UNRESPONSIVE_CARD,
         SCARD_STATE_PRESENT | SCARD_STATE_MUTE},
    };
    // Each pass has a reader and context of its own. The reader is unplugged at the end, since a
    // second one of the same model present at the same time would be named with a unit number and
    // kQ30uName would not reach it.
    for (const Case& c : cases) {
        SimCcidReader& reader = PlugReader(c.card);
        const SCARDCONTEXT context = Establish();
        SCARDHANDLE handle = 0;
        PCSC_DWORD protocol = 0;
        // The mask 3 offers both T=0 and T=1, so the refusal cannot come from the choice of
        // protocol.
        EXPECT_EQ(SCardConnect(context, kQ30uName, SCARD_SHARE_SHARED, 3, &handle, &protocol), c.connect) << c.what;
        const ReaderReport report = WaitForReader(context, kQ30uName, SCARD_STATE_UNAWARE, 0);
        EXPECT_EQ(report.result, SCARD_S_SUCCESS) << c.what;
        EXPECT_EQ(report.eventState, c.state | SCARD_STATE_CHANGED) << c.what;
        // A mute card is reported as present, but it never answered its reset, so there is no ATR
        // to show for it either.
        EXPECT_TRUE(report.atr.empty()) << c.what;
        Release(context);
        Unplug(reader);
    }
}

TEST_F(CardSession, ACardPoweredDownIsPoweredAgainAtTheNextConnect) {
    auto card = std::make_shared<SimIsoCard>();
    SimCcidReader& reader = PlugReader(card);
    const SCARDCONTEXT context = Establish();
    const SCARDHANDLE first = Connect(context);
    const SCARDHANDLE second = Connect(context);
    EXPECT_EQ(WaitForReader(context, kQ30uName, SCARD_STATE_UNAWARE, 0).eventState,
              static_cast<PCSC_DWORD>(SCARD_STATE_PRESENT | SCARD_STATE_INUSE | SCARD_STATE_CHANGED));

    // Unpowering through one shared connection takes the power from the card for both of them. The
    // first handle is not closed by this; its next transmit is refused with the reset warning.
    EXPECT_EQ(SCardDisconnect(second, SCARD_UNPOWER_CARD), SCARD_S_SUCCESS);
    EXPECT_FALSE(reader.CardPowered(0));
    EXPECT_EQ(TransmitApdu(first, kPcscProtocolT1, EchoCommand({0x11})).result, SCARD_W_RESET_CARD)
        << "the other connection hears that its card session is over";

    PCSC_DWORD protocol = 0;
    const SCARDHANDLE third = Connect(context, &protocol);
    EXPECT_TRUE(reader.CardPowered(0));
    // The disconnect recorded the power going off, so a cold reset as the latest event means that
    // this connect started the card afresh. The new handle can transmit straight away, without the
    // warning the first one got.
    EXPECT_EQ(LastReset(*card), SimLineEvent::coldReset);
    EXPECT_EQ(TransmitApdu(third, protocol, EchoCommand({0x11})).response, WithStatus({0x11}, 0x90, 0x00));
}

TEST_F(CardSession, ExclusiveConnectionsShareWithNoOne) {
    PlugReader(std::make_shared<SimIsoCard>());
    const SCARDCONTEXT context = Establish();
    SCARDHANDLE exclusive = 0;
    SCARDHANDLE other = 0;
    PCSC_DWORD protocol = 0;
    ASSERT_EQ(SCardConnect(context, kQ30uName, SCARD_SHARE_EXCLUSIVE, 3, &exclusive, &protocol), SCARD_S_SUCCESS);
    // The refusal comes even though both requests are made from the same context: sharing is
    // judged per connection.
    EXPECT_EQ(SCardConnect(context, kQ30uName, SCARD_SHARE_SHARED, 3, &other, &protocol), SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(WaitForReader(context, kQ30uName, SCARD_STATE_UNAWARE, 0).eventState,
              static_cast<PCSC_DWORD>(SCARD_STATE_PRESENT | SCARD_STATE_INUSE | SCARD_STATE_EXCLUSIVE |
                                      SCARD_STATE_CHANGED));
    // The exclusive connection has to end before the shared one can be made. The rest checks the
    // opposite order, where a shared connection already held keeps an exclusive one out.
    EXPECT_EQ(SCardDisconnect(exclusive, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    const SCARDHANDLE shared = Connect(context);
    EXPECT_EQ(SCardConnect(context, kQ30uName, SCARD_SHARE_EXCLUSIVE, 3, &other, &protocol), SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(SCardDisconnect(shared, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

}  // namespace

namespace {

// Two readers of one model: the first keeps the model's name, the second is told apart by its
// unit number, which SCARD_ATTR_DEVICE_UNIT reports; each reaches its own card, and the first
// one's departure leaves the second one's name and card in reach.
TEST_F(CardSession, ASecondReaderOfAModelIsNamedByItsUnitAndReachesItsCard) {
    SimCcidReader& first = PlugReader(std::make_shared<SimIsoCard>());
    PlugReader(std::make_shared<SimIsoCard>());
    const std::string second = std::string(kQ30uName) + " 1";
    const SCARDCONTEXT context = Establish();
    char list[128] = {};
    PCSC_DWORD length = sizeof list;
    ASSERT_EQ(SCardListReadersA(context, nullptr, list, &length), SCARD_S_SUCCESS);
    // The list is a multi-string: each name ends in a null and one more null closes the list.
    // Building the string from the length keeps the embedded nulls, so the order, the separators
    // and the counted length are all compared at once.
    EXPECT_EQ(std::string(list, length), std::string(kQ30uName) + '\0' + second + '\0' + '\0');

    // The first reader leaves before the connect, so the second must keep its name and its unit
    // number 1 rather than move up to the free place.
    Unplug(first);

    SCARDHANDLE handle = 0;
    PCSC_DWORD protocol = 0;
    ASSERT_EQ(SCardConnectA(context, second.c_str(), SCARD_SHARE_SHARED, kPcscProtocolsCarried, &handle, &protocol),
              SCARD_S_SUCCESS);
    BYTE unit[4] = {};
    PCSC_DWORD unitLength = sizeof unit;
    ASSERT_EQ(SCardGetAttrib(handle, SCARD_ATTR_DEVICE_UNIT, unit, &unitLength), SCARD_S_SUCCESS);
    EXPECT_EQ(Bytes(unit, unit + unitLength), DwordBytes(1));
    // With the first reader gone, an answer can come only from the card in the second.
    EXPECT_EQ(TransmitApdu(handle, protocol, EchoCommand({0x07})).response, WithStatus({0x07}, 0x90, 0x00));
    EXPECT_EQ(SCardDisconnect(handle, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

}  // namespace
