#!/usr/bin/env python3
"""Checks a driver built as a PE DLL for a Windows CE 7 device: its headers are those a CE loader
takes (machine type, Windows CE subsystem and version, 64 KiB image base, 4 KiB sections, HIGHLOW
relocations, the driver's own DllMain as entry, a true checksum); it exports exactly the entry
points of the export definition file, imports exactly the calls of the system-library definition
files (each from its own library, and only from coredll.dll and usbd.dll; no compiler helper), and
carries no static
constructors, which nothing would run on a device without a C runtime.

usage: check_pe_tables.py --machine i386|thumb --entry SYMBOL DRIVER.dll EXPORTS.def SYSTEM.def...
Prints every difference and exits 1 when there is one."""
import argparse
import sys

import pe_image
from pe_image import PeImage

# What a Windows CE 7 loader takes: a module for Windows CE (subsystem 9) of a CE version no later than
# the device's, for the device's processor, laid out in 4 KiB pages at a base the 64 KiB allocation
# granularity allows, and relocatable by HIGHLOW fixups alone.
CE_SUBSYSTEM_VERSION = (7, 0)
PAGE_SIZE = 0x1000
ALLOCATION_GRANULARITY = 0x10000
EXPECTED_MACHINES = {"i386": pe_image.MACHINE_I386, "thumb": pe_image.MACHINE_THUMB}
# A driver imports from the device's core system library and the USB host driver, nothing else.
SYSTEM_LIBRARIES = {"COREDLL.DLL", "USBD.DLL"}


def definition(path):
    """(library name or None, set of names) of a module-definition file; @n decorations dropped."""
    library, names, in_exports = None, set(), False
    for line in open(path):
        line = line.split(";")[0].strip()
        if not line:
            continue
        if line.upper().startswith("LIBRARY"):
            library = line.split()[1].upper()
        elif line.upper() == "EXPORTS":
            in_exports = True
        elif in_exports:
            names.add(line.split()[0].split("@")[0])
    return library, names


def header_faults(image, machine, entry_symbol):
    """What a Windows CE 7 loader would refuse or misread in the headers of a driver DLL."""
    faults = []
    if not image.characteristics & pe_image.FILE_DLL:
        faults.append("not a DLL")
    if image.machine != EXPECTED_MACHINES[machine]:
        faults.append(f"machine type {image.machine:#06x} ({pe_image.MACHINES.get(image.machine, 'unknown')}),"
                      f" not {EXPECTED_MACHINES[machine]:#06x} ({machine})")
    if image.subsystem != pe_image.SUBSYSTEM_WINDOWS_CE_GUI:
        faults.append(f"subsystem {image.subsystem}, not {pe_image.SUBSYSTEM_WINDOWS_CE_GUI} (Windows CE)")
    if image.subsystem_version != CE_SUBSYSTEM_VERSION:
        faults.append("subsystem version %d.%d, not %d.%d" % (*image.subsystem_version, *CE_SUBSYSTEM_VERSION))
    if image.image_base % ALLOCATION_GRANULARITY:
        faults.append(f"image base {image.image_base:#x} not a multiple of 64 KiB")
    if image.section_alignment != PAGE_SIZE:
        faults.append(f"section alignment {image.section_alignment:#x}, not the 4 KiB page")
    if image.characteristics & pe_image.FILE_RELOCS_STRIPPED or not image.directories[pe_image.DIRECTORY_BASE_RELOCATION][1]:
        faults.append("no base relocations: the image loads only at its preferred base")
    other_relocations = image.relocation_types() - {pe_image.RELOCATION_ABSOLUTE, pe_image.RELOCATION_HIGHLOW}
    if other_relocations:
        faults.append(f"base relocations of types {sorted(other_relocations)} beside HIGHLOW")
    if image.directories[pe_image.DIRECTORY_EXCEPTION][1]:
        faults.append("an exception table, whose format the processor's unwinder would have to share")
    # Thumb code is entered by an interworking call: its address carries bit 0.
    thumb = 1 if machine == "thumb" else 0
    entry = image.symbol(entry_symbol)
    if entry is None:
        faults.append(f"no symbol {entry_symbol} to hold the entry point to")
    elif image.entry != entry + thumb:
        faults.append(f"entry point {image.entry:#x}, not {entry_symbol} at {entry + thumb:#x}")
    if image.stored_checksum != image.checksum():
        faults.append(f"checksum {image.stored_checksum:#x}, the image sums to {image.checksum():#x}")
    return faults


def table_faults(image, exports_def, system_defs):
    faults = []
    _, wanted_exports = definition(exports_def)
    exports = image.exports()
    for name in sorted(wanted_exports - exports):
        faults.append(f"entry point not exported: {name}")
    for name in sorted(exports - wanted_exports):
        faults.append(f"exported beyond the entry points: {name}")
    wanted_imports = {}
    for path in system_defs:
        library, names = definition(path)
        wanted_imports.setdefault(library, set()).update(names)
    imports = image.imports()
    for library in sorted(set(imports) - SYSTEM_LIBRARIES):
        faults.append(f"imports from a library other than the system's: {library} {sorted(imports[library])}")
    # ARM code generation's division helpers are carried by the DLL: no device library is known to
    # export them under these names with this register convention.
    for library, names in sorted(imports.items()):
        for name in sorted(n for n in names if n.startswith("__rt_")):
            faults.append(f"{library}: imports the compiler's helper {name}, which the DLL must carry itself")
    for library, names in sorted(wanted_imports.items()):
        got = imports.get(library, set())
        for name in sorted(got - names):
            faults.append(f"{library}: imports {name}, which its definition file does not list")
        for name in sorted(names - got):
            faults.append(f"{library}: its definition file lists {name}, which the driver does not call")
    for name, *_ in image.sections:
        if name.startswith(".ctors") or name.startswith(".CRT"):
            faults.append(f"static constructors ({name}) that no C runtime would run")
    return faults


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--machine", required=True, choices=sorted(EXPECTED_MACHINES))
    parser.add_argument("--entry", required=True, help="the symbol of the driver's DLL entry")
    parser.add_argument("dll")
    parser.add_argument("exports_def")
    parser.add_argument("system_defs", nargs="+")
    args = parser.parse_args(argv)
    image = PeImage(args.dll)
    faults = header_faults(image, args.machine, args.entry) + table_faults(image, args.exports_def, args.system_defs)
    for fault in faults:
        print(f"{args.dll}: {fault}")
    if not faults:
        print(f"{args.dll}: {args.machine} Windows CE %d.%d DLL, %d exports, imports " % (
            *image.subsystem_version, len(image.exports()))
              + ", ".join(f"{len(names)} from {library}" for library, names in sorted(image.imports().items())))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
