// SCardReconnect over the q30u driver: the card left as it is, warm-reset or powered down and up
// again, a new preferred protocol, what the other connections to the card hear, and the refusals.
#include "handle_refusals.h"

namespace {

// Each test plugs in a simulated card, opens connections through the fixture and judges
// SCardReconnect by its return code and, where it succeeds, mostly by the protocol it writes back.
// The disposition test also reads the card's own line record and sends an echo on both handles, so
// a reset is checked at the contacts and at the API. The disposition and refusal tests keep a
// second connection open, because reset notices and sharing rules only show with a rival. Steps
// build on live state, so their order matters.
class Reconnect : public HandleRefusalTest {};

// The resets and power-downs on the card's contacts, in order.
std::vector<SimLineEvent> PowerEvents(const SimIsoCard& card) {
    std::vector<SimLineEvent> events;
    for (const SimLineRecord& record : card.Line()) {
        // Other line events are dropped and the order is kept, so an unpower must read
        // deactivation, then coldReset; the reverse would fail the comparison.
        if (record.event == SimLineEvent::coldReset || record.event == SimLineEvent::warmReset ||
            record.event == SimLineEvent::deactivation) {
            events.push_back(record.event);
        }
    }
    return events;
}

TEST_F(Reconnect, DispositionsReachTheCardAndTheOtherConnections) {
    struct Case {
        const char* what;
        PCSC_DWORD initialization;
        std::vector<SimLineEvent> power;  // what reached the card's contacts
        // Taken from the first transmit on the second handle: a warning in the rows whose power
        // list is not empty, success in the rows where the card was left.
        PCSC_LONG otherHandle;            // what another connection to the card hears next
    };
    const Case cases[] = {
        {"leave", SCARD_LEAVE_CARD, {}, SCARD_S_SUCCESS},
        {"reset", SCARD_RESET_CARD, {SimLineEvent::warmReset}, SCARD_W_RESET_CARD},
        {"unpower", SCARD_UNPOWER_CARD, {SimLineEvent::deactivation, SimLineEvent::coldReset}, SCARD_W_RESET_CARD},
        {"eject (no mechanism: left)", SCARD_EJECT_CARD, {}, SCARD_S_SUCCESS},
    };
    // Every row gets its own card, reader and context and gives them back at the end, so a reset
    // in one row cannot be heard in the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto card = std::make_shared<SimIsoCard>();
        SimCcidReader& reader = PlugReader(card);
        const SCARDCONTEXT context = Establish();
        const SCARDHANDLE handle = Connect(context);
        const SCARDHANDLE other = Connect(context);
        // The card was already powered up for the two connections. Clearing its record here leaves
        // only what the reconnect causes; otherwise the rows expecting an empty list would see
        // that earlier cold reset.
        card->ClearLine();
        PCSC_DWORD protocol = 0;
        ASSERT_EQ(SCardReconnect(handle, SCARD_SHARE_SHARED, kPcscProtocolsCarried, c.initialization, &protocol),
                  SCARD_S_SUCCESS);
        EXPECT_EQ(protocol, kPcscProtocolT1);
        EXPECT_EQ(PowerEvents(*card), c.power);
        // This holds after the unpower row too: that disposition ends with the card powered again,
        // not switched off.
        EXPECT_TRUE(reader.CardPowered(0));
        EXPECT_EQ(TransmitApdu(handle, protocol, EchoCommand({0x42})).response, WithStatus({0x42}, 0x90, 0x00))
            << "the reconnected handle goes on at once";
        EXPECT_EQ(TransmitApdu(other, kPcscProtocolT1, EchoCommand({0x43})).result, c.otherHandle);
        // The other connection acknowledges the reset by reconnecting without touching the card.
        ASSERT_EQ(SCardReconnect(other, SCARD_SHARE_SHARED, kPcscProtocolsCarried, SCARD_LEAVE_CARD, &protocol),
                  SCARD_S_SUCCESS);
        EXPECT_EQ(TransmitApdu(other, protocol, EchoCommand({0x44})).response, WithStatus({0x44}, 0x90, 0x00));
        Release(context);
        Unplug(reader);
    }
}

