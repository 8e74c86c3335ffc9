// The USB host driver (USBD) interface that a USB client driver sees: descriptors, the table of
// USB operations handed to USBDeviceAttach, transfer flags and errors, and client registration.
#pragma once

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Descriptors (USB 2.0, chapter 9) ----------------------------------------------------------
#pragma pack(push, 1)
struct USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
};

struct USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
};

struct USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
};
#pragma pack(pop)

typedef const USB_ENDPOINT_DESCRIPTOR* LPCUSB_ENDPOINT_DESCRIPTOR;

#define USB_DEVICE_DESCRIPTOR_TYPE 1u
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 2u
#define USB_STRING_DESCRIPTOR_TYPE 3u
#define USB_INTERFACE_DESCRIPTOR_TYPE 4u
#define USB_ENDPOINT_DESCRIPTOR_TYPE 5u

#define USB_ENDPOINT_DIRECTION_MASK 0x80u
#define USB_ENDPOINT_TYPE_MASK 0x03u
#define USB_ENDPOINT_TYPE_CONTROL 0x00u
#define USB_ENDPOINT_TYPE_BULK 0x02u
#define USB_ENDPOINT_TYPE_INTERRUPT 0x03u

#define USB_SMART_CARD_INTERFACE_CLASS 0x0Bu

// What the host driver tells a client about an endpoint and an interface. lpbExtended points at
// the class-specific descriptor bytes that follow the descriptor on the wire (for a CCID
// interface, the 54-byte smart-card class descriptor), or is NULL.
struct USB_ENDPOINT {
    DWORD dwCount;
    USB_ENDPOINT_DESCRIPTOR Descriptor;
    const BYTE* lpbExtended;
};
typedef const USB_ENDPOINT* LPCUSB_ENDPOINT;

struct USB_INTERFACE {
    DWORD dwCount;
    USB_INTERFACE_DESCRIPTOR Descriptor;
    const BYTE* lpbExtended;
    LPCUSB_ENDPOINT lpEndpoints;  // Descriptor.bNumEndpoints entries
};
typedef const USB_INTERFACE* LPCUSB_INTERFACE;

struct USB_DEVICE {
    DWORD dwCount;
    USB_DEVICE_DESCRIPTOR Descriptor;
    DWORD dwNumInterfaces;
    LPCUSB_INTERFACE lpInterfaces;
};
typedef const USB_DEVICE* LPCUSB_DEVICE;

// ---- Handles and routines -----------------------------------------------------------------------
typedef struct UsbDeviceObject* USB_HANDLE;
typedef struct UsbPipeObject* USB_PIPE;
typedef struct UsbTransferObject* USB_TRANSFER;

// Runs on a host-driver thread when a transfer ends; never inside the call that issued it.
typedef DWORD (*LPTRANSFER_NOTIFY_ROUTINE)(LPVOID parameter);
// Called with USB_CLOSE_DEVICE when the device is gone.
typedef BOOL (*LPDEVICE_NOTIFY_ROUTINE)(LPVOID parameter, DWORD code, LPDWORD* info1, LPDWORD* info2,
                                        LPDWORD* info3, LPDWORD* info4);

#define USB_CLOSE_DEVICE 1u

// ---- Transfer flags and errors ------------------------------------------------------------------
#define USB_NO_WAIT 0x00000001u
#define USB_IN_TRANSFER 0x00000080u
#define USB_SHORT_TRANSFER_OK 0x00000200u
#define USB_OUT_TRANSFER 0x00000000u

#define USB_NO_ERROR 0x00000000u
#define USB_CRC_ERROR 0x00000001u
#define USB_STALL_ERROR 0x00000004u
#define USB_DEVICE_NOT_RESPONDING_ERROR 0x00000005u
#define USB_DATA_OVERRUN_ERROR 0x00000008u
#define USB_DATA_UNDERRUN_ERROR 0x00000009u
#define USB_CANCELED_ERROR 0x00000101u
#define USB_NOT_COMPLETE_ERROR 0x00000102u
#define USB_CLIENT_BUFFER_ERROR 0x00000103u

