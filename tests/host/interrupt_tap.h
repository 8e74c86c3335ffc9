// A simulated reader whose interrupt pipe the test drives itself: the bulk pipes and the string
// requests go to a SimCcidReader, while every interrupt transfer the driver issues is held until
// the test completes it with the bytes it chooses. The tap records which thread issued each
// interrupt transfer, so a test can tell the card-tracking threads of one interrupt pipe apart.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "ccid_reader.h"

class InterruptTap : public usb_bus::DeviceModel {
public:
    explicit InterruptTap(const SimReaderConfig& config);
    ~InterruptTap() override;
    InterruptTap(const InterruptTap&) = delete;
    InterruptTap& operator=(const InterruptTap&) = delete;

    USB_HANDLE Plug();
    void Unplug();
    SimCcidReader& Reader() { return reader_; }

    // Bulk-out commands for this bSlot wait (up to ten seconds) until `count` interrupt transfers
    // have been issued: the slot's instance is then created after the earlier slots' threads run.
    void HoldSlotUntilInterrupts(BYTE slot, size_t count);

    // Interrupt transfers issued and not yet completed or closed, on the interface with that number.
    size_t PendingInterrupts(BYTE interfaceNumber);
    // Every interrupt transfer issued so far on the interface, or by the thread.
    size_t IssuedInterrupts(BYTE interfaceNumber);
    size_t IssuedBy(DWORD threadId);
    // The threads that issued interrupt transfers, in the order of their first one.
    std::vector<DWORD> InterruptThreads();
    // Completes the oldest pending transfer of the interface (or of the thread) with the message.
    bool Notify(BYTE interfaceNumber, const std::vector<BYTE>& message);
    bool NotifyThread(DWORD threadId, const std::vector<BYTE>& message);

    usb_bus::DeviceLayout Layout() override;
    bool Submit(const usb_bus::TransferRequest& request) override;

private:
    struct Pending {
        usb_bus::TransferId id;
        BYTE interfaceNumber;
        DWORD threadId;
    };
    bool CompleteFirst(const std::vector<BYTE>& message, bool byThread, DWORD key);
    BYTE InterfaceOf(BYTE endpointAddress);

    SimCcidReader reader_;
    usb_bus::DeviceLayout layout_;
    USB_HANDLE device_ = nullptr;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Pending> pending_;
    std::vector<Pending> issued_;
    bool holding_ = false;
    BYTE heldSlot_ = 0;
    size_t releaseAfter_ = 0;
};
