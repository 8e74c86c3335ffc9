// raw_ccid_loop: XfrBlock round trips straight through libusb, with no driver: the baseline that
// the driver's figures on the same reader are set against, and a first check that a CCID reader
// answers at all.
//
//   raw_ccid_loop [--count N] [--power] APDU-HEX
//
// Finds the first USB interface of class 0x0B (CCID), claims it, optionally powers slot 0
// (PC_to_RDR_IccPowerOn, printing the ATR), sends the APDU N times, each as one
// PC_to_RDR_XfrBlock in one bulk-out transfer followed by one bulk-in transfer for the
// RDR_to_PC_DataBlock, and prints the last answer and the round trips per second. Exit status 1
// when no reader is found or an answer is not a successful DataBlock.
#include <libusb-1.0/libusb.h>

#include "loop_arguments.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int kCcidClass = 0x0B;
const unsigned kTimeoutMs = 10000;
const size_t kHeaderLength = 10;
const unsigned char kXfrBlock = 0x6F;
const unsigned char kIccPowerOn = 0x62;
const unsigned char kDataBlock = 0x80;

struct Reader {
    libusb_device_handle* handle = nullptr;
    int interfaceNumber = -1;
    unsigned char bulkIn = 0;
    unsigned char bulkOut = 0;
    unsigned char sequence = 0;
};

bool FindEndpoints(const libusb_interface_descriptor& setting, Reader& reader) {
    for (int e = 0; e < setting.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
        if ((endpoint.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK) continue;
        if (endpoint.bEndpointAddress & 0x80) reader.bulkIn = endpoint.bEndpointAddress;
        else reader.bulkOut = endpoint.bEndpointAddress;
    }
    return reader.bulkIn != 0 && reader.bulkOut != 0;
}

bool OpenReader(libusb_context* usb, Reader& reader) {
    libusb_device** devices = nullptr;
    ssize_t count = libusb_get_device_list(usb, &devices);
    for (ssize_t d = 0; d < count && reader.handle == nullptr; ++d) {
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_active_config_descriptor(devices[d], &config) != 0) continue;
        for (int i = 0; i < config->bNumInterfaces && reader.handle == nullptr; ++i) {
            const libusb_interface_descriptor& setting = config->interface[i].altsetting[0];
            if (setting.bInterfaceClass != kCcidClass || !FindEndpoints(setting, reader)) continue;
            if (libusb_open(devices[d], &reader.handle) != 0) break;
            libusb_set_auto_detach_kernel_driver(reader.handle, 1);
            if (libusb_claim_interface(reader.handle, setting.bInterfaceNumber) != 0) {
                libusb_close(reader.handle);
                reader.handle = nullptr;
                break;
            }
            reader.interfaceNumber = setting.bInterfaceNumber;
        }
        libusb_free_config_descriptor(config);
    }
    libusb_free_device_list(devices, 1);
    return reader.handle != nullptr;
}

// One message out, one answer in; the answer's data (after the header) in `data`.
bool RoundTrip(Reader& reader, unsigned char type, const std::vector<unsigned char>& body,
               std::vector<unsigned char>& answer, std::vector<unsigned char>& data) {
    std::vector<unsigned char> message(kHeaderLength + body.size(), 0);
    message[0] = type;
    uint32_t length = static_cast<uint32_t>(body.size());
    std::memcpy(&message[1], &length, 4);  // little-endian host
    message[6] = reader.sequence++;
    std::memcpy(message.data() + kHeaderLength, body.data(), body.size());
    int moved = 0;
    if (libusb_bulk_transfer(reader.handle, reader.bulkOut, message.data(), static_cast<int>(message.size()),
                             &moved, kTimeoutMs) != 0 ||
        moved != static_cast<int>(message.size())) {
        std::fprintf(stderr, "raw_ccid_loop: bulk-out failed\n");
        return false;
    }
    int got = 0;
    int status = libusb_bulk_transfer(reader.handle, reader.bulkIn, answer.data(), static_cast<int>(answer.size()),
                                      &got, kTimeoutMs);
    if (status != 0 || got < static_cast<int>(kHeaderLength)) {
        std::fprintf(stderr, "raw_ccid_loop: bulk-in failed (%s, %d bytes)\n", libusb_error_name(status), got);
        return false;
    }
    uint32_t announced = 0;
    std::memcpy(&announced, &answer[1], 4);
    if (answer[0] != kDataBlock || (answer[7] & 0xC0) != 0 || kHeaderLength + announced != static_cast<size_t>(got)) {
        std::fprintf(stderr, "raw_ccid_loop: answer type %02X status %02X error %02X dwLength %u in %d bytes\n",
                     answer[0], answer[7], answer[8], announced, got);
        return false;
    }
    data.assign(answer.begin() + kHeaderLength, answer.begin() + got);
    return true;
}

void Dump(const char* label, const std::vector<unsigned char>& bytes) {
    std::printf("%s (%zu bytes):", label, bytes.size());
    for (unsigned char b : bytes) std::printf(" %02X", b);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const LoopArguments arguments = ReadLoopArguments(argc, argv);
    const long count = arguments.count;
    const bool power = arguments.power;
    const std::vector<unsigned char>& command = arguments.apdu;
    if (command.empty() || count < 1) {
        std::fprintf(stderr, "usage: raw_ccid_loop [--count N] [--power] APDU-HEX\n");
        return 2;
    }
    libusb_context* usb = nullptr;
    if (libusb_init(&usb) != 0) return 1;
    Reader reader;
    int result = 1;
    std::vector<unsigned char> answer(65536 + kHeaderLength);
    std::vector<unsigned char> data;
    if (!OpenReader(usb, reader)) {
        std::fprintf(stderr, "raw_ccid_loop: no CCID reader found\n");
    } else if (power && !RoundTrip(reader, kIccPowerOn, {}, answer, data)) {
        std::fprintf(stderr, "raw_ccid_loop: IccPowerOn failed\n");
    } else {
        if (power) Dump("ATR", data);
        auto start = std::chrono::steady_clock::now();
        long done = 0;
        while (done < count && RoundTrip(reader, kXfrBlock, command, answer, data)) ++done;
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (done == count) {
            Dump("answer", data);
            std::printf("%ld round trips in %.3f s: %.0f per second\n", done, seconds, done / seconds);
            result = 0;
        }
        libusb_release_interface(reader.handle, reader.interfaceNumber);
    }
    if (reader.handle != nullptr) libusb_close(reader.handle);
    libusb_exit(usb);
    return result;
}
