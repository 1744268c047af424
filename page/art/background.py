#!/usr/bin/env python3
"""Writes the launcher background as an SVG: a stone hall seen in one-point perspective,
a stair in the middle rising to a doorway, braziers on both sides.

Every stone is a polygon projected from world coordinates and shaded from the fire lights,
so the perspective and the light stay consistent however the layout below is changed.
Seeded: the same seed gives the same picture.

usage: background.py OUT.svg [SEED]
"""
import math
import random
import sys

W, H = 1920, 1080
FOCAL, CX, CY = 1100.0, W / 2, 400.0       # CY is the horizon (eye height)
FLOOR, LANDING = -1.9, -0.1                  # heights, metres; camera at 0
HALL_X, FAR_Z = 5.0, 16.0
STAIR_X, STAIR_Z0, STAIR_Z1, STEPS = 1.6, 5.0, 14.0, 12
DOOR_X, DOOR_SPRING = 1.35, 1.9              # half width; arch springs at this height

# name, position, colour (linear), strength
LIGHTS = []
BRAZIERS = [(-3.2, 6.0, 1.15), (3.2, 6.0, 1.15), (-3.8, 11.0, 1.0), (3.8, 11.0, 1.0)]
for bx, bz, _ in BRAZIERS:
    LIGHTS.append(((bx, FLOOR + 1.6, bz), (1.0, 0.46, 0.15), 1.5))
# Light falling through the doorway: faint and a little colder than the fires.
LIGHTS.append(((0.0, 1.2, FAR_Z + 0.6), (0.55, 0.42, 0.32), 0.9))
AMBIENT = (0.006, 0.0055, 0.006)


def proj(p):
    x, y, z = p
    return CX + FOCAL * x / z, CY - FOCAL * y / z


def shade(p, n, albedo):
    """Linear RGB light reflected at point p with normal n."""
    r, g, b = (a * albedo[i] for i, a in enumerate(AMBIENT))
    for (lx, ly, lz), col, power in LIGHTS:
        dx, dy, dz = lx - p[0], ly - p[1], lz - p[2]
        d2 = dx * dx + dy * dy + dz * dz
        d = math.sqrt(d2)
        lam = max(0.0, (n[0] * dx + n[1] * dy + n[2] * dz) / d)
        f = power * (0.15 + 0.85 * lam) / (0.3 + d2 * (1.0 + 0.08 * d))
        r += f * col[0] * albedo[0]
        g += f * col[1] * albedo[1]
        b += f * col[2] * albedo[2]
    return r, g, b


def to_srgb(c, exposure=1.0):
    out = []
    for v in c:
        v = 1.0 - math.exp(-v * exposure)       # soft roll-off instead of clipping
        v = 12.92 * v if v <= 0.0031308 else 1.055 * v ** (1 / 2.4) - 0.055
        out.append(max(0, min(255, round(v * 255))))
    return "#%02x%02x%02x" % tuple(out)


class Canvas:
    def __init__(self, rng):
        self.rng = rng
        self.parts = []

    def poly(self, pts3, n, albedo, gap=0.0, extra=""):
        """A world-space polygon, shrunk by gap metres towards its centre to leave a mortar joint."""
        centre = tuple(sum(p[i] for p in pts3) / len(pts3) for i in range(3))
        colour = to_srgb(shade(centre, n, albedo))
        if gap:
            pts3 = [self._shrink(p, centre, gap) for p in pts3]
        pts = " ".join("%.1f,%.1f" % proj(p) for p in pts3)
        self.parts.append(f'<polygon points="{pts}" fill="{colour}"{extra}/>')

    @staticmethod
    def _shrink(p, c, gap):
        d = [p[i] - c[i] for i in range(3)]
        # per axis, so that rectangles keep even joints on all four sides
        return tuple(c[i] + (d[i] - math.copysign(min(gap, abs(d[i]) * 0.4), d[i]) if d[i] else 0)
                     for i in range(3))

    def raw(self, s):
        self.parts.append(s)


def stone_albedo(rng, base=(0.50, 0.44, 0.38)):
    k = rng.uniform(0.8, 1.12)
    t = rng.uniform(-0.02, 0.02)
    return (base[0] * k + t, base[1] * k, base[2] * k - t)


