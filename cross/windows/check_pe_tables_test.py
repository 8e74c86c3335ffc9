#!/usr/bin/env python3
"""The DLL check against patched copies of a built driver: the driver as built passes, and each copy
with one header field a CE loader would refuse fails with that field named.

usage: check_pe_tables_test.py --machine i386|thumb --entry SYMBOL DRIVER.dll EXPORTS.def SYSTEM.def...
(the arguments of check_pe_tables.py)"""
import contextlib
import io
import os
import struct
import sys
import tempfile

import check_pe_tables
import pe_image
from pe_image import PeImage

OTHER_MACHINE = {pe_image.MACHINE_I386: pe_image.MACHINE_THUMB, pe_image.MACHINE_THUMB: pe_image.MACHINE_ARMNT}


def first_relocation_entry(image):
    rva, _ = image.directories[pe_image.DIRECTORY_BASE_RELOCATION]
    return image.offset(rva) + 8


def rename_usbd(image):
    for at, name in image.import_library_names():
        if name.upper() == "USBD.DLL":
            image.data[at:at + len(name)] = b"USBX.dll"


def import_division_helper(image):
    """Renames the first imported name long enough to hold it to __rt_udiv."""
    rva, _ = image.directories[pe_image.DIRECTORY_IMPORT]
    entry = image.offset(rva)
    while True:
        lookup, _, _, name, thunks = struct.unpack_from("<IIIII", image.data, entry)
        assert name, "no imported name of 9 characters or more"
        at = image.offset(lookup or thunks)
        while struct.unpack_from("<I", image.data, at)[0]:
            value = struct.unpack_from("<I", image.data, at)[0]
            if not value & 0x80000000 and len(image.text((value & 0x7FFFFFFF) + 2)) >= 9:
                start = image.offset((value & 0x7FFFFFFF) + 2)
                image.data[start:start + 10] = b"__rt_udiv\0"
                return
            at += 4
        entry += 20


def mov32_relocation(image):
    at = first_relocation_entry(image)
    entry = struct.unpack_from("<H", image.data, at)[0]
    struct.pack_into("<H", image.data, at, 0x7000 | entry & 0x0FFF)


# (what the copy carries, how it is made, what the check must name); the checksum is recomputed after
# every patch but the one that leaves it stale, so each copy differs in one thing.
CASES = [
    ("the console subsystem", lambda i: i.set_u16(pe_image.OPTIONAL_SUBSYSTEM, 3), "subsystem 3, not 9"),
    ("the Windows on ARM / desktop GUI subsystem", lambda i: i.set_u16(pe_image.OPTIONAL_SUBSYSTEM, 2),
     "subsystem 2, not 9"),
    ("CE 6.0", lambda i: i.set_u16(pe_image.OPTIONAL_SUBSYSTEM_VERSION, 6), "subsystem version 6.0, not 7.0"),
    ("another processor", lambda i: i.set_machine(OTHER_MACHINE[i.machine]), "machine type"),
    ("an image base off 64 KiB", lambda i: i.set_u32(pe_image.OPTIONAL_IMAGE_BASE, i.image_base + 0x1000),
     "not a multiple of 64 KiB"),
    ("2 KiB sections", lambda i: i.set_u32(pe_image.OPTIONAL_SECTION_ALIGNMENT, 0x800), "section alignment 0x800"),
    ("an entry beside DllMain", lambda i: i.set_u32(pe_image.OPTIONAL_ENTRY, i.entry + 4), "entry point"),
    ("an import from a third library", rename_usbd, "other than the system's: USBX.DLL"),
    ("an imported division helper", import_division_helper, "imports the compiler's helper __rt_udiv"),
    ("a MOVW/MOVT relocation", mov32_relocation, "base relocations of types [7]"),
    ("a stale checksum", lambda i: i.set_u32(pe_image.OPTIONAL_CHECKSUM, i.stored_checksum ^ 1), "checksum"),
]


def run_check(arguments):
    output = io.StringIO()
    with contextlib.redirect_stdout(output):
        status = check_pe_tables.main(arguments)
    return status, output.getvalue()


def main(argv):
    dll_index = next(i for i, a in enumerate(argv) if a.endswith(".dll"))
    original = PeImage(argv[dll_index])
    failures = []
    status, output = run_check(argv)
    if status != 0:
        failures.append(f"the driver as built fails:\n{output}")
    with tempfile.TemporaryDirectory() as folder:
        for what, patch, named in CASES:
            image = PeImage(data=original.data)
            patch(image)
            if what != "a stale checksum":
                image.update_checksum()
            copy = os.path.join(folder, "patched.dll")
            image.write(copy)
            status, output = run_check(argv[:dll_index] + [copy] + argv[dll_index + 1:])
            if status != 1 or named not in output:
                failures.append(f"a copy with {what}: exit {status}, no fault naming '{named}':\n{output}")
    for failure in failures:
        print(failure)
    print(f"{len(CASES)} patched copies, {len(failures)} not found")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
