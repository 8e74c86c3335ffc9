/*
 * Hands out integers, low byte first, and byte runs from one advancing offset that never passes
 * the end.
 */
#include "fuzz_input.h"

uint8_t FuzzInput::Byte() {
    return Empty() ? 0 : data_[offset_++];
}

uint16_t FuzzInput::Word() {
    uint16_t low = Byte();
    return static_cast<uint16_t>(low | Byte() << 8);
}

uint32_t FuzzInput::Dword() {
    uint32_t low = Word();
    return low | static_cast<uint32_t>(Word()) << 16;
}

// Draws a single byte, so results stay below 256 whatever the count; a count of 0 consumes
// nothing.
uint32_t FuzzInput::Below(uint32_t count) {
    return count == 0 ? 0 : Byte() % count;
}

std::vector<uint8_t> FuzzInput::Bytes(size_t count) {
    size_t taken = count < Left() ? count : Left();
    std::vector<uint8_t> bytes(data_ + offset_, data_ + offset_ + taken);
    offset_ += taken;
    return bytes;
}

std::vector<uint8_t> FuzzInput::SizedBytes(size_t limit) {
    size_t count = limit == 0 ? 0 : Byte() % limit;
    return Bytes(count);
}

std::vector<uint8_t> FuzzInput::Rest() {
    return Bytes(Left());
}
