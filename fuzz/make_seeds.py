#!/usr/bin/env python3
"""Writes the seed corpora in corpus/<target>/: small valid files and broken
ones (bad counts, truncation, malformed text). Run from anywhere; the files
are committed, so this only needs rerunning when a seed is added."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

TETRA = [((0, 0, 0), (0, 1, 0), (1, 0, 0)), ((0, 0, 0), (1, 0, 0), (0, 0, 1)),
         ((0, 0, 0), (0, 0, 1), (0, 1, 0)), ((1, 0, 0), (0, 1, 0), (0, 0, 1))]


def binary_stl(facets, count=None, header=b"seed", tail=b""):
    out = header.ljust(80, b"\0")[:80]
    out += struct.pack("<i", len(facets) if count is None else count)
    for tri in facets:
        out += struct.pack("<3f", 0, 0, 0)
        for p in tri:
            out += struct.pack("<3f", *p)
        out += b"\0\0"
    return out + tail


def text_facets(facets, nl="\n"):
    s = ""
    for tri in facets:
        s += "facet normal 0 0 0" + nl + " outer loop" + nl
        for p in tri:
            s += "  vertex %g %g %g" % p + nl
        s += " endloop" + nl + "endfacet" + nl
    return s


def text_stl(facets, nl="\n", end=True):
    return ("solid seed" + nl + text_facets(facets, nl) + ("endsolid seed" + nl if end else "")).encode()


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def stl_seeds():
    t = "fuzz_stl"
    write(t, "bin_tetra", binary_stl(TETRA))
    write(t, "bin_one", binary_stl(TETRA[:1]))
    write(t, "bin_count_zero", binary_stl([], count=0))
    write(t, "bin_count_negative", binary_stl(TETRA[:1], count=-1))
    write(t, "bin_truncated", binary_stl(TETRA, count=4)[:-30])
    write(t, "bin_count_huge", binary_stl(TETRA[:1], count=0x7FFFFFFF))
    write(t, "bin_trailing_bytes", binary_stl(TETRA[:2], tail=b"\0" * 7))
    write(t, "bin_solid_header", binary_stl(TETRA, header=b"solid but binary"))
    write(t, "bin_nan_inf", binary_stl([((float("nan"), 0, 0), (float("inf"), 1, 0), (1, -float("inf"), 0))]))
    write(t, "short_header", b"\0" * 83)
    write(t, "empty", b"")
    write(t, "text_tetra", text_stl(TETRA))
    write(t, "text_crlf", text_stl(TETRA[:1], nl="\r\n"))
    write(t, "text_no_endsolid", text_stl(TETRA[:2], end=False))
    write(t, "text_bad_number", b"solid x\nfacet normal 0 0 1\n outer loop\n vertex 1 2 x\n")
    write(t, "text_empty_solid", b"solid\nendsolid\n")
    write(t, "text_upper_case", text_stl(TETRA).upper())
    write(t, "text_cr_only_tabs", text_stl(TETRA[:2], nl="\r").replace(b" ", b"\t"))
    write(t, "text_overflow", text_stl(TETRA[:1]).replace(b"vertex 0 1 0", b"vertex 1e400 1 -1e400"))
    write(t, "bin_count_smaller", binary_stl(TETRA, count=1))
    write(t, "text_exponents", b"solid e\nfacet normal +1e0 -0 0\nouter loop\nvertex 1e39 -1e-46 .5\n"
          b"vertex 1. 2.5E+1 -3\nvertex 0 0 0\nendloop\nendfacet\nendsolid e\n")


def stl_text_seeds():
    # Bodies that follow the harness's own "solid" line.
    t = "fuzz_stl_text"
    write(t, "tetra", (text_facets(TETRA) + "endsolid\n").encode())
    write(t, "one_crlf", (text_facets(TETRA[:1], "\r\n") + "endsolid\r\n").encode())
    write(t, "tabs", (text_facets(TETRA[:1]).replace(" ", "\t") + "endsolid").encode())
    write(t, "missing_endloop", b"facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
          b"endfacet\nendsolid\n")
    write(t, "two_vertices", b"facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nendloop\nendfacet\n")
    write(t, "empty", b"")
    write(t, "mixed_case_cr", (text_facets(TETRA[:2], "\r").title() + "EndSolid\r").encode())
    write(t, "numbers_odd", b"facet normal nan inf -inf\nouter loop\nvertex 0x1p3 1e400 -0\nvertex 1,5 2 3\n"
          b"vertex 4 5 6\nendloop\nendfacet\nendsolid\n")


def obj_seeds():
    t = "fuzz_obj"
    verts = "".join("v %g %g %g\n" % p for p in TETRA[0] + ((0, 0, 1),))
    write(t, "tetra", (verts + "f 1 2 3\nf 1 3 4\nf 1 4 2\nf 2 4 3\n").encode())
    write(t, "slashes", (verts + "vt 0 0\nvn 0 0 1\nf 1/1/1 2/1/1 3/1/1\nf 1//1 3//1 4//1\n").encode())
    write(t, "quad", (verts + "f 1 2 3 4\n").encode())
    write(t, "no_faces", verts.encode())
    write(t, "no_vertices", b"f 1 2 3\n")
    write(t, "out_of_range", (verts + "f 1 2 9\nf 0 1 2\n").encode())
    write(t, "negative", (verts + "f -1 -2 -3\n").encode())
    write(t, "short_vertex", b"v 1 2\nv 3\nv\nf 1 2 3\n")
    write(t, "tabs_and_crlf", (verts.replace("\n", "\r\n") + "f\t1\t2\t3\r\nf 1 2 3\r\n").encode())
    write(t, "long_line", (verts + "# " + "x" * 300 + "\nf 1 2 3 " + " " * 260 + "\n").encode())
    write(t, "long_lines_whole", (verts + "# " + "x" * 300 + "v 7 8 9\nv" + "\t" * 3000 + "1 1 1\n"
                                   "f 1 2 3" + " " * 5000 + "\nf 5 1 2\n").encode())
    write(t, "cr_only_tabs", (verts.replace("\n", "\r").replace(" ", "\t") + "f\t1\t2\t3\rf\v1\f3\t4\r").encode())
    write(t, "not_finite", (verts + "v 1e400 0 0\nv nan 1 1\nv 0 -inf 0\nf 1 2 3\nf 5 6 7\n").encode())
    write(t, "comments", b"# c\no obj\ng grp\nv 0 0 0\nv 1 0 0\nv 0 1 0\n\nf 1 2 3\n")
    write(t, "empty", b"")


def roundtrip_seeds():
    # res byte, mode byte, then the mode's data (see fuzz_roundtrip.cpp).
    t = "fuzz_roundtrip"
    cube = [(0, 0, 0), (16, 0, 0), (0, 16, 0), (16, 16, 0), (0, 0, 16), (16, 0, 16), (0, 16, 16), (16, 16, 16)]
    cube_faces = [(0, 2, 1), (1, 2, 3), (4, 5, 6), (5, 7, 6), (0, 1, 4), (1, 5, 4),
                  (2, 6, 3), (3, 6, 7), (0, 4, 2), (2, 4, 6), (1, 3, 5), (3, 7, 5)]
    lattice = bytes([len(cube) - 3]) + bytes(c & 0xFF for p in cube for c in p)
    write(t, "soup_cube", bytes([8, 0]) + lattice + bytes(i for f in cube_faces for i in f))
    write(t, "soup_flat", bytes([20, 0, 1]) + bytes([0, 0, 0, 16, 0, 0, 0, 16, 0, 16, 16, 0]) + bytes([0, 1, 2, 1, 3, 2]))
    nan = struct.pack("<f", float("nan"))
    raw = b"".join(struct.pack("<3f", *p) for p in [(0, 0, 0), (1, 0, 0), (0, 1, 0)])
    write(t, "soup_raw", bytes([12, 1, 0]) + raw + bytes([0, 1, 2]))
    write(t, "soup_raw_nan", bytes([12, 1, 0]) + nan * 3 + raw[12:] + bytes([0, 1, 2]))
    write(t, "ico_round", bytes([16, 2, 0, 0, 0]) + bytes([64] * 12))
    write(t, "ico_spiky", bytes([31, 2, 3, 250, 7]) + bytes([0, 255, 10, 200, 40, 90, 255, 0, 128, 3, 77, 255]))
    write(t, "box_and_ico", bytes([24, 3, 0, 16, 0, 16, 0, 16]) + bytes([8, 0, 0]) + bytes([64] * 12))
    write(t, "thin_box", bytes([16, 3, 0, 1, 240, 16, 0, 32]) + bytes([100, 100, 100]) + bytes([10] * 12))
    write(t, "ico_in_box", bytes([10, 6, 0, 0, 0]) + bytes([64] * 12) + bytes([0, 0, 0, 40]))
    write(t, "ico_box_cut", bytes([10, 6, 0, 0, 0]) + bytes([200] * 12) + bytes([16, 0, 0, 20]))


def operations_seeds():
    # res, operation, distance bytes, then two icosahedra (centre bytes, twelve radii).
    t = "fuzz_operations"
    ico_a = bytes([0, 0, 0]) + bytes([64] * 12)
    ico_b = bytes([8, 4, 0]) + bytes([64] * 12)
    for name, op, dist in [("union", 0, 0), ("intersection_rays", 1 | 8, 40), ("difference_hash", 2 | 16 | 32, 90),
                           ("reverse_successive", 3 | 24 | 32, 200), ("solid_mesh_shrink", 4 | 8 | 64, 50),
                           ("solid_mesh_hash_shrink", 4 | 16 | 64, 70), ("successive_zero", 24, 0)]:
        write(t, name, bytes([12, op, dist]) + ico_a + ico_b)


if __name__ == "__main__":
    stl_seeds()
    stl_text_seeds()
    roundtrip_seeds()
    obj_seeds()
    operations_seeds()
