#!/usr/bin/env python3
"""Reads the resources of the built plim.exe back from the file, where
Windows finds them, and checks what they say: the version resource
(RT_VERSION 1) and the application manifest (RT_MANIFEST 1) with the UTF-8
code page, long-path awareness, the supported versions and asInvoker, and
nothing else that
changes how Windows runs the program.

  resources.py build-win32/plim.exe
"""

import struct
import sys
import xml.etree.ElementTree as ElementTree

RT_VERSION = 16
RT_MANIFEST = 24

ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
SETTINGS_2019 = "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"

SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  # Windows Vista
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10 and 11
}


def read_resource(image, type_id, name_id):
    """The bytes of resource type_id / name_id in its first language, or None."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE image")
    sections, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    rsrc_rva, rsrc_size = struct.unpack_from("<II", image, directories + 2 * 8)
    if rsrc_size == 0:
        return None

    def file_offset(rva):
        for i in range(sections):
            size, address, raw_size, raw = struct.unpack_from("<IIII", image, optional + optional_size + 40 * i + 8)
            if address <= rva < address + max(size, raw_size):
                return raw + rva - address
        raise ValueError("RVA %#x is in no section" % rva)

    base = file_offset(rsrc_rva)

    def entry(directory, wanted):
        named, numbered = struct.unpack_from("<HH", image, base + directory + 12)
        for i in range(named + numbered):
            key, target = struct.unpack_from("<II", image, base + directory + 16 + 8 * i)
            if wanted is None or key == wanted:
                return target & 0x7FFFFFFF
        return None

    node = 0
    for wanted in (type_id, name_id, None):     # type, name, then any language
        node = entry(node, wanted)
        if node is None:
            return None
    data_rva, data_size = struct.unpack_from("<II", image, base + node)
    start = file_offset(data_rva)
    return image[start:start + data_size]


def align(offset):
    return (offset + 3) & ~3


def version_nodes(block, offset, end):
    """The nodes of a version resource between offset and end, as (key, value, children)."""
    nodes = []
    while offset + 6 <= end:
        length, value_length, is_text = struct.unpack_from("<HHH", block, offset)
        if length == 0:
            break
        key_end = offset + 6
        while block[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = block[offset + 6:key_end].decode("utf-16-le")
        value_start = align(key_end + 2)
        value_end = value_start + (2 * value_length if is_text else value_length)
        value = block[value_start:value_end]
        nodes.append((key, value, version_nodes(block, align(value_end), offset + length)))
        offset = align(offset + length)
    return nodes


def version_problems(block):
    if block is None:
        return ["no version resource (RT_VERSION 1)"]
    key, fixed, children = version_nodes(block, 0, len(block))[0]
    problems = []
    signature, _, file_ms, file_ls = struct.unpack_from("<IIII", fixed)
    if key != "VS_VERSION_INFO" or signature != 0xFEEF04BD:
        return ["the version resource is no VS_VERSION_INFO"]
    if (file_ms, file_ls) != (0x30000, 0):
        problems.append("file version %d.%d.%d.%d, expected 3.0.0.0"
                        % (file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF))
    strings = {name: value.decode("utf-16-le").rstrip("\0")
               for key, _, tables in children if key == "StringFileInfo"
               for _, _, table in tables for name, value, _ in table}
    for name, expected in (("FileVersion", "3.00"), ("ProductName", "PLIM"), ("OriginalFilename", "PLIM.EXE")):
        if strings.get(name) != expected:
            problems.append("%s is %r, expected %r" % (name, strings.get(name), expected))
    print("version resource: file version 3.0.0.0, " + ", ".join("%s %r" % item for item in sorted(strings.items())))
    return problems


def manifest_problems(text):
    if text is None:
        return ["no application manifest (RT_MANIFEST 1)"]
    print("manifest (%d bytes):" % len(text))
    print(text.decode("utf-8").strip())
    root = ElementTree.fromstring(text)
    problems = []
    if root.tag != ASM_V1 + "assembly" or root.get("manifestVersion") != "1.0":
        problems.append("the root element is %s, not an assembly of manifest version 1.0" % root.tag)
    # Nothing beyond these three: no dependency (such as the common controls),
    # no file, no assembly identity.
    extra = [child.tag for child in root
             if child.tag not in (ASM_V3 + "application", COMPATIBILITY + "compatibility", ASM_V3 + "trustInfo")]
    if extra:
        problems.append("the manifest holds more than the code page, the versions and asInvoker: %s" % extra)

    settings = root.findall(ASM_V3 + "application/" + ASM_V3 + "windowsSettings/*")
    code_pages = [setting.text for setting in settings if setting.tag == SETTINGS_2019 + "activeCodePage"]
    if code_pages != ["UTF-8"]:
        problems.append("activeCodePage is %r, expected one UTF-8" % code_pages)
    long_paths = [setting.text for setting in settings if setting.tag == SETTINGS_2016 + "longPathAware"]
    if long_paths != ["true"]:
        problems.append("longPathAware is %r, expected one true" % long_paths)
    others = [setting.tag for setting in settings
              if setting.tag not in (SETTINGS_2019 + "activeCodePage", SETTINGS_2016 + "longPathAware")]
    if others:
        problems.append("other Windows settings (such as dpiAware): %s" % others)

    found = {os_id.get("Id") for os_id in root.iter(COMPATIBILITY + "supportedOS")}
    if found != SUPPORTED_OS:
        problems.append("supported versions %s, expected Vista to Windows 10/11 %s" % (sorted(found), sorted(SUPPORTED_OS)))

    levels = [(level.get("level"), level.get("uiAccess", "false"))
              for level in root.iter(ASM_V3 + "requestedExecutionLevel")]
    if levels != [("asInvoker", "false")]:
        problems.append("requested execution level %r, expected asInvoker without uiAccess" % levels)
    return problems


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as f:
        image = f.read()
    problems = version_problems(read_resource(image, RT_VERSION, 1))
    problems += manifest_problems(read_resource(image, RT_MANIFEST, 1))
    for problem in problems:
        print("FAIL " + problem)
    print("resources: %s" % ("%d problems" % len(problems) if problems else "ok"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
