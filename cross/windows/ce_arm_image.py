#!/usr/bin/env python3
"""Makes lld's 32-bit ARM DLL a Windows CE ARM module, in place: machine type THUMB (0x01C2, ARM with
Thumb interworking, the type of CE's ARM modules) in place of ARMNT (0x01C4), subsystem Windows CE
(9) with the given version, and the checksum recomputed. lld cannot write either field for Windows
CE itself. The code is left as it is: it must already be what a CE ARM loader can relocate and run
(Thumb-2 entered through interworking addresses, HIGHLOW relocations only), which the DLL check
verifies after this step.

usage: ce_arm_image.py DRIVER.dll MAJOR.MINOR
Refuses (exit 1, file untouched) anything but a 32-bit ARMNT DLL."""
import os
import sys

import pe_image
from pe_image import PeImage


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    path, version = argv
    major, minor = (int(part) for part in version.split("."))
    image = PeImage(path)
    if image.machine != pe_image.MACHINE_ARMNT or not image.characteristics & pe_image.FILE_DLL:
        print(f"{path}: machine {image.machine:#06x}, characteristics {image.characteristics:#06x}:"
              " not an ARMNT DLL as lld writes it", file=sys.stderr)
        return 1
    image.set_machine(pe_image.MACHINE_THUMB)
    image.set_subsystem(pe_image.SUBSYSTEM_WINDOWS_CE_GUI, major, minor)
    image.update_checksum()
    written = path + ".ce"
    image.write(written)
    check = PeImage(written)
    if (check.machine, check.subsystem, check.subsystem_version, check.stored_checksum) != (
            pe_image.MACHINE_THUMB, pe_image.SUBSYSTEM_WINDOWS_CE_GUI, (major, minor), check.checksum()):
        os.remove(written)
        print(f"{path}: the patched headers do not read back", file=sys.stderr)
        return 1
    os.replace(written, path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
