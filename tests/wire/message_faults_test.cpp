// Faults placed on a chosen CCID message (`at message N`): they hit exactly the exchange they
// count to, the run names the strike in one line (reader, fault, message, bSeq), the capture shows
// the fault, and a count never reached is reported when the run ends.
#include "tshark_decode.h"
#include "wire_fixture.h"

namespace {

const char kScenario[] =
    "clock 50\n"
    "driver q30u\n"
    "reader r1 q30u level=tpdu\n"
    "card c1 protocols=t1\n"
    "insert c1 r1\n"
    "plug r1\n";
constexpr BYTE kXfrBlock = 0x6F;
const Bytes kEcho = {0x80, 0xEE, 0x00, 0x00, 0x02, 0xCA, 0xFE, 0x00};
const Bytes kEchoAnswer = {0xCA, 0xFE, 0x90, 0x00};
constexpr int kStatusCancelled = -2;  // ENOENT: the host gave up on the transfer
constexpr int kStatusStall = -32;     // EPIPE

struct MessageFault {
    const char* fault;          // after "fault r1"
    bool transmitSucceeds;      // the first command after the fault
    // What the capture shows of the fault, given the bSeq of the command it hit.
    bool (*shown)(const std::vector<DecodedEvent>& events, unsigned sequence);
};

bool AnswerWithSequence(const std::vector<DecodedEvent>& events, unsigned sequence, unsigned status) {
    for (const DecodedEvent& e : events) {
        if (e.urbType == 'C' && e.ccid && e.messageType == 0x80 && e.sequence == sequence &&
            std::strtoul(e.status8.c_str(), nullptr, 0) == status) {
            return true;
        }
    }
    return false;
}

bool BulkInEndedWith(const std::vector<DecodedEvent>& events, int status) {
    for (const DecodedEvent& e : events) {
        if (e.urbType == 'C' && e.transferType == 3 && (e.endpoint & 0x80) != 0 && e.status == status) {
            return true;
        }
    }
    return false;
}

const MessageFault kFaults[] = {
    // The T=1 engine sees no block, asks again with an R-block, and the card's answer comes back.
    {"answer drop", true, [](const std::vector<DecodedEvent>& e, unsigned) { return BulkInEndedWith(e, kStatusCancelled); }},
    // An answer with another bSeq is read past as a late one; the T=1 engine sees no block, asks
    // again and the card's answer comes back.
    {"answer wrong-sequence", true, [](const std::vector<DecodedEvent>& e, unsigned s) { return AnswerWithSequence(e, (s + 1) & 0xFF, 0); }},
    // The time extensions end the first read; the T=1 engine asks again and gets the answer.
    {"answer busy=2", true, [](const std::vector<DecodedEvent>& e, unsigned s) { return AnswerWithSequence(e, s, 0x80); }},
    {"bulk-in stall", false, [](const std::vector<DecodedEvent>& e, unsigned) { return BulkInEndedWith(e, kStatusStall); }},
};

class MessageFaultTest : public WireTest {
protected:
    // The result of SCardTransmit for the echo; a success must bring the echo back.
    PCSC_LONG ConnectAndEcho() {
        const Transmitted echoed = TransmitOverT1(kEcho);
        if (echoed.result == SCARD_S_SUCCESS) {
            EXPECT_EQ(echoed.response, kEchoAnswer);
        }
        return echoed.result;
    }
};

TEST_F(MessageFaultTest, AFaultHitsTheMessageItCountsTo) {
    // A run without faults tells which command carries the echo and its bSeq.
    ASSERT_TRUE(Boot(kScenario));
    EXPECT_EQ(ConnectAndEcho(), SCARD_S_SUCCESS);
    const std::vector<SimCcidMessage> recorded = run_->Reader("r1")->Messages();
    StopRun();
    uint64_t number = 0;
    uint64_t echoNumber = 0;
    unsigned sequence = 0;
    for (const SimCcidMessage& message : recorded) {
        if (message.pipe == SimPipe::bulkOut && ++number && message.bytes[0] == kXfrBlock) {
            echoNumber = number;  // the last XfrBlock: the echo's I-block
            sequence = message.bytes[6];
        }
    }
    ASSERT_NE(echoNumber, 0u);

    for (const MessageFault& fault : kFaults) {
        SCOPED_TRACE(fault.fault);
        TearDown();
        ClearMessages();
        const std::string path = TempPath("wire-fault.pcap");
        ASSERT_TRUE(Boot(std::string(kScenario) + "capture " + path + "\nat message " + std::to_string(echoNumber) +
                         " fault r1 " + fault.fault + "\n"));
        EXPECT_EQ(ConnectAndEcho() == SCARD_S_SUCCESS, fault.transmitSucceeds);
        StopRun();
        const std::string strike = std::string("w.txt:8: reader 'r1': fault '") + fault.fault + "' strikes at message " +
                                   std::to_string(echoNumber) + " (PC_to_RDR_XfrBlock, slot 0, bSeq " +
                                   std::to_string(sequence) + ")";
        EXPECT_EQ(Messages(), std::vector<std::string>{strike});
        std::string error;
        const std::vector<DecodedEvent> decoded = DecodeCapture(path, &error);
        ASSERT_TRUE(error.empty()) << error;
        EXPECT_TRUE(fault.shown(decoded, sequence)) << "the capture shows the fault";
    }
}

TEST_F(MessageFaultTest, CountsNeverReachedAreReportedAtTheEnd) {
    ASSERT_TRUE(Boot(std::string(kScenario) + "at message 100000 fault r1 answer drop\n"
                                              "at message 5 slot=0 fault r1 bulk-in stall\n"
                                              "at wait 40 remove r1\n"));
    const uint64_t received = run_->Reader("r1")->MessagesReceived();
    ASSERT_LT(received, 5u) << "the boot alone must not reach message 5";
    StopRun();
    EXPECT_EQ(Messages(), (std::vector<std::string>{
                              "w.txt:7: 'at message 100000' was never reached: reader 'r1' received " +
                                  std::to_string(received) + " CCID commands",
                              "w.txt:8: 'at message 5' was never reached: reader 'r1' received " +
                                  std::to_string(received) + " CCID commands for slot 0",
                              "w.txt:9: 'at wait 40' was never reached: the application made 0 status-change waits",
                          }));
}

}  // namespace