MORTAR = (0.12, 0.10, 0.09)


def course_wall(cv, rng, corner, u_axis, v_axis, u_len, v_len, n, row_h, block_w, holes=()):
    """Stone courses on a plane: corner + u*u_axis + v*v_axis; holes are (u0, u1, v0, v1)."""
    def at(u, v):
        return tuple(corner[i] + u * u_axis[i] + v * v_axis[i] for i in range(3))
    cv.poly([at(0, 0), at(u_len, 0), at(u_len, v_len), at(0, v_len)], n, MORTAR)
    v = 0.0
    row = 0
    while v < v_len - 1e-6:
        h = min(row_h * rng.uniform(0.85, 1.15), v_len - v)
        u = -rng.uniform(0, block_w) if row % 2 else -rng.uniform(0, block_w * 0.5)
        while u < u_len - 1e-6:
            w = block_w * rng.uniform(0.7, 1.35)
            u0, u1 = max(u, 0.0), min(u + w, u_len)
            if u1 - u0 > 0.05 and not any(a < (u0 + u1) / 2 < b and c < v + h / 2 < d for a, b, c, d in holes):
                cv.poly([at(u0, v), at(u1, v), at(u1, v + h), at(u0, v + h)], n,
                        stone_albedo(rng), gap=0.018)
            u += w
        v += h
        row += 1


def hall(cv, rng):
    # far wall, with the doorway left open (drawn afterwards)
    course_wall(cv, rng, (-HALL_X, LANDING, FAR_Z), (1, 0, 0), (0, 1, 0), 2 * HALL_X, 8.0,
                (0, 0, -1), 0.42, 0.95)
    # side walls
    for side in (-1, 1):
        course_wall(cv, rng, (side * HALL_X, FLOOR, 1.5), (0, 0, 1), (0, 1, 0), FAR_Z - 1.5, 10.0,
                    (-side, 0, 0), 0.45, 1.0)
    # floor flagstones
    fz = 1.5
    while fz < STAIR_Z1:
        d = rng.uniform(0.8, 1.1)
        fx = -HALL_X - rng.uniform(0, 1.0)
        while fx < HALL_X:
            w = rng.uniform(0.8, 1.3)
            x0, x1 = max(fx, -HALL_X), min(fx + w, HALL_X)
            cv.poly([(x0, FLOOR, fz), (x1, FLOOR, fz), (x1, FLOOR, fz + d), (x0, FLOOR, fz + d)],
                    (0, 1, 0), stone_albedo(rng, (0.42, 0.38, 0.34)), gap=0.02)
            fx += w
        fz += d
    # front face of the raised landing beside the stair
    for side in (-1, 1):
        x0, x1 = sorted((side * STAIR_X, side * HALL_X))
        course_wall(cv, rng, (x0, FLOOR, STAIR_Z1), (1, 0, 0), (0, 1, 0), x1 - x0, LANDING - FLOOR,
                    (0, 0, -1), 0.45, 0.9)


def stair(cv, rng):
    rise = (LANDING - FLOOR) / STEPS
    depth = (STAIR_Z1 - STAIR_Z0) / STEPS
    for i in reversed(range(STEPS)):
        y0, y1 = FLOOR + rise * i, FLOOR + rise * (i + 1)
        z0, z1 = STAIR_Z0 + depth * i, STAIR_Z0 + depth * (i + 1)
        # tread: worn, slightly lighter stone; a nosing edge catches the light
        x = -STAIR_X
        while x < STAIR_X - 1e-6:
            w = min(rng.uniform(0.6, 1.1), STAIR_X - x)
            cv.poly([(x, y1, z0), (x + w, y1, z0), (x + w, y1, z1), (x, y1, z1)], (0, 1, 0),
                    stone_albedo(rng, (0.52, 0.47, 0.41)), gap=0.012)
            x += w
        # riser, in shadow under the nosing
        cv.poly([(-STAIR_X, y0, z0), (STAIR_X, y0, z0), (STAIR_X, y1, z0), (-STAIR_X, y1, z0)],
                (0, 0, -1), (0.22, 0.19, 0.17))
        cv.poly([(-STAIR_X, y1 - rise * 0.18, z0), (STAIR_X, y1 - rise * 0.18, z0),
                 (STAIR_X, y1, z0), (-STAIR_X, y1, z0)], (0, 0.5, -1), (0.6, 0.53, 0.46))


