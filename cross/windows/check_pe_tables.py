#!/usr/bin/env python3
"""Checks a driver built as a PE DLL: it exports exactly the entry points of the export definition
file, imports exactly the calls of the system-library definition files (each from its own library),
and carries no static constructors, which nothing would run on a device without a C runtime.

usage: check_pe_tables.py DRIVER.dll EXPORTS.def SYSTEM.def...
Prints every difference and exits 1 when there is one."""
import struct
import sys

MACHINES = {0x14C: "i386", 0x1C4: "armnt", 0xAA64: "arm64", 0x8664: "amd64"}


class PeImage:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        if self.data[:2] != b"MZ":
            raise ValueError(f"{path}: not a PE file")
        pe = struct.unpack_from("<I", self.data, 0x3C)[0]
        if self.data[pe:pe + 4] != b"PE\0\0":
            raise ValueError(f"{path}: no PE signature")
        self.machine, sections, _, _, _, optional_size, self.characteristics = struct.unpack_from(
            "<HHIIIHH", self.data, pe + 4)
        optional = pe + 24
        magic = struct.unpack_from("<H", self.data, optional)[0]
        directories = optional + (96 if magic == 0x10B else 112)
        self.directories = [struct.unpack_from("<II", self.data, directories + 8 * i) for i in range(16)]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            name, vsize, vaddr, rsize, raw = struct.unpack_from("<8sIIII", self.data, table + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode(), vaddr, max(vsize, rsize), raw))

    def offset(self, rva):
        for _, vaddr, size, raw in self.sections:
            if vaddr <= rva < vaddr + size:
                return raw + rva - vaddr
        raise ValueError(f"address {rva:#x} is in no section")

    def text(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode()

    def exports(self):
        rva, size = self.directories[0]
        if size == 0:
            return set()
        functions, count, addresses, names, _ = struct.unpack_from("<IIIII", self.data, self.offset(rva) + 20)
        # A linker may leave unused ordinal slots empty; a filled slot without a name is an export.
        filled = sum(1 for i in range(functions)
                     if struct.unpack_from("<I", self.data, self.offset(addresses) + 4 * i)[0] != 0)
        if filled != count:
            raise ValueError(f"{filled} exported addresses but {count} names: exports without a name")
        return {self.text(struct.unpack_from("<I", self.data, self.offset(names) + 4 * i)[0]) for i in range(count)}

    def imports(self):
        """{library name in upper case: set of imported function names}"""
        rva, size = self.directories[1]
        found = {}
        entry = self.offset(rva) if size else None
        pointer_size = 8 if self.machine in (0xAA64, 0x8664) else 4
        ordinal_flag = 1 << (pointer_size * 8 - 1)
        while entry is not None:
            lookup, _, _, name, thunks = struct.unpack_from("<IIIII", self.data, entry)
            if name == 0:
                break
            functions = found.setdefault(self.text(name).upper(), set())
            at = self.offset(lookup or thunks)
            while True:
                value = struct.unpack_from("<Q" if pointer_size == 8 else "<I", self.data, at)[0]
                if value == 0:
                    break
                functions.add(f"#{value & 0xFFFF}" if value & ordinal_flag else self.text((value & 0x7FFFFFFF) + 2))
                at += pointer_size
            entry += 20
        return found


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


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    image = PeImage(argv[0])
    faults = []
    if not image.characteristics & 0x2000:
        faults.append("not a DLL")
    _, wanted_exports = definition(argv[1])
    exports = image.exports()
    for name in sorted(wanted_exports - exports):
        faults.append(f"entry point not exported: {name}")
    for name in sorted(exports - wanted_exports):
        faults.append(f"exported beyond the entry points: {name}")
    wanted_imports = {}
    for path in argv[2:]:
        library, names = definition(path)
        wanted_imports.setdefault(library, set()).update(names)
    imports = image.imports()
    for library in sorted(set(imports) - set(wanted_imports)):
        faults.append(f"imports from a library other than the system's: {library} {sorted(imports[library])}")
    for library, names in sorted(wanted_imports.items()):
        got = imports.get(library, set())
        for name in sorted(got - names):
            faults.append(f"{library}: imports {name}, which its definition file does not list")
        for name in sorted(names - got):
            faults.append(f"{library}: its definition file lists {name}, which the driver does not call")
    for name, *_ in image.sections:
        if name.startswith(".ctors") or name.startswith(".CRT"):
            faults.append(f"static constructors ({name}) that no C runtime would run")
    machine = MACHINES.get(image.machine, hex(image.machine))
    for fault in faults:
        print(f"{argv[0]}: {fault}")
    if not faults:
        print(f"{argv[0]}: {machine} DLL, {len(exports)} exports, imports "
              + ", ".join(f"{len(names)} from {library}" for library, names in sorted(imports.items())))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
