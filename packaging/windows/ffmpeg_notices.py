#!/usr/bin/env python3
"""Licence texts for the FFmpeg that goes into the Windows packages.

ffmpeg_notices.py FFMPEG_EXE PACKAGE_JSON OUT_DIR

The build's version and configuration are read from the executable itself (FFmpeg keeps
both as text in it), the build date from the npm package's package.json. Every library the
configuration enables gets the copyright file that Debian ships for the same library
(/usr/share/doc/<package>/copyright: its authors, licence and terms), next to the common
licence texts those files refer to. A library enabled in the build but missing from the
table below fails the run, so a newer FFmpeg cannot go out with a library left unnamed.
"""
import glob
import json
import os
import re
import sys

COMMON = "/usr/share/common-licenses"
DOC = "/usr/share/doc"

# configure switch -> (name, Debian copyright file's package glob, or the licence itself for
# the few Debian has no package of here). Switches that only turn on a Windows interface
# (DirectX video acceleration, the Windows text conversion) bring no third-party code.
LIBRARIES = {
    "gpl": None, "version3": None, "d3d11va": None, "dxva2": None, "iconv": None,
    "sdl2": ("SDL2", "libsdl2-2.0-0"),
    "fontconfig": ("Fontconfig", "libfontconfig1"),
    "gnutls": ("GnuTLS", "libgnutls30"),
    "libass": ("libass", "libass9"),
    "libbluray": ("libbluray", "libbluray2"),
    "libfreetype": ("FreeType", "libfreetype6"),
    "libmp3lame": ("LAME", "libmp3lame0"),
    "libopencore-amrnb": ("OpenCORE AMR-NB", "libopencore-amrnb0"),
    "libopencore-amrwb": ("OpenCORE AMR-WB", "libopencore-amrwb0"),
    "libopenjpeg": ("OpenJPEG", "libopenjp2-7"),
    "libopus": ("Opus", "libopus0"),
    "libshine": ("shine", "libshine3"),
    "libsnappy": ("Snappy", "libsnappy1v5"),
    "libsoxr": ("SoX Resampler", "libsoxr0"),
    "libtheora": ("Theora", "libtheora0"),
    "libtwolame": ("TwoLAME", "libtwolame0"),
    "libvpx": ("libvpx (VP8, VP9)", "libvpx[0-9]*"),
    "libwavpack": ("WavPack", "libwavpack1"),
    "libwebp": ("libwebp", "libwebp[0-9]*"),
    "libx264": ("x264", "libx264-*"),
    "libx265": ("x265", "libx265-*"),
    "libxml2": ("libxml2", "libxml2"),
    "libzimg": ("zimg", "libzimg2"),
    "lzma": ("XZ Utils (liblzma)", "liblzma5"),
    "zlib": ("zlib", "zlib1g"),
    "gmp": ("GMP", "libgmp10"),
    "libvidstab": ("vid.stab", "libvidstab1.1"),
    "libvorbis": ("Vorbis", "libvorbis0a"),
    "libvo-amrwbenc": ("VisualOn AMR-WB encoder", "=Apache-2.0"),
    "libmysofa": ("libmysofa", "libmysofa1"),
    "libspeex": ("Speex", "libspeex1"),
    "libxvid": ("Xvid", "libxvidcore4"),
    "libaom": ("AV1 (libaom)", "libaom[0-9]*"),
    "libmfx": ("Intel Media SDK dispatcher (Quick Sync)", "libmfx1"),
    "amf": ("AMD AMF headers", "=MIT"),
    "ffnvcodec": ("NVIDIA codec headers (NVENC, NVDEC)", "=MIT"),
    "cuvid": None, "nvenc": None, "nvdec": None,  # the headers above
    "avisynth": ("AviSynth headers (AviSynth itself is not included)", "=GPL-2"),
    "libopenmpt": ("libopenmpt", "libopenmpt0"),
}

