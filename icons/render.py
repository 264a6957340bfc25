#!/usr/bin/python3
"""Renders ekranolog.svg into the PNG sizes the window and the tray use.

Needs the Debian packages python3-gi, gir1.2-gdkpixbuf-2.0 and librsvg2-common (the
SVG loader of gdk-pixbuf). Run it from anywhere after editing the drawing; the PNGs are
kept in the repository so a build does not need these packages.
"""
import os

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

SIZES = (16, 24, 32, 48, 64, 256)
HERE = os.path.dirname(os.path.abspath(__file__))

for size in SIZES:
    pix = GdkPixbuf.Pixbuf.new_from_file_at_size(os.path.join(HERE, "ekranolog.svg"), size, size)
    assert (pix.get_width(), pix.get_height()) == (size, size), (size, pix.get_width())
    pix.savev(os.path.join(HERE, f"ekranolog-{size}.png"), "png", ["compression"], ["9"])
    print(f"ekranolog-{size}.png")