// ---- The operation table handed to USBDeviceAttach -------------------------------------------
struct USB_FUNCS {
    DWORD dwCount;  // sizeof(USB_FUNCS)

    LPCUSB_DEVICE (*lpGetDeviceInfo)(USB_HANDLE device);
    LPCUSB_INTERFACE (*lpFindInterface)(LPCUSB_DEVICE deviceInfo, UCHAR interfaceNumber, UCHAR alternateSetting);

    USB_PIPE (*lpOpenPipe)(USB_HANDLE device, LPCUSB_ENDPOINT_DESCRIPTOR endpoint);
    BOOL (*lpClosePipe)(USB_PIPE pipe);

    // A string (or other) descriptor read over the default control pipe.
    USB_TRANSFER (*lpGetDescriptor)(USB_HANDLE device, LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID parameter,
                                    DWORD flags, UCHAR type, UCHAR index, WORD language, WORD length,
                                    LPVOID buffer);
    // Without a routine the call returns when the transfer is done.
    USB_TRANSFER (*lpIssueBulkTransfer)(USB_PIPE pipe, LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID parameter,
                                        DWORD flags, DWORD size, LPVOID buffer, ULONG physicalAddress);
    USB_TRANSFER (*lpIssueInterruptTransfer)(USB_PIPE pipe, LPTRANSFER_NOTIFY_ROUTINE routine,
                                             LPVOID parameter, DWORD flags, DWORD size, LPVOID buffer,
                                             ULONG physicalAddress);
    BOOL (*lpIsTransferComplete)(USB_TRANSFER transfer);
    // FALSE while the transfer is not complete; then the bytes moved and the USB error.
    BOOL (*lpGetTransferStatus)(USB_TRANSFER transfer, LPDWORD bytesTransferred, LPDWORD usbError);
    // Releases the transfer; one still in flight is cancelled first.
    BOOL (*lpCloseTransfer)(USB_TRANSFER transfer);

    BOOL (*lpRegisterNotificationRoutine)(USB_HANDLE device, LPDEVICE_NOTIFY_ROUTINE routine, LPVOID parameter);
    BOOL (*lpUnRegisterNotificationRoutine)(USB_HANDLE device, LPDEVICE_NOTIFY_ROUTINE routine, LPVOID parameter);
};
typedef const USB_FUNCS* LPCUSB_FUNCS;

// ---- Client registration ------------------------------------------------------------------------
#define USB_NO_INFO 0xFFFFFFFFu

// The driver-settings record a client registers: ten 32-bit fields, 40 bytes.
struct USB_DRIVER_SETTINGS {
    DWORD dwCount;  // 40
    DWORD dwVendorId;
    DWORD dwProductId;
    DWORD dwReleaseNumber;
    DWORD dwDeviceClass;
    DWORD dwDeviceSubClass;
    DWORD dwDeviceProtocol;
    DWORD dwInterfaceClass;
    DWORD dwInterfaceSubClass;
    DWORD dwInterfaceProtocol;
};
typedef USB_DRIVER_SETTINGS* LPUSB_DRIVER_SETTINGS;

BOOL RegisterClientDriverID(LPCWSTR uniqueDriverId);
BOOL UnRegisterClientDriverID(LPCWSTR uniqueDriverId);
BOOL RegisterClientSettings(LPCWSTR driverLibraryName, LPCWSTR uniqueDriverId, LPCWSTR reserved,
                            LPUSB_DRIVER_SETTINGS settings);
BOOL UnRegisterClientSettings(LPCWSTR uniqueDriverId, LPCWSTR reserved, LPUSB_DRIVER_SETTINGS settings);

// The entry points a USB client driver exports.
typedef BOOL (*LPUSB_DEVICE_ATTACH)(USB_HANDLE device, LPCUSB_FUNCS funcs, LPCUSB_INTERFACE usbInterface,
                                    LPCWSTR uniqueDriverId, LPBOOL acceptControl,
                                    const USB_DRIVER_SETTINGS* settings, DWORD reserved);

#ifdef __cplusplus
}
#endif
