"""Reads and patches the fields of a 32-bit PE image (a driver DLL) that the Windows builds check:
the file and optional headers, the section table, the data directories, the COFF symbol table, the
export, import and base relocation tables, and the image checksum."""
import struct

MACHINE_I386 = 0x14C
MACHINE_THUMB = 0x1C2   # ARM with Thumb interworking: the ARM machine type of Windows CE modules
MACHINE_ARMNT = 0x1C4   # ARM Thumb-2 as Windows on ARM runs it
MACHINES = {MACHINE_I386: "i386", MACHINE_THUMB: "thumb", MACHINE_ARMNT: "armnt", 0xAA64: "arm64",
            0x8664: "amd64"}
FILE_DLL = 0x2000
FILE_RELOCS_STRIPPED = 0x0001
PE32_MAGIC = 0x10B
SUBSYSTEM_WINDOWS_CE_GUI = 9
DIRECTORY_EXPORT, DIRECTORY_IMPORT, DIRECTORY_EXCEPTION, DIRECTORY_BASE_RELOCATION = 0, 1, 3, 5
RELOCATION_ABSOLUTE, RELOCATION_HIGHLOW = 0, 3

# Offsets in the PE32 optional header.
OPTIONAL_ENTRY = 16
OPTIONAL_IMAGE_BASE = 28
OPTIONAL_SECTION_ALIGNMENT = 32
OPTIONAL_SUBSYSTEM_VERSION = 48  # major, minor: two 16-bit words
OPTIONAL_CHECKSUM = 64
OPTIONAL_SUBSYSTEM = 68
OPTIONAL_DIRECTORIES = 96


