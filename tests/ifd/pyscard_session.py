#!/usr/bin/python3
# A pyscard session against pcscd and the IFD handler; prints one line per step, for comparison
# with pyscard_session.expected. Reader names as private-pcscd.sh's reader.conf gives them.
import sys
import threading
import time

from smartcard.scard import *

APDU_READER = "Orvan apdu 00 00"   # T=1 card at short-APDU level
DUAL_READER = "Orvan dual 02 00"   # its card leaves during the run
SELECT_EF = [0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01]
READ_4 = [0x00, 0xB0, 0x00, 0x00, 0x04]
ESCAPE = SCARD_CTL_CODE(3500)
CM_IOCTL_GET_FEATURE_REQUEST = SCARD_CTL_CODE(3400)


def hexs(data):
    return " ".join("%02X" % b for b in data)


def name(rv):
    return "OK" if rv == SCARD_S_SUCCESS else SCardGetErrorMessage(rv).strip()


def transmit(card, apdu, protocol=SCARD_PCI_T1):
    rv, response = SCardTransmit(card, protocol, apdu)
    return name(rv) if rv != SCARD_S_SUCCESS else hexs(response)


rv, context = SCardEstablishContext(SCARD_SCOPE_USER)
rv, readers = SCardListReaders(context, [])
print("readers:", "; ".join(readers))

# Both share modes: an exclusive connection keeps a second one out, a shared one lets it in.
rv, exclusive, protocol = SCardConnect(context, APDU_READER, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1)
print("exclusive connect:", name(rv), "T=1" if protocol == SCARD_PROTOCOL_T1 else protocol)
rv, other, protocol = SCardConnect(context, APDU_READER, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1)
print("second connect while exclusive:", name(rv))
SCardDisconnect(exclusive, SCARD_LEAVE_CARD)
rv, first, protocol = SCardConnect(context, APDU_READER, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1)
print("shared connect:", name(rv))
rv, second, protocol = SCardConnect(context, APDU_READER, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1)
print("second shared connect:", name(rv))

# Transactions from two connections: the second waits until the first ends its own.
events = []
rv = SCardBeginTransaction(first)
print("first begins transaction:", name(rv))


def second_transaction():
    rv2 = SCardBeginTransaction(second)
    events.append("second begins: " + name(rv2))
    events.append("second reads: " + transmit(second, READ_4))
    SCardEndTransaction(second, SCARD_LEAVE_CARD)


waiter = threading.Thread(target=second_transaction)
waiter.start()
time.sleep(0.5)
events.append("first selects: " + transmit(first, SELECT_EF))
events.append("first ends")
SCardEndTransaction(first, SCARD_LEAVE_CARD)
waiter.join()
for line in events:
    print(line)

# Reconnect with a reset: the card forgets the selected file.
print("read before reset:", transmit(first, READ_4))
rv, protocol = SCardReconnect(first, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_RESET_CARD)
print("reconnect with reset:", name(rv))
print("read after reset:", transmit(first, READ_4))
rv, reader, state, protocol, atr = SCardStatus(first)
print("status ATR:", hexs(atr))

# Attributes the driver answers, and one it does not know.
for label, attribute in (("vendor", SCARD_ATTR_VENDOR_NAME), ("ifd type", SCARD_ATTR_VENDOR_IFD_TYPE),
                         ("atr", SCARD_ATTR_ATR_STRING), ("max ifsd", SCARD_ATTR_MAX_IFSD),
                         ("current protocol", SCARD_ATTR_CURRENT_PROTOCOL_TYPE),
                         ("serial number", SCARD_ATTR_VENDOR_IFD_SERIAL_NO)):
    rv, value = SCardGetAttrib(first, attribute)
    if rv != SCARD_S_SUCCESS:
        print("attribute %s: %s" % (label, name(rv)))
    elif label in ("vendor", "ifd type"):
        print("attribute %s: %r" % (label, bytes(value).decode("ascii")))
    else:
        print("attribute %s: %s" % (label, hexs(value)))

# The reader's features and its escape.
rv, features = SCardControl(first, CM_IOCTL_GET_FEATURE_REQUEST, [])
print("features:", name(rv), hexs(features))
rv, answer = SCardControl(first, ESCAPE, [0x01, 0x02, 0x03])
print("escape:", name(rv), hexs(answer))
rv, answer = SCardControl(first, SCARD_CTL_CODE(3999), [])
print("other vendor code:", name(rv), bytes(answer).decode("utf-16-le").rstrip("\0"))
rv, answer = SCardControl(first, SCARD_CTL_CODE(99), [])
print("control code outside the vendor range:", name(rv))
SCardDisconnect(second, SCARD_LEAVE_CARD)
SCardDisconnect(first, SCARD_UNPOWER_CARD)

# A card removed under an open connection.
rv, card, protocol = SCardConnect(context, DUAL_READER, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1)
print("connect to the leaving card:", name(rv))
print("select before removal:", transmit(card, SELECT_EF))
state = SCARD_STATE_UNAWARE
while True:
    rv, states = SCardGetStatusChange(context, 20000, [(DUAL_READER, state)])
    if rv != SCARD_S_SUCCESS:
        print("waiting for the removal:", name(rv))
        break
    state = states[0][1] & ~SCARD_STATE_CHANGED
    if state & SCARD_STATE_EMPTY:
        print("card removed")
        break
print("transmit after removal:", transmit(card, READ_4))
rv = SCardDisconnect(card, SCARD_LEAVE_CARD)
print("disconnect:", name(rv))
SCardReleaseContext(context)
