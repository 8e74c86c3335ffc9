/*
 * Joins byte vectors and turns the card's line record into pairs of bytes sent and bytes answered,
 * which tests can compare and print when an expectation fails.
 */
#include <cstdlib>
#include <iomanip>
#include <ostream>
#include <sstream>

#include "card_support.h"

// Takes the first vector by value, so the caller's own stays unchanged and calls can be nested.
std::vector<BYTE> Concat(std::vector<BYTE> first, const std::vector<BYTE>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// A toCard record followed by its fromCard record make one exchange; silence leaves fromCard empty.
std::vector<LineExchange> Exchanges(const SimIsoCard& card) {
    std::vector<LineExchange> exchanges;
    for (const SimLineRecord& record : card.Line()) {
        if (record.event == SimLineEvent::toCard) {
            exchanges.push_back({record.bytes, {}});
        } else if (record.event == SimLineEvent::fromCard && !exchanges.empty()) {
            // Bytes from the card before anything was sent to it, such as an ATR, have no exchange
            // to join and are skipped.
            exchanges.back().fromCard = record.bytes;
        }
    }
    return exchanges;
}

bool operator==(const LineExchange& a, const LineExchange& b) {
    return a.toCard == b.toCard && a.fromCard == b.fromCard;
}

std::ostream& operator<<(std::ostream& out, const LineExchange& exchange) {
    out << "{to card:";
    for (BYTE value : exchange.toCard) {
        // The width applies to one output only, so it is set again for each byte; int prints a
        // number instead of a character.
        out << ' ' << std::hex << std::setw(2) << std::setfill('0') << int(value);
    }
    out << " / from card:";
    for (BYTE value : exchange.fromCard) {
        out << ' ' << std::hex << std::setw(2) << std::setfill('0') << int(value);
    }
    return out << std::dec << '}';
}
