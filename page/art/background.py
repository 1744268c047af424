#!/usr/bin/env python3
"""Writes the launcher background: a stone hall in one-point perspective, a stair in the
middle rising to a doorway, braziers burning on both sides.

Two outputs: an SVG with every stone projected from world coordinates (its own colour only),
and a light map PNG next to it that the SVG multiplies over the stones. The light is traced
per pixel from the same geometry, so pools of fire light fall off smoothly across stones
instead of stepping from one stone to the next. Seeded: the same seed gives the same picture.

usage: background.py OUT.svg [SEED]        (also writes OUT-light.png)
"""
import math
import os
import random
import struct
import sys
import zlib

W, H = 1920, 1080
FOCAL, CX, CY = 1100.0, W / 2, 400.0        # CY is the horizon: the camera looks level
FLOOR, LANDING = -1.9, -0.1                   # heights in metres; the eye is at 0
HALL_X, WALL_Z0, FAR_Z = 5.0, 1.5, 16.0
STAIR_X, STAIR_Z0, STAIR_Z1, STEPS = 1.7, 4.2, 14.0, 14
DOOR_X, DOOR_SPRING = 1.35, 1.9               # doorway half width; the arch springs here
PILLAR_ZS, PILLAR_D, PILLAR_W = (3.4, 8.4, 12.9), 0.55, 0.9
BRAZIERS = [(-3.1, 6.2, 1.0), (3.1, 6.2, 1.0), (-3.6, 11.3, 0.9), (3.6, 11.3, 0.9)]
BOWL = FLOOR + 1.15                           # height of the bowls' rims
LIGHT_SCALE = 2                               # the light map is traced at half resolution

RISE = (LANDING - FLOOR) / STEPS
DEPTH = (STAIR_Z1 - STAIR_Z0) / STEPS

FIRE = (1.0, 0.50, 0.17)
LIGHTS = [((bx, BOWL + 0.45, bz), FIRE, 4.5 * k) for bx, bz, k in BRAZIERS]
DOOR_LIGHT = ((0.0, 1.4, FAR_Z + 1.2), (0.42, 0.42, 0.46), 4.0)   # cooler, seen through the door
AMBIENT = (0.0016, 0.0015, 0.0018)


def proj(p):
    x, y, z = p
    return CX + FOCAL * x / z, CY - FOCAL * y / z


# ---------------------------------------------------------------- light map

def hit(dx, dy):
    """Nearest surface along the eye ray (dx, dy, 1): (t, normal) or None. z equals t."""
    best, normal = 1e9, None
    ax = abs(dx)
    s = 1.0 if dx >= 0 else -1.0
    if ax > 1e-9:
        t = HALL_X / ax
        if WALL_Z0 <= t <= FAR_Z and t < best:
            best, normal = t, (-s, 0.0, 0.0)
        t = (HALL_X - PILLAR_D) / ax
        if t < best and any(pz <= t <= pz + PILLAR_W for pz in PILLAR_ZS):
            best, normal = t, (-s, 0.0, 0.0)
    for pz in PILLAR_ZS:
        if pz < best and HALL_X - PILLAR_D <= ax * pz <= HALL_X:
            best, normal = pz, (0.0, 0.0, -1.0)
    if FAR_Z < best and dy * FAR_Z >= LANDING and ax * FAR_Z <= HALL_X:
        best, normal = FAR_Z, (0.0, 0.0, -1.0)
    if dy < 0:
        t = FLOOR / dy
        if t < best and t <= STAIR_Z1 and not (ax * t < STAIR_X and t >= STAIR_Z0):
            best, normal = t, (0.0, 1.0, 0.0)
        t = STAIR_Z1
        if t < best and FLOOR <= dy * t <= LANDING and ax * t >= STAIR_X:
            best, normal = t, (0.0, 0.0, -1.0)
        t = LANDING / dy
        if t < best and STAIR_Z1 <= t <= FAR_Z:
            best, normal = t, (0.0, 1.0, 0.0)
        for i in range(STEPS):
            z0 = STAIR_Z0 + DEPTH * i
            if z0 >= best:
                break
            y0 = FLOOR + RISE * i
            if ax * z0 < STAIR_X and y0 <= dy * z0 <= y0 + RISE:
                best, normal = z0, (0.0, 0.0, -1.0)
                break
            t = (y0 + RISE) / dy
            if z0 <= t <= z0 + DEPTH and ax * t < STAIR_X and t < best:
                best, normal = t, (0.0, 1.0, 0.0)
                break
    return (best, normal) if normal else None