class PeImage:
    def __init__(self, path=None, data=None):
        self.data = bytearray(data if data is not None else open(path, "rb").read())
        name = path or "image"
        if self.data[:2] != b"MZ":
            raise ValueError(f"{name}: not a PE file")
        self.pe = struct.unpack_from("<I", self.data, 0x3C)[0]
        if self.data[self.pe:self.pe + 4] != b"PE\0\0":
            raise ValueError(f"{name}: no PE signature")
        (self.machine, sections, _, self.symbol_table, self.symbol_count, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", self.data, self.pe + 4)
        self.optional = self.pe + 24
        self.magic = self.u16(0)
        if self.magic != PE32_MAGIC:
            raise ValueError(f"{name}: not a 32-bit (PE32) image")
        self.directories = [struct.unpack_from("<II", self.data, self.optional + OPTIONAL_DIRECTORIES + 8 * i)
                            for i in range(16)]
        self.sections = []
        table = self.optional + optional_size
        for i in range(sections):
            name, vsize, vaddr, rsize, raw = struct.unpack_from("<8sIIII", self.data, table + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode(), vaddr, max(vsize, rsize), raw))

    # ---- optional header fields ------------------------------------------------------------
    def u16(self, field):
        return struct.unpack_from("<H", self.data, self.optional + field)[0]

    def u32(self, field):
        return struct.unpack_from("<I", self.data, self.optional + field)[0]

    @property
    def entry(self):
        return self.u32(OPTIONAL_ENTRY)

    @property
    def image_base(self):
        return self.u32(OPTIONAL_IMAGE_BASE)

    @property
    def section_alignment(self):
        return self.u32(OPTIONAL_SECTION_ALIGNMENT)

    @property
    def subsystem(self):
        return self.u16(OPTIONAL_SUBSYSTEM)

    @property
    def subsystem_version(self):
        return self.u16(OPTIONAL_SUBSYSTEM_VERSION), self.u16(OPTIONAL_SUBSYSTEM_VERSION + 2)

    @property
    def stored_checksum(self):
        return self.u32(OPTIONAL_CHECKSUM)

    def checksum(self):
        """The image checksum as the PE format defines it: the 16-bit one's-complement-style sum of
        the file with the checksum field taken as zero, plus the file length."""
        at = self.optional + OPTIONAL_CHECKSUM
        data = bytes(self.data[:at]) + b"\0\0\0\0" + bytes(self.data[at + 4:])
        if len(data) % 2:
            data += b"\0"
        total = 0
        for (word,) in struct.iter_unpack("<H", data):
            total += word
            total = (total & 0xFFFF) + (total >> 16)
        total = (total & 0xFFFF) + (total >> 16)
        return (total & 0xFFFF) + len(self.data)

    # ---- patching ----------------------------------------------------------------------------
    def set_machine(self, machine):
        struct.pack_into("<H", self.data, self.pe + 4, machine)
        self.machine = machine

    def set_u16(self, field, value):
        struct.pack_into("<H", self.data, self.optional + field, value)

    def set_u32(self, field, value):
        struct.pack_into("<I", self.data, self.optional + field, value)

    def set_subsystem(self, subsystem, major, minor):
        self.set_u16(OPTIONAL_SUBSYSTEM, subsystem)
        self.set_u16(OPTIONAL_SUBSYSTEM_VERSION, major)
        self.set_u16(OPTIONAL_SUBSYSTEM_VERSION + 2, minor)

    def update_checksum(self):
        self.set_u32(OPTIONAL_CHECKSUM, self.checksum())

    def write(self, path):
        with open(path, "wb") as f:
            f.write(self.data)

    # ---- tables ------------------------------------------------------------------------------
    def offset(self, rva):
        for _, vaddr, size, raw in self.sections:
            if vaddr <= rva < vaddr + size:
                return raw + rva - vaddr
        raise ValueError(f"address {rva:#x} is in no section")

    def text(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode()

    def exports(self):
        rva, size = self.directories[DIRECTORY_EXPORT]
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
        rva, size = self.directories[DIRECTORY_IMPORT]
        found = {}
        entry = self.offset(rva) if size else None
        while entry is not None:
            lookup, _, _, name, thunks = struct.unpack_from("<IIIII", self.data, entry)
            if name == 0:
                break
            functions = found.setdefault(self.text(name).upper(), set())
            at = self.offset(lookup or thunks)
            while True:
                value = struct.unpack_from("<I", self.data, at)[0]
                if value == 0:
                    break
                functions.add(f"#{value & 0xFFFF}" if value & 0x80000000 else self.text((value & 0x7FFFFFFF) + 2))
                at += 4
            entry += 20
        return found

    def import_library_names(self):
        """(file offset, name) of each library name in the import directory."""
        rva, size = self.directories[DIRECTORY_IMPORT]
        entry, names = self.offset(rva) if size else None, []
        while entry is not None:
            name = struct.unpack_from("<I", self.data, entry + 12)[0]
            if name == 0:
                break
            names.append((self.offset(name), self.text(name)))
            entry += 20
        return names

    def relocation_types(self):
        """The set of base relocation types the image carries."""
        rva, size = self.directories[DIRECTORY_BASE_RELOCATION]
        types, at = set(), self.offset(rva) if size else 0
        end = at + size
        while at < end:
            _, block = struct.unpack_from("<II", self.data, at)
            if block < 8:
                raise ValueError(f"base relocation block of {block} bytes")
            for (entry,) in struct.iter_unpack("<H", self.data[at + 8:at + block]):
                types.add(entry >> 12)
            at += block
        return types

    def symbol(self, wanted):
        """The relative address of a symbol of the COFF symbol table, or None."""
        if not self.symbol_table:
            return None
        strings = self.symbol_table + 18 * self.symbol_count
        index = 0
        while index < self.symbol_count:
            at = self.symbol_table + 18 * index
            raw, value, section, _, _, aux = struct.unpack_from("<8sIhHBB", self.data, at)
            if raw[:4] == b"\0\0\0\0":
                start = strings + struct.unpack_from("<I", raw, 4)[0]
                name = self.data[start:self.data.index(b"\0", start)].decode()
            else:
                name = raw.rstrip(b"\0").decode()
            if name == wanted and 0 < section <= len(self.sections):
                return self.sections[section - 1][1] + value
            index += 1 + aux
        return None
