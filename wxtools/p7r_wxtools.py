"""The station software's wx utilities, as far as p7r_quillorn needs them.

A real station ships its own p7r_wxtools; this one stands in where there is
none (our demo and tests put this folder on sys.path themselves; the wheel
never installs it).
"""


class _MessageBoxes:
    """Message boxes for the operator."""

    def Error(self, message):
        """Shows `message` as an error and waits until the operator closes it."""
        import wx

        wx.MessageBox(message, "错误", wx.OK | wx.ICON_ERROR)


MB = _MessageBoxes()
