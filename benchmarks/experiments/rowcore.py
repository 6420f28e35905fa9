"""The row core alone (undoing the PNG row filters, no inflater, no
interpreter) on the real files' inflated streams, built from the sources
with the machine's compiler, beside the same core built with the kernels of
another revision: what a change of the kernels saves, without the noise of
the inflater and the module around them.

    python -m benchmarks.experiments.rowcore [--against REV] [--rounds N] [--repeat N]

--against REV (default HEAD~1) takes src/Morvane/core/kernels.cpp from git
revision REV. The two programs run in turn, N rounds; the figure is the
minimum over all rounds of one decode's time.
"""

from __future__ import annotations

import argparse
import os
import shutil
import struct
import subprocess
import tempfile
import zlib
from pathlib import Path

from benchmarks import _common as C

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
SOURCES = ROOT / "src" / "Morvane"


def inflated(png: bytes) -> bytes:
    """The 12-byte header rowcore.cpp reads, then the inflated IDAT data."""
    pos, idat, header = 8, [], b""
    while pos < len(png):
        (n,) = struct.unpack(">I", png[pos : pos + 4])
        kind, body = png[pos + 4 : pos + 8], png[pos + 8 : pos + 8 + n]
        if kind == b"IHDR":
            width, height, _, colour = struct.unpack(">IIBB", body[:10])
            header = struct.pack("<III", width, height, 4 if colour == 6 else 3)
        elif kind == b"IDAT":
            idat.append(body)
        pos += 12 + n
    return header + zlib.decompress(b"".join(idat))


def build(kernels: Path, out: Path) -> None:
    compiler = os.environ.get("CXX") or shutil.which("c++") or "g++"
    subprocess.run(
        [
            compiler,
            "-std=c++17",
            "-O3",
            "-DNDEBUG",
            f"-I{SOURCES}",
            str(HERE / "rowcore.cpp"),
            str(SOURCES / "core" / "pngrows.cpp"),
            str(kernels),
            "-o",
            str(out),
        ],
        check=True,
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--against", default="HEAD~1")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=100)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        old = work / "kernels-old.cpp"
        old.write_text(
            subprocess.run(
                ["git", "show", f"{args.against}:src/Morvane/core/kernels.cpp"],
                cwd=ROOT,
                check=True,
                capture_output=True,
                text=True,
            ).stdout
        )
        build(SOURCES / "core" / "kernels.cpp", work / "new")
        build(old, work / "old")
        files = []
        for name, png in C.real_files():
            path = work / f"{name}.raw"
            path.write_bytes(inflated(png))
            files.append((name, path))
        best = {}
        for _ in range(args.rounds):
            for which in ("old", "new"):
                out = subprocess.run(
                    [str(work / which), str(args.repeat), *(str(p) for _, p in files)],
                    check=True,
                    capture_output=True,
                    text=True,
                ).stdout.split()
                for (name, _), value in zip(files, out):
                    best[name, which] = min(best.get((name, which), float("inf")), float(value))
    print(f"row core alone, minimum of {args.rounds} rounds x {args.repeat}: {args.against} against the work tree")
    print(f"{'file':18} {'before':>10} {'now':>10} {'now/before':>11}")
    for name, _ in files:
        before, now = best[name, "old"], best[name, "new"]
        print(f"{name:18} {before:8.1f}us {now:8.1f}us {now / before:11.3f}")


if __name__ == "__main__":
    main()