MIT = """Permission is hereby granted, free of charge, to any person obtaining a copy of this
software and associated documentation files (the "Software"), to deal in the Software
without restriction, including without limitation the rights to use, copy, modify, merge,
publish, distribute, sublicense, and/or sell copies of the Software, and to permit persons
to whom the Software is furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all copies or
substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED,
INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR
PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE
FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR
OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER
DEALINGS IN THE SOFTWARE.
"""


def fail(message):
    sys.exit("ffmpeg_notices: " + message)


def read_build(exe):
    with open(exe, "rb") as f:
        data = f.read()
    conf = re.search(rb"--enable-gpl[ -~]*", data)
    if not conf:
        fail("no build configuration in %s" % exe)
    # A git snapshot names its revision; a release's number is the package's.
    snapshot = re.search(rb"N-\d+-g[0-9a-f]+", data)
    switches = [s[len("--enable-"):] for s in conf.group().decode().split()
                if s.startswith("--enable-")]
    return (snapshot.group().decode() if snapshot else None), conf.group().decode(), switches


def copyright_file(pattern):
    found = sorted(glob.glob(os.path.join(DOC, pattern, "copyright")))
    if not found:
        fail("no copyright file for %s in %s (is the library's Debian package installed?)"
             % (pattern, DOC))
    return found[0]


def write(path, text):
    with open(path, "w", encoding="utf-8", newline="\r\n") as f:
        f.write(text)


def main():
    exe, package_json, out = sys.argv[1:4]
    version, configuration, switches = read_build(exe)
    with open(package_json, encoding="utf-8") as f:
        package = json.load(f)
    build_date = package.get("ffmpeg", "?")
    version = version or package.get("version", "?")
    os.makedirs(out, exist_ok=True)
    for name in os.listdir(out):
        os.remove(os.path.join(out, name))

    unknown = [s for s in switches if s not in LIBRARIES]
    if unknown:
        fail("the build enables libraries this table does not name: " + ", ".join(unknown))

    used_common = {"GPL-3"}  # the build's own licence (--enable-gpl --enable-version3)
    rows = []
    with open(copyright_file("ffmpeg"), encoding="utf-8") as f:
        write(os.path.join(out, "FFmpeg.txt"), f.read())
    for switch in switches:
        entry = LIBRARIES[switch]
        if entry is None:
            continue
        name, source = entry
        file_name = re.sub(r"[^A-Za-z0-9.+-]+", "_", switch) + ".txt"
        if source.startswith("="):
            licence = source[1:]
            if licence == "MIT":
                write(os.path.join(out, file_name), name + "\n\n" + MIT)
            else:
                used_common.add(licence)
                file_name = licence + ".txt"
        else:
            with open(copyright_file(source), encoding="utf-8", errors="replace") as f:
                text = f.read()
            write(os.path.join(out, file_name), text)
            used_common.update(re.findall(r"/usr/share/common-licenses/([A-Za-z0-9.+-]+?)\.?(?=[\s'\")]|$)",
                                          text))
        rows.append("  %-48s %s" % (name, file_name))

    for licence in sorted(used_common):
        src = os.path.join(COMMON, licence)
        if os.path.isfile(src):
            with open(src, encoding="utf-8") as f:
                write(os.path.join(out, licence + ".txt"), f.read())

    write(os.path.join(out, "README.txt"), f"""FFmpeg in bin\\ffmpeg.exe

Build: FFmpeg {version} (a snapshot of {build_date}, the days of FFmpeg 4.1), a static
Windows build, licensed as a whole under the GNU General Public License version 3
(GPL-3.txt), as its configuration says:

  {configuration}

FFmpeg itself: FFmpeg.txt. The libraries built into it, each with the copyright file of the
same library as Debian distributes it (its authors and licence; Debian's versions are newer
than the ones in this build), and the common licence texts those files refer to:

{chr(10).join(rows)}

The source code of FFmpeg and of each of these libraries is published by its project under
the licence above; Ekranolog itself does not change FFmpeg and only starts ffmpeg.exe as a
separate program.
""")


if __name__ == "__main__":
    main()