TEST_F(Reconnect, ANewPreferredProtocolIsNegotiatedAfterTheReset) {
    // A card offering T=0 and T=1 (TD1 names T=0, TD2 T=1): negotiable, so every reset lets the
    // connection choose again.
    SimIsoCardConfig dual;
    // The last byte is the check byte, the XOR of those after the first: 0x80 ^ 0x80 ^ 0x01 =
    // 0x01. It has to be worked out again if another byte changes.
    dual.atr = {0x3B, 0x80, 0x80, 0x01, 0x01};
    auto card = std::make_shared<SimIsoCard>(dual);
    PlugReader(card);
    const SCARDCONTEXT context = Establish();
    SCARDHANDLE handle = 0;
    PCSC_DWORD protocol = 0;
    ASSERT_EQ(SCardConnect(context, kQ30uName, SCARD_SHARE_SHARED, kPcscProtocolT0, &handle, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(protocol, kPcscProtocolT0);
    struct Case {
        const char* what;
        PCSC_DWORD initialization;
        PCSC_DWORD preferred;
        PCSC_LONG result;
        PCSC_DWORD protocol;
    };
    // The rows share one handle and must stay in this order. The connection starts in T=0, the
    // reset moves it to T=1, the second row is refused because T=1 is still in force, and the
    // power cycle lets it return to T=0. The third row also shows that a refused reconnect leaves
    // the handle usable.
    const Case cases[] = {
        {"reset, then T=1", SCARD_RESET_CARD, kPcscProtocolT1, SCARD_S_SUCCESS, kPcscProtocolT1},
        {"left in T=1, T=0 asked", SCARD_LEAVE_CARD, kPcscProtocolT0, SCARD_E_PROTO_MISMATCH, 0},
        {"powered down and up, then T=0", SCARD_UNPOWER_CARD, kPcscProtocolT0, SCARD_S_SUCCESS, kPcscProtocolT0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set to 0 for each row, so the refused one cannot show the protocol of the row before.
        PCSC_DWORD active = 0;
        EXPECT_EQ(SCardReconnect(handle, SCARD_SHARE_SHARED, c.preferred, c.initialization, &active), c.result);
        EXPECT_EQ(active, c.protocol);
    }
}

TEST_F(Reconnect, RefusesWhatItCannotDo) {
    PlugReader(std::make_shared<SimIsoCard>());
    const SCARDCONTEXT context = Establish();
    const SCARDHANDLE handle = Connect(context);
    const SCARDHANDLE other = Connect(context);
    PCSC_DWORD protocol = 0;
    struct Case {
        const char* what;
        PCSC_DWORD share, preferred, initialization;
        PCSC_DWORD* active;
        PCSC_LONG result;
    };
    // Each row departs from an acceptable call in one argument, so the result can be put down to
    // that argument. The 3 is T=0 and T=1 together (1 | 2), and 4 is the first value past the
    // dispositions 0 to 3.
    const Case cases[] = {
        {"no protocol place", SCARD_SHARE_SHARED, 3, SCARD_LEAVE_CARD, nullptr, SCARD_E_INVALID_PARAMETER},
        {"direct share", SCARD_SHARE_DIRECT, 3, SCARD_LEAVE_CARD, &protocol, SCARD_E_INVALID_VALUE},
        {"no protocol the reader carries", SCARD_SHARE_SHARED, SCARD_PROTOCOL_RAW, SCARD_LEAVE_CARD, &protocol,
         SCARD_E_INVALID_VALUE},
        {"unknown initialization", SCARD_SHARE_SHARED, 3, 4, &protocol, SCARD_E_INVALID_VALUE},
        {"exclusive beside another connection", SCARD_SHARE_EXCLUSIVE, 3, SCARD_LEAVE_CARD, &protocol,
         SCARD_E_SHARING_VIOLATION},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SCardReconnect(handle, c.share, c.preferred, c.initialization, c.active), c.result) << c.what;
    }
    ASSERT_EQ(SCardBeginTransaction(other), SCARD_S_SUCCESS);
    // The refusal has to come at once: this same thread ends the other transaction below, so a
    // call that waited for it would never return.
    EXPECT_EQ(SCardReconnect(handle, SCARD_SHARE_SHARED, 3, SCARD_RESET_CARD, &protocol), SCARD_E_SHARING_VIOLATION)
        << "another connection's transaction";
    EXPECT_EQ(SCardEndTransaction(other, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardDisconnect(other, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    // The same call as the last row of the table; only the other connection's disconnect turns the
    // refusal into success.
    EXPECT_EQ(SCardReconnect(handle, SCARD_SHARE_EXCLUSIVE, 3, SCARD_LEAVE_CARD, &protocol), SCARD_S_SUCCESS)
        << "alone now";
    EXPECT_EQ(WaitForReader(context, kQ30uName, SCARD_STATE_UNAWARE, 0).eventState & SCARD_STATE_EXCLUSIVE,
              static_cast<PCSC_DWORD>(SCARD_STATE_EXCLUSIVE));
}

TEST_F(Reconnect, RefusalsOfAHandle) {
    // All other arguments are valid, so a refusal can only come from the state of the handle
    // passed in.
    ExpectRefusals("SCardReconnect", [](SCARDHANDLE card) {
        PCSC_DWORD active = 0;
        return SCardReconnect(card, SCARD_SHARE_SHARED, kPcscProtocolsCarried, SCARD_RESET_CARD, &active);
    }, {SCARD_E_INVALID_HANDLE, SCARD_E_INVALID_HANDLE, SCARD_E_NO_SMARTCARD, SCARD_E_READER_UNAVAILABLE});
}

}  // namespace
