// The fuzzer's bytes, taken from the front as the target needs them. Once they run out every read
// answers zero (or nothing), so any input, the empty one included, drives a whole run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return offset_ >= size_; }
    size_t Left() const { return size_ - offset_; }
    uint8_t Byte();
    uint16_t Word();
    uint32_t Dword();
    bool Flag() { return (Byte() & 1) != 0; }
    // A value in 0 .. count - 1 (0 when count is 0).
    uint32_t Below(uint32_t count);
    // Up to `count` bytes, fewer when the input ends first.
    std::vector<uint8_t> Bytes(size_t count);
    // A length byte (below `limit`), then that many bytes.
    std::vector<uint8_t> SizedBytes(size_t limit = 256);
    std::vector<uint8_t> Rest();

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};
