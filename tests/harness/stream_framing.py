"""How the test servers cut and frame the streams they serve: ICY metadata
blocks between the audio bytes, and an MPEG transport stream cut into
segments that each start with the tables a demuxer needs first."""

ICY_METAINT = 8192
TS_PACKET = 188


def icy_block(title):
    """The ICY metadata block that carries this StreamTitle."""
    text = ("StreamTitle='%s';" % title).encode()
    blocks = (len(text) + 15) // 16
    return bytes([blocks]) + text.ljust(blocks * 16, b"\0")


class IcyFraming:
    """Puts a metadata block after every ICY_METAINT bytes of audio, counted
    across the pieces given to it."""

    def __init__(self):
        self.until_meta = ICY_METAINT

    def frame(self, piece, title):
        """The piece with the blocks that fall due in it; title() gives each
        block's StreamTitle when it is due."""
        out = b""
        while piece:
            take = min(len(piece), self.until_meta)
            out += piece[:take]
            piece = piece[take:]
            self.until_meta -= take
            if self.until_meta == 0:
                out += icy_block(title())
                self.until_meta = ICY_METAINT
        return out


def ts_cuts(stream, seconds):
    """Where to cut a transport stream of this many seconds into segments of
    about a second: at the first PAT packet a second's share of bytes on
    from the last cut. Starts with 0 and ends with len(stream)."""
    tables = [at for at in range(0, len(stream) - TS_PACKET + 1, TS_PACKET)
              if stream[at] == 0x47 and ((stream[at + 1] & 0x1F) << 8 | stream[at + 2]) == 0]
    per_segment = len(stream) / seconds
    cuts = [0]
    for at in tables:
        if at - cuts[-1] >= per_segment:
            cuts.append(at)
    cuts.append(len(stream))
    return cuts
