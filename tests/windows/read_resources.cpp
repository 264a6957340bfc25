// Reads back the resources of a built executable, as Windows sees them, and prints them as
// JSON for the window's tests: the icon group's images, the version block's strings and the
// manifest.
#include <windows.h>

#include <cstdio>
#include <string>

#include "support/win_json_text.hpp"

namespace {

using ekr::test::quoted;
using ekr::test::utf8;

#pragma pack(push, 2)
// Opens an executable as data and builds one JSON object from its resources, piece by piece in a
// string that is printed at the end. The icon images come from the group's header and the entries
// right behind it, so the packing must match the stored layout: 14 bytes for an entry, where
// default alignment would give 16. Missing resources leave an empty list, an empty object or null,
// and the JSON stays valid.
struct GroupEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bit_count;
  DWORD bytes;
  WORD id;
};
struct GroupHeader {
  WORD reserved, type, count;
};
#pragma pack(pop)

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  // Loading as data maps the file without running its code.
  HMODULE exe = LoadLibraryExW(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!exe) return 1;
  std::string out = "{\"icons\":[";
  if (HRSRC r = FindResourceW(exe, MAKEINTRESOURCEW(32512), RT_GROUP_ICON)) {
    const auto* group = static_cast<const GroupHeader*>(LockResource(LoadResource(exe, r)));
    const auto* entries = reinterpret_cast<const GroupEntry*>(group + 1);
    for (WORD i = 0; i < group->count; ++i) {
      // The width is one byte and cannot hold 256, so the format stores 0 for it.
      const int side = entries[i].width == 0 ? 256 : entries[i].width;
      out += (i ? "," : "") + std::string("{\"size\":") + std::to_string(side) +
             ",\"bits\":" + std::to_string(entries[i].bit_count) + "}";
    }
  }
  out += "],\"version\":{";
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
  std::string block(size, '\0');
  if (size && GetFileVersionInfoW(argv[1], 0, size, block.data())) {
    bool first = true;
    for (const wchar_t* key : {L"CompanyName", L"FileDescription", L"ProductName", L"FileVersion",
                               L"ProductVersion"}) {
      wchar_t* value = nullptr;
      UINT len = 0;
      const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
      // A string that the block lacks is left out, and first keeps the commas right.
      if (VerQueryValueW(block.data(), path.c_str(), reinterpret_cast<void**>(&value), &len)) {
        out += (first ? "" : ",") + quoted(utf8(key)) + ":" + quoted(utf8(value));
        first = false;
      }
    }
  }
  out += "},\"manifest\":";
  HRSRC m = FindResourceW(exe, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  // The resource has no terminating NUL, so its length comes from SizeofResource.
  out += m ? quoted(std::string(static_cast<const char*>(LockResource(LoadResource(exe, m))),
                                SizeofResource(exe, m)))
           : "null";
  out += "}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
