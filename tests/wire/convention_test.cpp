// Both card conventions with both protocols at every exchange level, through PC/SC: an
// inverse-convention card must answer exactly as a direct-convention one. At TPDU level the driver
// converts every character and the reader moves them as they are (the T=0 procedure bytes read in
// the card's convention); at the APDU levels the reader converts, told by SetParameters.
#include "wire_fixture.h"

namespace {

struct ConventionCase {
    const char* card;  // card options besides the convention
    PCSC_DWORD asked;  // protocols asked for in SCardConnect
    PCSC_DWORD active;
};

// Specific-mode cards (no PPS) and a negotiable card with each protocol (PPS and SetParameters).
const ConventionCase kCards[] = {
    {"protocols=t0", SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T0},
    {"protocols=t1", SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T1},
    {"protocols=t0,t1", SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T0},
    {"protocols=t0,t1", SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T1},
};
const char* const kLevels[] = {"tpdu", "short", "extended"};
const char* const kConventions[] = {"direct", "inverse"};

struct Exchange {
    const char* command;
    const char* answer;
    // ECHO without Le differs: T=1 has no data to send back, a T=0 card offers it with 61 02, and a
    // reader at an APDU level fetches it with GET RESPONSE.
    const char* t0TpduAnswer;
    const char* t0ApduAnswer;
};

const Exchange kExchanges[] = {
    {"00 A4 00 0C 02 01 01", "90 00", "90 00", "90 00"},                          // SELECT: data to the card
    {"00 B0 00 00 04", "00 01 02 03 90 00", "00 01 02 03 90 00", "00 01 02 03 90 00"},  // READ BINARY
    {"A0 A4 00 00", "6E 00", "6E 00", "6E 00"},                                   // unknown class
    {"80 EE 00 00 02 11 22", "90 00", "61 02", "11 22 90 00"},                    // ECHO without Le
};

TEST_F(WireTest, EveryConventionProtocolAndLevelAnswersAlike) {
    for (const char* convention : kConventions) {
        for (const char* level : kLevels) {
            for (const ConventionCase& card : kCards) {
                const std::string scenario = std::string("clock 50\ndriver q30u\nreader r1 q30u level=") + level +
                                             "\ncard c1 " + card.card + " convention=" + convention +
                                             "\ninsert c1 r1\nplug r1\n";
                SCOPED_TRACE(scenario + "asked protocols " + std::to_string(card.asked));
                ASSERT_TRUE(Boot(scenario));
                ASSERT_TRUE(Establish());
                PCSC_DWORD active = 0;
                PCSC_LONG result = 0;
                const SCARDHANDLE handle = Connect(card.asked, &active, &result);
                EXPECT_EQ(result, SCARD_S_SUCCESS);
                EXPECT_EQ(active, card.active);
                const bool tpdu = std::string(level) == "tpdu";
                for (const Exchange& exchange : kExchanges) {
                    if (handle == 0) {
                        break;
                    }
                    const Transmitted answer = Transmit(handle, active, HexBytes(exchange.command));
                    EXPECT_EQ(answer.result, SCARD_S_SUCCESS) << exchange.command;
                    const char* expected = card.active == SCARD_PROTOCOL_T1 ? exchange.answer
                                           : tpdu                             ? exchange.t0TpduAnswer
                                                                              : exchange.t0ApduAnswer;
                    EXPECT_EQ(HexText(answer.response), expected) << exchange.command;
                }
                if (handle != 0) {
                    SCardDisconnect(handle, SCARD_LEAVE_CARD);
                }
                EXPECT_TRUE(Messages().empty());
                StopRun();
            }
        }
    }
}

}  // namespace
