// Helpers for the tests of the simulated ISO card: byte strings written as hex, T=1 frames, and
// what the card sent or received on its contacts.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "byte_strings.h"
#include "iso_card.h"
#include "t1_block.h"
#include "t1_frame.h"

std::vector<BYTE> Concat(std::vector<BYTE> first, const std::vector<BYTE>& second);

// One exchange of the card with the line as a reader sees it, in both directions.
struct LineExchange {
    std::vector<BYTE> toCard;
    std::vector<BYTE> fromCard;
};
// The card's record as exchanges (direct-convention bytes); resets and deactivations left out.
std::vector<LineExchange> Exchanges(const SimIsoCard& card);

bool operator==(const LineExchange& a, const LineExchange& b);
std::ostream& operator<<(std::ostream& out, const LineExchange& exchange);
