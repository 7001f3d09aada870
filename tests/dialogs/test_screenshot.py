"""A picture of the open station information dialog, as the operator sees it
(build/dialog.png), with the Chinese labels rendered."""

import shutil
import subprocess
import sys

import pytest

from dialog_support import AS_READ, INFO, fields, write_info
from support import ROOT

PICTURE = ROOT / "build" / "dialog.png"


def has_cjk_font():
    if shutil.which("fc-list") is None:
        return False
    out = subprocess.run(["fc-list", ":lang=zh"], capture_output=True, text=True, timeout=30)
    return bool(out.stdout.strip())


def test_a_picture_of_the_open_dialog(qln, wx_app, destroy, station, mb, operator):
    import wx

    if sys.platform == "win32":
        pytest.skip("looks for a Chinese font with fontconfig's fc-list, a Linux program, which Windows can't start")
    if not has_cjk_font():
        pytest.skip("needs a font with Chinese glyphs (Debian package fonts-wqy-zenhei)")
    write_info(station, INFO)
    dialog = qln.MESInfoDialog(None)
    destroy(dialog)
    taken = []

    def script():
        for _ in range(10):  # lets GTK finish drawing
            yield
        rect = dialog.GetScreenRect()
        bitmap = wx.Bitmap(rect.width, rect.height)
        memory = wx.MemoryDC(bitmap)
        memory.Blit(0, 0, rect.width, rect.height, wx.ScreenDC(), rect.x, rect.y)
        memory.SelectObject(wx.NullBitmap)
        PICTURE.parent.mkdir(parents=True, exist_ok=True)
        taken.append(bitmap.SaveFile(str(PICTURE), wx.BITMAP_TYPE_PNG))
        yield from operator.click(dialog.m_button5)

    assert operator.run_modal(dialog, script) == wx.ID_CANCEL
    assert taken == [True]
    assert fields(dialog) == AS_READ
    image = wx.Image(str(PICTURE))
    assert (image.GetWidth(), image.GetHeight()) == tuple(dialog.GetSize())
    # Each label's area holds dark (text) pixels next to light background ones.
    for label in (dialog.m_staticText7, dialog.m_staticText8, dialog.m_staticText10, dialog.m_staticText11):
        r = label.GetRect()
        shades = {image.GetRed(x, y) // 64
                  for x in range(r.x, r.x + r.width) for y in range(r.y, r.y + r.height)}
        assert 0 in shades and 3 in shades, label.GetLabel()