def pillars(cv, rng):
    for side in (-1, 1):
        for pz in (13.0, 8.6, 3.6):
            inner = side * (HALL_X - 0.55)
            outer = side * HALL_X
            # inner face (faces the middle of the hall)
            course_wall(cv, rng, (inner, FLOOR, pz), (0, 0, 1), (0, 1, 0), 0.9, 10.0,
                        (-side, 0, 0), 0.5, 0.9)
            # front face
            x0, x1 = sorted((inner, outer))
            course_wall(cv, rng, (x0, FLOOR, pz), (1, 0, 0), (0, 1, 0), x1 - x0, 10.0,
                        (0, 0, -1), 0.5, 0.6)


def doorway(cv, out):
    # opening: dim light beyond, brighter low down where it spills over the threshold
    pts = []
    for k in range(0, 33):
        a = math.pi * k / 32
        pts.append((DOOR_X * math.cos(a), DOOR_SPRING + DOOR_X * math.sin(a), FAR_Z))
    pts = [(DOOR_X, LANDING, FAR_Z)] + pts + [(-DOOR_X, LANDING, FAR_Z)]
    path = " ".join("%.1f,%.1f" % proj(p) for p in pts)
    top = proj((0, DOOR_SPRING + DOOR_X, FAR_Z))[1]
    bottom = proj((0, LANDING, FAR_Z))[1]
    out.append(f'<linearGradient id="doorGlow" gradientUnits="userSpaceOnUse" x1="0" y1="{top:.0f}" x2="0" y2="{bottom:.0f}">'
               '<stop offset="0" stop-color="#1a1512"/><stop offset="0.6" stop-color="#4a3424"/>'
               '<stop offset="1" stop-color="#8a5c36"/></linearGradient>')
    cv.raw(f'<polygon points="{path}" fill="url(#doorGlow)"/>')
    # voussoirs around the arch
    ring = []
    for k in range(0, 13):
        a0, a1 = math.pi * k / 13, math.pi * (k + 1) / 13
        r0, r1 = DOOR_X, DOOR_X + 0.38
        q = [(r0 * math.cos(a0), DOOR_SPRING + r0 * math.sin(a0), FAR_Z - 0.01),
             (r1 * math.cos(a0), DOOR_SPRING + r1 * math.sin(a0), FAR_Z - 0.01),
             (r1 * math.cos(a1), DOOR_SPRING + r1 * math.sin(a1), FAR_Z - 0.01),
             (r0 * math.cos(a1), DOOR_SPRING + r0 * math.sin(a1), FAR_Z - 0.01)]
        ring.append(q)
    for q in ring:
        cv.poly(q, (0, 0, -1), (0.62, 0.55, 0.46), gap=0.02)
    for side in (-1, 1):
        x0, x1 = sorted((side * DOOR_X, side * (DOOR_X + 0.38)))
        y = LANDING
        while y < DOOR_SPRING - 1e-6:
            h = min(0.42, DOOR_SPRING - y)
            cv.poly([(x0, y, FAR_Z - 0.01), (x1, y, FAR_Z - 0.01), (x1, y + h, FAR_Z - 0.01),
                     (x0, y + h, FAR_Z - 0.01)], (0, 0, -1), (0.6, 0.53, 0.45), gap=0.02)
            y += h


def flame_path(rng, cx, base, w, h):
    """A flickering tongue of fire: a closed curve from the bowl's rim to a wavering tip."""
    tipx = cx + rng.uniform(-0.18, 0.18) * w
    l1 = cx - w / 2 + rng.uniform(-0.05, 0.05) * w
    r1 = cx + w / 2 + rng.uniform(-0.05, 0.05) * w
    return (f"M{l1:.1f},{base:.1f} C{l1 - w * 0.05:.1f},{base - h * 0.45:.1f} "
            f"{tipx - w * 0.25:.1f},{base - h * 0.6:.1f} {tipx:.1f},{base - h:.1f} "
            f"C{tipx + w * 0.22:.1f},{base - h * 0.62:.1f} {r1 + w * 0.05:.1f},{base - h * 0.45:.1f} "
            f"{r1:.1f},{base:.1f} Z")