def through_door(p, light):
    """Whether the segment from light (behind the far wall) to p passes the doorway."""
    if p[2] >= FAR_Z - 1e-3:
        return False
    k = (light[2] - FAR_Z) / (light[2] - p[2])
    x = light[0] + (p[0] - light[0]) * k
    y = light[1] + (p[1] - light[1]) * k
    if abs(x) > DOOR_X or y < LANDING:
        return False
    return y <= DOOR_SPRING or x * x + (y - DOOR_SPRING) ** 2 <= DOOR_X * DOOR_X


def irradiance(p, n):
    r, g, b = AMBIENT
    for light, col, power in LIGHTS + [DOOR_LIGHT]:
        if light is DOOR_LIGHT[0] and not through_door(p, light):
            continue
        dx, dy, dz = light[0] - p[0], light[1] - p[1], light[2] - p[2]
        d2 = dx * dx + dy * dy + dz * dz
        lam = max(0.0, (n[0] * dx + n[1] * dy + n[2] * dz) / math.sqrt(d2))
        f = power * (0.1 + 0.9 * lam) / (0.2 + d2) ** 1.7
        r, g, b = r + f * col[0], g + f * col[1], b + f * col[2]
    # corners where walls meet the floor get less light
    if n[1] > 0.5:
        occ = min(HALL_X - abs(p[0]), abs(p[2] - STAIR_Z1) + (0 if abs(p[0]) > STAIR_X else 9))
        r, g, b = (v * (1.0 - 0.45 * math.exp(-occ / 0.5)) for v in (r, g, b))
    elif p[1] - FLOOR < 0.8:
        k = 1.0 - 0.4 * math.exp(-(p[1] - FLOOR) / 0.35)
        r, g, b = r * k, g * k, b * k
    return r, g, b


def encode(v, exposure=1.6):
    v = 1.0 - math.exp(-v * exposure)          # soft roll-off instead of clipping
    v = 12.92 * v if v <= 0.0031308 else 1.055 * v ** (1 / 2.4) - 0.055
    return max(0, min(255, round(v * 255)))


def light_map(path):
    w, h = W // LIGHT_SCALE, H // LIGHT_SCALE
    rows = []
    for j in range(h):
        dy = -((j + 0.5) * LIGHT_SCALE - CY) / FOCAL
        row = bytearray(b"\x00")                # PNG filter type: none
        for i in range(w):
            dx = ((i + 0.5) * LIGHT_SCALE - CX) / FOCAL
            found = hit(dx, dy)
            if found is None:
                row += b"\x00\x00\x00"
                continue
            t, n = found
            e = irradiance((dx * t, dy * t, t), n)
            row += bytes(encode(v) for v in e)
        rows.append(bytes(row))
    write_png(path, w, h, b"".join(rows))


