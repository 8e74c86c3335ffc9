// The reader's side of the T=0 character protocol.
#include "t0_tpdu_protocol.h"

#include "kept_queue.h"

#include "line_convention.h"

namespace {

// Runs one T=0 command from the reader's end. The TPDU is handled in direct convention, while a
// small line object converts what it sends and queues what the card returns. After the header, the
// card's procedure bytes steer the loop until a status word ends it; silence or a protocol error
// gives no result, which the caller reports as a mute card.
constexpr size_t kHeaderSize = 5;
constexpr BYTE kNull = 0x60;
constexpr size_t kMaxFetch = 256;

bool IsStatusByte(BYTE value) {
    // Matches 61 to 6F and 90 to 9F. The loop tests this before the INS match, so an instruction
    // in those ranges could never be acknowledged.
    return ((value & 0xF0) == 0x60 && value != kNull) || (value & 0xF0) == 0x90;
}

// The I/O line seen from the reader: what it sends, and the card's bytes not yet read.
class Line {
public:
    Line(SimCard& card, bool inverse) : card_(card), inverse_(inverse) {}
    void Send(const std::vector<BYTE>& bytes) {
        const std::vector<BYTE> answer = SimLineBytes(card_.Exchange(SimLineBytes(bytes, inverse_)), inverse_);
        // Appended behind bytes still unread, since one exchange may return several procedure
        // bytes and data together.
        for (BYTE value : answer) {
            waiting_.push_back(value);
        }
    }
    // False when the card has nothing more to say before it gets more input.
    bool Read(BYTE* value) {
        if (waiting_.empty()) {
            return false;
        }
        *value = waiting_.front();
        waiting_.pop_front();
        return true;
    }

private:
    SimCard& card_;
    bool inverse_;
    SimKeptQueue<BYTE> waiting_;
};

}  // namespace

std::optional<std::vector<BYTE>> SimRunT0Tpdu(SimCard& card, const std::vector<BYTE>& tpdu, bool inverse) {
    // Either a bare header or a header with exactly P3 data bytes: P3 02 allows 5 or 7 bytes in
    // all.
    if (tpdu.size() < kHeaderSize || (tpdu.size() > kHeaderSize && tpdu.size() != kHeaderSize + tpdu[4])) {
        return std::nullopt;
    }
    const BYTE ins = tpdu[1];
    const std::vector<BYTE> data(tpdu.begin() + kHeaderSize, tpdu.end());
    // An upper bound, not a demand: a command without data also has P3 00, and the card simply
    // sends its status at once.
    const size_t toFetch = !data.empty() ? 0 : (tpdu[4] == 0 ? kMaxFetch : tpdu[4]);
    size_t sent = 0;
    std::vector<BYTE> received;
    Line line(card, inverse);
    line.Send(std::vector<BYTE>(tpdu.begin(), tpdu.begin() + kHeaderSize));
    for (BYTE procedure = 0; line.Read(&procedure);) {
        if (procedure == kNull) {
            continue;
        }
        // Status may come before all data has moved; what was received so far is returned in front
        // of it.
        if (IsStatusByte(procedure)) {
            BYTE sw2 = 0;
            if (!line.Read(&sw2)) {
                return std::nullopt;
            }
            received.push_back(procedure);
            received.push_back(sw2);
            return received;
        }
        // For INS B0 the card may send B0 for all the rest or 4F for a single byte.
        if (procedure != ins && procedure != static_cast<BYTE>(ins ^ 0xFF)) {
            return std::nullopt;
        }
        const bool oneByte = procedure != ins;
        if (!data.empty()) {
            const size_t count = oneByte ? 1 : data.size() - sent;
            // An acknowledgement after the last data byte has nothing to ask for and ends the
            // command.
            if (sent == data.size()) {
                return std::nullopt;
            }
            line.Send(std::vector<BYTE>(data.begin() + sent, data.begin() + sent + count));
            sent += count;
            continue;
        }
        const size_t count = oneByte ? 1 : toFetch - received.size();
        // Keeps single-byte acknowledgements from collecting more than P3 bytes.
        if (received.size() == toFetch) {
            return std::nullopt;
        }
        for (size_t i = 0; i < count; ++i) {
            BYTE value = 0;
            if (!line.Read(&value)) {
                return std::nullopt;
            }
            received.push_back(value);
        }
    }
    return std::nullopt;
}

SimXfrAnswer SimT0TpduTransmit(SimCard& card, const std::vector<BYTE>& command, bool inverse) {
    const std::vector<BYTE> tpdu = SimLineBytes(command, inverse);
    SimXfrAnswer answer;
    if (!tpdu.empty() && tpdu[0] == kSimPpss) {
        // The original command goes out, as it is already in line form; only the test needed the
        // decoded copy.
        answer.data = card.Exchange(command);
    } else if (std::optional<std::vector<BYTE>> reply = SimRunT0Tpdu(card, tpdu, inverse)) {
        answer.data = SimLineBytes(*reply, inverse);
    }
    // A completed TPDU holds at least SW1 and SW2, so empty data can only mean no usable answer.
    answer.mute = answer.data.empty();
    return answer;
}

void SimT0TpduProtocol::Transmit(SimCard& card, const std::vector<BYTE>& command, SimXfrAnswer& answer) {
    answer = SimT0TpduTransmit(card, command, Atr().inverse);
}