def braziers(cv, rng, defs):
    defs.append('<radialGradient id="glow"><stop offset="0" stop-color="#ffb060" stop-opacity="0.55"/>'
                '<stop offset="0.25" stop-color="#ff8a30" stop-opacity="0.22"/>'
                '<stop offset="0.6" stop-color="#c04a10" stop-opacity="0.07"/>'
                '<stop offset="1" stop-color="#c04a10" stop-opacity="0"/></radialGradient>')
    defs.append('<linearGradient id="bowl" x1="0" y1="0" x2="0" y2="1">'
                '<stop offset="0" stop-color="#7a3c14"/><stop offset="0.25" stop-color="#2a160c"/>'
                '<stop offset="1" stop-color="#0c0806"/></linearGradient>')
    defs.append('<linearGradient id="fireOuter" x1="0" y1="1" x2="0" y2="0">'
                '<stop offset="0" stop-color="#ff7a1a"/><stop offset="0.6" stop-color="#e0440c"/>'
                '<stop offset="1" stop-color="#a01e04" stop-opacity="0"/></linearGradient>')
    defs.append('<linearGradient id="fireInner" x1="0" y1="1" x2="0" y2="0">'
                '<stop offset="0" stop-color="#fff2c0"/><stop offset="0.5" stop-color="#ffc04a"/>'
                '<stop offset="1" stop-color="#ff8a20" stop-opacity="0"/></linearGradient>')
    defs.append('<filter id="soft" x="-50%" y="-50%" width="200%" height="200%">'
                '<feGaussianBlur stdDeviation="2.2"/></filter>')
    # far pair first so the near pair overlaps them
    for bx, bz, size in sorted(BRAZIERS, key=lambda b: -b[1]):
        s = FOCAL / bz                              # pixels per metre at this depth
        rim_y = FLOOR + 1.15
        cx, ry = proj((bx, rim_y, bz))
        _, fy = proj((bx, FLOOR, bz))
        bw = 0.42 * size * s                        # bowl half width
        # tripod stand
        leg = 0.35 * s
        cv.raw(f'<path d="M{cx - bw * 0.3:.1f},{ry + bw * 0.4:.1f} L{cx - leg:.1f},{fy:.1f} '
               f'M{cx + bw * 0.3:.1f},{ry + bw * 0.4:.1f} L{cx + leg:.1f},{fy:.1f} '
               f'M{cx:.1f},{ry + bw * 0.5:.1f} L{cx:.1f},{fy + 0.04 * s:.1f}" '
               f'stroke="#140c08" stroke-width="{0.05 * s:.1f}" stroke-linecap="round" fill="none"/>')
        cv.raw(f'<path d="M{cx - leg * 0.55:.1f},{(ry + fy) / 2 + 0.2 * s:.1f} H{cx + leg * 0.55:.1f}" '
               f'stroke="#1a0f09" stroke-width="{0.03 * s:.1f}"/>')
        # bowl
        cv.raw(f'<path d="M{cx - bw:.1f},{ry:.1f} C{cx - bw:.1f},{ry + bw * 0.7:.1f} {cx - bw * 0.4:.1f},{ry + bw * 0.75:.1f} {cx:.1f},{ry + bw * 0.75:.1f} '
               f'C{cx + bw * 0.4:.1f},{ry + bw * 0.75:.1f} {cx + bw:.1f},{ry + bw * 0.7:.1f} {cx + bw:.1f},{ry:.1f} Z" fill="url(#bowl)"/>')
        # flames
        fire = []
        for k in range(5):
            off = (k - 2) / 2.0 * bw * 0.55
            hh = bw * rng.uniform(1.4, 2.3) * (1.25 if k == 2 else 1.0)
            fire.append(f'<path d="{flame_path(rng, cx + off, ry + 2, bw * 0.75, hh)}" fill="url(#fireOuter)"/>')
        for k in range(3):
            off = (k - 1) * bw * 0.35
            hh = bw * rng.uniform(0.9, 1.4)
            fire.append(f'<path d="{flame_path(rng, cx + off, ry + 2, bw * 0.5, hh)}" fill="url(#fireInner)"/>')
        cv.raw('<g filter="url(#soft)">' + "".join(fire) + "</g>")
        # glowing coals on the rim
        cv.raw(f'<ellipse cx="{cx:.1f}" cy="{ry + 1:.1f}" rx="{bw:.1f}" ry="{bw * 0.12:.1f}" fill="#ffb050" opacity="0.9"/>')
        # sparks drifting up
        for _ in range(10):
            sx = cx + rng.gauss(0, bw * 0.5)
            sy = ry - rng.uniform(bw * 1.2, bw * 4.5)
            cv.raw(f'<circle cx="{sx:.1f}" cy="{sy:.1f}" r="{rng.uniform(0.6, 1.5) * s / 180:.1f}" fill="#ffc070" opacity="{rng.uniform(0.3, 0.9):.2f}"/>')
        # halo of light around the fire
        gr = 2.6 * s
        cv.raw(f'<circle cx="{cx:.1f}" cy="{ry - bw:.1f}" r="{gr:.1f}" fill="url(#glow)"/>')