def write_png(path, w, h, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


# ---------------------------------------------------------------- stones

def hexcol(c):
    return "#%02x%02x%02x" % tuple(max(0, min(255, round(v * 255))) for v in c)


class Canvas:
    def __init__(self, rng):
        self.rng = rng
        self.parts = []

    def stone(self, pts3, colour, gap=0.0, bevel=True):
        """A world-space quad shrunk by gap metres per side to open a mortar joint; the bevel
        overlay lights its upper edge and shades its lower one."""
        if gap:
            c = [sum(p[i] for p in pts3) / len(pts3) for i in range(3)]
            pts3 = [tuple(c[i] + (p[i] - c[i]) - math.copysign(min(gap, abs(p[i] - c[i]) * 0.4), p[i] - c[i])
                          for i in range(3)) for p in pts3]
        pts = " ".join("%.1f,%.1f" % proj(p) for p in pts3)
        self.parts.append(f'<polygon points="{pts}" fill="{hexcol(colour)}"/>')
        if bevel:
            self.parts.append(f'<polygon points="{pts}" fill="url(#bevel)"/>')

    def raw(self, s):
        self.parts.append(s)


def stone_colour(rng, base=(0.62, 0.56, 0.49)):
    k = rng.uniform(0.78, 1.1)
    t = rng.uniform(-0.025, 0.025)
    return (base[0] * k + t, base[1] * k, base[2] * k - t)


MORTAR = (0.2, 0.17, 0.15)


def course_wall(cv, rng, corner, u_axis, v_axis, u_len, v_len, row_h, block_w, gap=0.012):
    """Stone courses on a plane: corner + u*u_axis + v*v_axis."""
    def at(u, v):
        return tuple(corner[i] + u * u_axis[i] + v * v_axis[i] for i in range(3))
    cv.stone([at(0, 0), at(u_len, 0), at(u_len, v_len), at(0, v_len)], MORTAR, bevel=False)
    v, row = 0.0, 0
    while v < v_len - 1e-6:
        h = min(row_h * rng.uniform(0.85, 1.15), v_len - v)
        u = -rng.uniform(0, block_w) if row % 2 else -rng.uniform(0, block_w * 0.5)
        while u < u_len - 1e-6:
            w = block_w * rng.uniform(0.7, 1.35)
            u0, u1 = max(u, 0.0), min(u + w, u_len)
            if u1 - u0 > 0.05:
                cv.stone([at(u0, v), at(u1, v), at(u1, v + h), at(u0, v + h)], stone_colour(rng), gap)
            u += w
        v += h
        row += 1


def hall(cv, rng):
    course_wall(cv, rng, (-HALL_X, LANDING, FAR_Z), (1, 0, 0), (0, 1, 0), 2 * HALL_X, 8.0, 0.42, 0.95)
    for side in (-1, 1):
        course_wall(cv, rng, (side * HALL_X, FLOOR, WALL_Z0), (0, 0, 1), (0, 1, 0),
                    FAR_Z - WALL_Z0, 10.0, 0.45, 1.0)
    # floor flagstones, in rows across the hall
    fz = WALL_Z0
    cv.stone([(-HALL_X, FLOOR, fz), (HALL_X, FLOOR, fz), (HALL_X, FLOOR, STAIR_Z1),
              (-HALL_X, FLOOR, STAIR_Z1)], MORTAR, bevel=False)
    while fz < STAIR_Z1 - 1e-6:
        d = min(rng.uniform(0.6, 0.8), STAIR_Z1 - fz)
        fx = -HALL_X - rng.uniform(0, 0.9)
        while fx < HALL_X:
            w = rng.uniform(0.7, 1.1)
            x0, x1 = max(fx, -HALL_X), min(fx + w, HALL_X)
            cv.stone([(x0, FLOOR, fz), (x1, FLOOR, fz), (x1, FLOOR, fz + d), (x0, FLOOR, fz + d)],
                     stone_colour(rng, (0.55, 0.50, 0.45)), 0.008)
            fx += w
        fz += d
    # front of the raised landing beside the stair
    for side in (-1, 1):
        x0, x1 = sorted((side * STAIR_X, side * HALL_X))
        course_wall(cv, rng, (x0, FLOOR, STAIR_Z1), (1, 0, 0), (0, 1, 0), x1 - x0, LANDING - FLOOR, 0.45, 0.9)


def stair(cv, rng):
    for i in reversed(range(STEPS)):
        y0, y1 = FLOOR + RISE * i, FLOOR + RISE * (i + 1)
        z0, z1 = STAIR_Z0 + DEPTH * i, STAIR_Z0 + DEPTH * (i + 1)
        x = -STAIR_X
        while x < STAIR_X - 1e-6:
            w = min(rng.uniform(0.6, 1.1), STAIR_X - x)
            cv.stone([(x, y1, z0), (x + w, y1, z0), (x + w, y1, z1), (x, y1, z1)],
                     stone_colour(rng, (0.64, 0.58, 0.51)), 0.006)
            x += w
        # the riser sits in the shadow of the nosing above it; the nosing catches the light
        cv.stone([(-STAIR_X, y0, z0), (STAIR_X, y0, z0), (STAIR_X, y1, z0), (-STAIR_X, y1, z0)],
                 (0.30, 0.26, 0.23), bevel=False)
        cv.stone([(-STAIR_X, y1 - RISE * 0.2, z0), (STAIR_X, y1 - RISE * 0.2, z0),
                  (STAIR_X, y1, z0), (-STAIR_X, y1, z0)], (0.78, 0.70, 0.60), bevel=False)


def pillars(cv, rng):
    for side in (-1, 1):
        for pz in sorted(PILLAR_ZS, reverse=True):
            inner = side * (HALL_X - PILLAR_D)
            course_wall(cv, rng, (inner, FLOOR, pz), (0, 0, 1), (0, 1, 0), PILLAR_W, 10.0, 0.5, 0.9)
            x0, x1 = sorted((inner, side * HALL_X))
            course_wall(cv, rng, (x0, FLOOR, pz), (1, 0, 0), (0, 1, 0), x1 - x0, 10.0, 0.5, 0.6)


def doorway(cv, defs):
    z = FAR_Z - 0.01
    arch = [(DOOR_X * math.cos(math.pi * k / 32), DOOR_SPRING + DOOR_X * math.sin(math.pi * k / 32), FAR_Z)
            for k in range(33)]
    pts = [(DOOR_X, LANDING, FAR_Z)] + arch + [(-DOOR_X, LANDING, FAR_Z)]
    top = proj((0, DOOR_SPRING + DOOR_X, FAR_Z))[1]
    bottom = proj((0, LANDING, FAR_Z))[1]
    # Beyond the door: a faint cold glow, strongest at the threshold. It stays on the far
    # side of the light map (multiplied by black there), so it is drawn again above it.
    defs.append(f'<linearGradient id="beyond" gradientUnits="userSpaceOnUse" x1="0" y1="{top:.0f}" x2="0" y2="{bottom:.0f}">'
                '<stop offset="0" stop-color="#07080b"/><stop offset="0.6" stop-color="#17181d"/>'
                '<stop offset="1" stop-color="#3c342e"/></linearGradient>')
    door = " ".join("%.1f,%.1f" % proj(p) for p in pts)
    # voussoirs around the arch and jambs below it
    for k in range(13):
        a0, a1 = math.pi * k / 13, math.pi * (k + 1) / 13
        r0, r1 = DOOR_X, DOOR_X + 0.4
        cv.stone([(r0 * math.cos(a0), DOOR_SPRING + r0 * math.sin(a0), z),
                  (r1 * math.cos(a0), DOOR_SPRING + r1 * math.sin(a0), z),
                  (r1 * math.cos(a1), DOOR_SPRING + r1 * math.sin(a1), z),
                  (r0 * math.cos(a1), DOOR_SPRING + r0 * math.sin(a1), z)], (0.72, 0.65, 0.56), 0.02)
    for side in (-1, 1):
        x0, x1 = sorted((side * DOOR_X, side * (DOOR_X + 0.4)))
        y = LANDING
        while y < DOOR_SPRING - 1e-6:
            h = min(0.42, DOOR_SPRING - y)
            cv.stone([(x0, y, z), (x1, y, z), (x1, y + h, z), (x0, y + h, z)], (0.7, 0.63, 0.55), 0.02)
            y += h
    return door


def wall_banners(cv):
    """Red banners with the shield on the far wall, either side of the doorway."""
    z = FAR_Z - 0.03
    top, bottom, notch = 4.4, 1.3, 0.35
    for side in (-1, 1):
        x0, x1 = sorted((side * 2.45, side * 3.45))
        xm = (x0 + x1) / 2
        cloth = [(x0, top, z), (x1, top, z), (x1, bottom, z), (xm, bottom + notch, z), (x0, bottom, z)]
        cv.stone(cloth, (0.50, 0.06, 0.06), bevel=False)
        inner = [(x0 + 0.07, top - 0.05, z), (x1 - 0.07, top - 0.05, z), (x1 - 0.07, bottom + 0.09, z),
                 (xm, bottom + notch + 0.08, z), (x0 + 0.07, bottom + 0.09, z)]
        pts = " ".join("%.1f,%.1f" % proj(p) for p in inner)
        cv.raw(f'<polygon points="{pts}" fill="none" stroke="#b88838" stroke-width="2"/>')
        # folds: a few darker vertical bands across the cloth
        for k, shade in ((0.22, 0.35), (0.5, 0.2), (0.78, 0.35)):
            xa, xb = x0 + (x1 - x0) * (k - 0.07), x0 + (x1 - x0) * (k + 0.07)
            band = [(xa, top, z), (xb, top, z), (xb, bottom + 0.2, z), (xa, bottom + 0.2, z)]
            pts = " ".join("%.1f,%.1f" % proj(p) for p in band)
            cv.raw(f'<polygon points="{pts}" fill="#000" opacity="{shade}" filter="url(#fold)"/>')
        cx, cy = proj((xm, (top + bottom) / 2 + 0.35, z))
        r = FOCAL / z * 0.3
        cv.raw(f'<circle cx="{cx:.1f}" cy="{cy:.1f}" r="{r:.1f}" fill="#9a6a32" stroke="#d8a85a" stroke-width="1.5"/>')
        cv.raw(f'<circle cx="{cx:.1f}" cy="{cy:.1f}" r="{r * 0.35:.1f}" fill="#d8a85a"/>')
        # the pole it hangs from
        (px0, py), (px1, _) = proj((x0 - 0.12, top + 0.04, z)), proj((x1 + 0.12, top + 0.04, z))
        cv.raw(f'<path d="M{px0:.1f},{py:.1f}H{px1:.1f}" stroke="#6a4a26" stroke-width="4" stroke-linecap="round"/>')


# ---------------------------------------------------------------- fire

def flame_path(rng, cx, base, w, h):
    """One tongue of fire: a closed curve from the bowl to a wavering tip."""
    tipx = cx + rng.uniform(-0.2, 0.2) * w
    l1, r1 = cx - w / 2, cx + w / 2
    bend = rng.uniform(-0.15, 0.15) * w
    return (f"M{l1:.1f},{base:.1f} C{l1 - w * 0.1:.1f},{base - h * 0.4:.1f} "
            f"{tipx - w * 0.3 + bend:.1f},{base - h * 0.55:.1f} {tipx:.1f},{base - h:.1f} "
            f"C{tipx + w * 0.2 + bend:.1f},{base - h * 0.6:.1f} {r1 + w * 0.1:.1f},{base - h * 0.4:.1f} "
            f"{r1:.1f},{base:.1f} Z")


def braziers(cv, rng, defs):
    defs.append('<radialGradient id="glow"><stop offset="0" stop-color="#ffc078" stop-opacity="0.9"/>'
                '<stop offset="0.12" stop-color="#ff9840" stop-opacity="0.55"/>'
                '<stop offset="0.35" stop-color="#e06a20" stop-opacity="0.24"/>'
                '<stop offset="0.7" stop-color="#a04010" stop-opacity="0.07"/>'
                '<stop offset="1" stop-color="#a04010" stop-opacity="0"/></radialGradient>')
    defs.append('<radialGradient id="bowl" cx="0.5" cy="0" r="1">'
                '<stop offset="0" stop-color="#8a4418"/><stop offset="0.35" stop-color="#3a1e0e"/>'
                '<stop offset="1" stop-color="#0a0604"/></radialGradient>')
    defs.append('<linearGradient id="fireOuter" x1="0" y1="1" x2="0" y2="0">'
                '<stop offset="0" stop-color="#ff8a24"/><stop offset="0.55" stop-color="#e8500e"/>'
                '<stop offset="1" stop-color="#a01e04" stop-opacity="0"/></linearGradient>')
    defs.append('<linearGradient id="fireInner" x1="0" y1="1" x2="0" y2="0">'
                '<stop offset="0" stop-color="#fffbe6"/><stop offset="0.4" stop-color="#ffd46a"/>'
                '<stop offset="1" stop-color="#ff9a2a" stop-opacity="0"/></linearGradient>')
    defs.append('<filter id="soft" x="-50%" y="-50%" width="200%" height="200%">'
                '<feGaussianBlur stdDeviation="1.6"/></filter>')
    defs.append('<filter id="blur6" x="-50%" y="-50%" width="200%" height="200%">'
                '<feGaussianBlur stdDeviation="6"/></filter>')
    glows = []
    for bx, bz, size in sorted(BRAZIERS, key=lambda b: -b[1]):
        s = FOCAL / bz                          # pixels per metre at this depth
        cx, ry = proj((bx, BOWL, bz))
        _, fy = proj((bx, FLOOR, bz))
        bw = 0.4 * size * s                     # bowl half width
        leg = 0.34 * s
        iron = f'stroke="#0e0907" stroke-width="{0.045 * s:.1f}" stroke-linecap="round" fill="none"'
        # tripod, its inner edges touched by the fire above
        cv.raw(f'<path d="M{cx - bw * 0.3:.1f},{ry + bw * 0.4:.1f} Q{cx - leg * 0.6:.1f},{(ry + fy) / 2:.1f} {cx - leg:.1f},{fy:.1f} '
               f'M{cx + bw * 0.3:.1f},{ry + bw * 0.4:.1f} Q{cx + leg * 0.6:.1f},{(ry + fy) / 2:.1f} {cx + leg:.1f},{fy:.1f} '
               f'M{cx:.1f},{ry + bw * 0.5:.1f} L{cx:.1f},{fy + 0.05 * s:.1f}" {iron}/>')
        # shadow of the stand on the floor, cast by the fire straight above it
        cv.raw(f'<ellipse cx="{cx:.1f}" cy="{fy:.1f}" rx="{leg * 1.3:.1f}" ry="{leg * 0.18:.1f}" fill="#000" opacity="0.55" filter="url(#blur6)"/>')
        # bowl
        cv.raw(f'<path d="M{cx - bw:.1f},{ry:.1f} C{cx - bw:.1f},{ry + bw * 0.7:.1f} {cx - bw * 0.4:.1f},{ry + bw * 0.78:.1f} {cx:.1f},{ry + bw * 0.78:.1f} '
               f'C{cx + bw * 0.4:.1f},{ry + bw * 0.78:.1f} {cx + bw:.1f},{ry + bw * 0.7:.1f} {cx + bw:.1f},{ry:.1f} Z" fill="url(#bowl)"/>')
        cv.raw(f'<path d="M{cx - bw * 1.04:.1f},{ry:.1f} H{cx + bw * 1.04:.1f}" stroke="#c0662a" stroke-width="{0.025 * s:.1f}" stroke-linecap="round"/>')
        # flames
        fire = []
        for k in range(6):
            off = (k - 2.5) / 2.5 * bw * 0.6
            hh = bw * rng.uniform(1.3, 2.1) * (1.0 + 0.35 * (1 - abs(off) / bw))
            fire.append(f'<path d="{flame_path(rng, cx + off, ry + 2, bw * 0.62, hh)}" fill="url(#fireOuter)" opacity="0.9"/>')
        for k in range(4):
            off = (k - 1.5) * bw * 0.3
            hh = bw * rng.uniform(0.8, 1.3)
            fire.append(f'<path d="{flame_path(rng, cx + off, ry + 2, bw * 0.42, hh)}" fill="url(#fireInner)"/>')
        cv.raw('<g filter="url(#soft)">' + "".join(fire) + "</g>")
        cv.raw(f'<ellipse cx="{cx:.1f}" cy="{ry + 1:.1f}" rx="{bw * 0.98:.1f}" ry="{bw * 0.1:.1f}" fill="#ffcf78"/>')
        for _ in range(14):
            sx = cx + rng.gauss(0, bw * 0.55)
            sy = ry - rng.uniform(bw * 1.3, bw * 5.0)
            cv.raw(f'<circle cx="{sx:.1f}" cy="{sy:.1f}" r="{rng.uniform(0.6, 1.4) * s / 170:.1f}" '
                   f'fill="#ffc27a" opacity="{rng.uniform(0.25, 0.85):.2f}"/>')
        glows.append(f'<circle cx="{cx:.1f}" cy="{ry - bw * 0.9:.1f}" r="{2.4 * s:.1f}" fill="url(#glow)"/>')
    # the halos brighten what is behind them, as light in smoky air does
    cv.raw('<g style="mix-blend-mode:screen">' + "".join(glows) + "</g>")


# ---------------------------------------------------------------- picture

def main():
    out_path = sys.argv[1]
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    rng = random.Random(seed)
    light_name = os.path.splitext(os.path.basename(out_path))[0] + "-light.png"
    light_map(os.path.join(os.path.dirname(os.path.abspath(out_path)), light_name))

    cv = Canvas(rng)
    defs = ['<linearGradient id="bevel" x1="0" y1="0" x2="0" y2="1">'
            '<stop offset="0" stop-color="#fff" stop-opacity="0.22"/><stop offset="0.12" stop-color="#fff" stop-opacity="0"/>'
            '<stop offset="0.8" stop-color="#000" stop-opacity="0"/><stop offset="1" stop-color="#000" stop-opacity="0.35"/>'
            '</linearGradient>']
    defs.append('<filter id="fold" x="-50%" y="0" width="200%" height="100%"><feGaussianBlur stdDeviation="3 0"/></filter>')
    hall(cv, rng)
    door = doorway(cv, defs)
    wall_banners(cv)
    pillars(cv, rng)
    stair(cv, rng)
    # Stone grain, multiplied in before the light so it fades with it in the dark.
    defs.append('<filter id="grain" x="0" y="0" width="100%" height="100%">'
                f'<feTurbulence type="fractalNoise" baseFrequency="0.01 0.025" numOctaves="3" seed="{seed}" result="blotch"/>'
                f'<feTurbulence type="fractalNoise" baseFrequency="0.35" numOctaves="1" seed="{seed + 2}" result="pits"/>'
                '<feComposite in="blotch" in2="pits" operator="arithmetic" k2="1.1" k3="0.2" k4="-0.4"/>'
                '<feColorMatrix values="0 0 0 0.9 0.28  0 0 0 0.85 0.3  0 0 0 0.8 0.32  0 0 0 0 1"/></filter>')
    lit = [f'<rect width="{W}" height="{H}" filter="url(#grain)" style="mix-blend-mode:multiply"/>',
           f'<image xlink:href="{light_name}" width="{W}" height="{H}" preserveAspectRatio="none" style="mix-blend-mode:multiply"/>',
           f'<polygon points="{door}" fill="url(#beyond)"/>']
    cv.parts.extend(lit)
    braziers(cv, rng, defs)
    # The middle is kept calm for the logo, the status line and the bar; the top sinks into
    # darkness; the edges close in a little.
    defs.append('<radialGradient id="calm" cx="960" cy="500" r="560" gradientUnits="userSpaceOnUse" '
                'gradientTransform="translate(960 500) scale(1 0.5) translate(-960 -500)">'
                '<stop offset="0" stop-color="#000" stop-opacity="0.5"/>'
                '<stop offset="0.55" stop-color="#000" stop-opacity="0.3"/>'
                '<stop offset="1" stop-color="#000" stop-opacity="0"/></radialGradient>')
    defs.append('<linearGradient id="top" x1="0" y1="0" x2="0" y2="1">'
                '<stop offset="0" stop-color="#000" stop-opacity="0.8"/>'
                '<stop offset="0.3" stop-color="#000" stop-opacity="0.15"/>'
                '<stop offset="0.6" stop-color="#000" stop-opacity="0"/>'
                '<stop offset="1" stop-color="#000" stop-opacity="0.5"/></linearGradient>')
    defs.append('<radialGradient id="vignette" cx="0.5" cy="0.45" r="0.8">'
                '<stop offset="0.5" stop-color="#000" stop-opacity="0"/>'
                '<stop offset="1" stop-color="#000" stop-opacity="0.75"/></radialGradient>')
    with open(out_path, "w") as f:
        f.write(f'<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="{W}" height="{H}" viewBox="0 0 {W} {H}">\n')
        f.write("<defs>" + "".join(defs) + "</defs>\n")
        f.write(f'<rect width="{W}" height="{H}" fill="#000"/>\n')
        f.write("\n".join(cv.parts))
        for fill in ("url(#calm)", "url(#top)", "url(#vignette)"):
            f.write(f'\n<rect width="{W}" height="{H}" fill="{fill}"/>')
        f.write("\n</svg>\n")


if __name__ == "__main__":
    main()