def main():
    out_path = sys.argv[1]
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    rng = random.Random(seed)
    cv = Canvas(rng)
    defs = []
    hall(cv, rng)
    doorway(cv, defs)
    pillars(cv, rng)
    stair(cv, rng)
    braziers(cv, rng, defs)
    # Darken the middle so the logo, the status text and the bar sit on calm ground, and let
    # the top of the hall sink into darkness.
    defs.append('<radialGradient id="calm" cx="960" cy="470" r="520" gradientUnits="userSpaceOnUse" '
                'gradientTransform="translate(960 470) scale(1 0.55) translate(-960 -470)">'
                '<stop offset="0" stop-color="#000" stop-opacity="0.55"/>'
                '<stop offset="0.6" stop-color="#000" stop-opacity="0.3"/>'
                '<stop offset="1" stop-color="#000" stop-opacity="0"/></radialGradient>')
    defs.append('<linearGradient id="top" x1="0" y1="0" x2="0" y2="1">'
                '<stop offset="0" stop-color="#000" stop-opacity="0.85"/>'
                '<stop offset="0.35" stop-color="#000" stop-opacity="0.2"/>'
                '<stop offset="0.7" stop-color="#000" stop-opacity="0"/>'
                '<stop offset="1" stop-color="#000" stop-opacity="0.45"/></linearGradient>')
    defs.append('<radialGradient id="vignette" cx="0.5" cy="0.5" r="0.75">'
                '<stop offset="0.55" stop-color="#000" stop-opacity="0"/>'
                '<stop offset="1" stop-color="#000" stop-opacity="0.7"/></radialGradient>')
    # Fine grain over everything: breaks up gradients that would otherwise band in 8 bits.
    defs.append('<filter id="grain" x="0" y="0" width="100%" height="100%">'
                f'<feTurbulence type="fractalNoise" baseFrequency="0.9" numOctaves="2" seed="{seed}"/>'
                '<feColorMatrix values="0 0 0 0 0.5  0 0 0 0 0.45  0 0 0 0 0.4  0 0 0 0.012 0"/></filter>')
    with open(out_path, "w") as f:
        f.write(f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" viewBox="0 0 {W} {H}">\n')
        f.write("<defs>" + "".join(defs) + "</defs>\n")
        f.write(f'<rect width="{W}" height="{H}" fill="#000"/>\n')
        f.write("\n".join(cv.parts))
        f.write(f'\n<rect width="{W}" height="{H}" fill="url(#calm)"/>')
        f.write(f'\n<rect width="{W}" height="{H}" fill="url(#top)"/>')
        f.write(f'\n<rect width="{W}" height="{H}" fill="url(#vignette)"/>')
        f.write(f'\n<rect width="{W}" height="{H}" filter="url(#grain)"/>')
        f.write("\n</svg>\n")


if __name__ == "__main__":
    main()
