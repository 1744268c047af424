#!/usr/bin/env python3
"""The launcher's own package and its signatures, made by scripts/package-windows.

Usage: package_test.py --launcher EXE --invoke EXE --licences DIR --script FILE --wine-run SCRIPT
                       --work DIR --prefix DIR

Packages of 1.0.0 and 1.0.1 are built here, then msiexec installs, upgrades and removes
them in a wine prefix of the test's own (--prefix, made afresh each run). Both carry the
test build's launcher with its version resource unchanged, 1.0.1's with bytes appended:
an upgrade that left the old files in place would show. The signing path runs on copies with a
throwaway certificate made here, and osslsigncode checks what it signed. Wine runs none of
Windows Installer's validation, so the rule that a per-user package removes every folder it
makes in the profile (ICE64) is checked here on the package's own tables.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

ARGS = None
UNINSTALL = r"Software\Microsoft\Windows\CurrentVersion\Uninstall"
# The one publisher name: the version resource's company, the package's manufacturer, the
# per-user key, the signing certificate's organisation.
PUBLISHER = "Tandrel Studios Inc"
OWN_KEY = rf"HKCU\Software\{PUBLISHER}\Quorvale"
# Windows Installer's folders in the user's profile (a roaming profile carries them).
PROFILE_FOLDERS = {"AppDataFolder", "LocalAppDataFolder", "PersonalFolder", "DesktopFolder", "StartMenuFolder",
                   "ProgramMenuFolder", "StartupFolder", "FavoritesFolder", "SendToFolder", "TemplateFolder",
                   "MyPicturesFolder", "NetHoodFolder", "PrintHoodFolder", "RecentFolder"}
SHIPPED = {"quorvale.exe", "WebView2Loader.dll", "licences"}
# Each licence text the package installs, and words that show it is that library's.
LICENCES = {
    "curl-LICENSE.txt": "Daniel Stenberg",
    "bzip2-LICENSE.txt": "Julian R Seward",
    "zstd-LICENSE.txt": "For Zstandard software",
    "libsodium-LICENSE.txt": "Frank Denis",
    "brotli-LICENSE.txt": "Brotli Authors",
    "nlohmann-json-LICENSE.txt": "Niels Lohmann",
    "zlib-LICENSE.txt": "Jean-loup Gailly and Mark Adler",
    "mingw-w64-LICENSE.txt": "mingw-w64-libraries/winpthreads",
    "gcc-runtime-LICENSE.txt": "GCC RUNTIME LIBRARY EXCEPTION",
    "WebView2-LICENSE.txt": "Microsoft",
    "WebView2-NOTICE.txt": "Microsoft",
}


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, **kwargs)


def checked(argv, **kwargs):
    done = run(argv, **kwargs)
    if done.returncode != 0:
        raise AssertionError(f"{argv[0]} failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    return done.stdout


def package(programs, out, version, sign=()):
    checked([ARGS.script, "--programs", str(programs), "--package", str(out), "--version", version,
             "--licences", ARGS.licences, *sign])


def stage_programs(folder, marker=b""):
    folder.mkdir(parents=True)
    shutil.copy(ARGS.launcher, folder / "quorvale.exe")
    shutil.copy(Path(ARGS.launcher).parent / "WebView2Loader.dll", folder / "WebView2Loader.dll")
    if marker:
        with open(folder / "quorvale.exe", "ab") as exe:
            exe.write(marker)
    return folder


def table(msi, name):
    """The rows of one of the package's tables, each a list of its columns' texts."""
    lines = checked(["msiinfo", "export", str(msi), name]).replace("\r", "").split("\n")
    # Column names, column types, the table's name and keys; then the rows.
    return [line.split("\t") for line in lines[3:] if line]


def company_name(exe):
    """The CompanyName of a program's version resource, read from its bytes."""
    data = Path(exe).read_bytes()
    key = "CompanyName\0".encode("utf-16-le")
    at = data.find(key)
    if at < 0:
        return None
    at += len(key)
    while data[at:at + 2] == b"\0\0":  # the padding to the value's 32-bit boundary
        at += 2
    end = at
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[at:end].decode("utf-16-le")


def product_code(msi):
    properties = checked(["msiinfo", "export", str(msi), "Property"])
    return re.search(r"^ProductCode\t(\{[0-9A-F-]+\})$", properties, re.M).group(1)


def packed(guid):
    """A product code as Windows Installer names its registry keys."""
    hex_ = guid.strip("{}").replace("-", "")
    pairs = hex_[16:]
    return (hex_[0:8][::-1] + hex_[8:12][::-1] + hex_[12:16][::-1]
            + "".join(pairs[i + 1] + pairs[i] for i in range(0, 16, 2)))


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(ARGS.work)
        prefix = Path(ARGS.prefix)
        for folder in (cls.work, prefix):
            if folder.exists():
                shutil.rmtree(folder)
        cls.work.mkdir(parents=True)
        cls.env = dict(os.environ, QV_WINEPREFIX=str(prefix))
        cls.old = cls.work / "pkg-1.0.0.msi"
        cls.new = cls.work / "pkg-1.0.1.msi"
        cls.old_exe = stage_programs(cls.work / "programs-1.0.0") / "quorvale.exe"
        cls.new_exe = stage_programs(cls.work / "programs-1.0.1", b"quorvale 1.0.1") / "quorvale.exe"
        package(cls.old_exe.parent, cls.old, "1.0.0")
        package(cls.new_exe.parent, cls.new, "1.0.1")
        local = cls.wine_path("%LOCALAPPDATA%")
        cls.install_dir = local / "Programs" / "Quorvale"
        cls.shortcut = cls.wine_path("%APPDATA%") / "Microsoft/Windows/Start Menu/Programs/Quorvale.lnk"

    @classmethod
    def wine(cls, *argv):
        return run([ARGS.wine_run, *argv], env=cls.env, cwd=cls.work, timeout=300)

    @classmethod
    def wine_path(cls, variable):
        windows = cls.wine("cmd", "/c", "echo", variable).stdout.strip()
        return Path(cls.wine("winepath", "-u", windows).stdout.strip())

    def msiexec(self, *argv):
        return self.wine("msiexec", *argv, "/qn").returncode

    def uninstall_entries(self):
        """{key name: values} of the entries named Quorvale. Windows keeps a per-user
        product's entry under HKCU; wine's msi writes every entry under HKLM."""
        entries = {}
        for root in ("HKCU", "HKLM"):
            listing = self.wine("reg", "query", rf"{root}\{UNINSTALL}", "/s").stdout.replace("\r", "")
            for block in re.split(r"\n(?=HKEY_)", listing):
                values = dict(re.findall(r"^[ \t]+(\S+)[ \t]+REG_\w+[ \t]*(.*)$", block, re.M))
                if values.get("DisplayName") == "Quorvale":
                    entries[block.split("\n")[0].rsplit("\\", 1)[1]] = values
        return entries

    def registered(self, code, root_key):
        return self.wine("reg", "query", rf"{root_key}\{packed(code)}").returncode == 0

    def assert_installed(self, msi, version, exe):
        self.assertEqual({p.name for p in self.install_dir.iterdir()}, SHIPPED)
        licences = self.install_dir / "licences"
        self.assertEqual({p.name for p in licences.iterdir()}, set(LICENCES))
        for name, words in LICENCES.items():
            self.assertIn(words, (licences / name).read_text(errors="replace"), name)
        self.assertEqual((self.install_dir / "quorvale.exe").read_bytes(), exe.read_bytes())
        code = product_code(msi)
        entries = self.uninstall_entries()
        self.assertEqual(list(entries), [code], "one installed-programs entry, the package's")
        self.assertEqual(entries[code]["DisplayVersion"], version)
        self.assertEqual(entries[code]["Publisher"], PUBLISHER)
        windows_dir = self.wine("winepath", "-w", str(self.install_dir)).stdout.strip()
        self.assertEqual(entries[code].get("InstallLocation", "").rstrip("\\").lower(), windows_dir.lower())
        # Registered for this user, not for the machine.
        self.assertTrue(self.registered(code, r"HKCU\Software\Microsoft\Installer\Products"))
        self.assertFalse(self.registered(code, r"HKLM\Software\Classes\Installer\Products"))
        # The shortcut names the installed program (a plain link, not an advertised one).
        link = self.shortcut.read_bytes()
        target = r"Programs\Quorvale\quorvale.exe"
        self.assertTrue(target.encode() in link or target.encode("utf-16-le") in link, link)

    def test_package_asks_for_no_administrator(self):
        # Word count: bit 1 compressed, bit 3 no elevation needed.
        info = checked(["msiinfo", "suminfo", str(self.old)])
        word_count = int(re.search(r"^Source: (\d+)", info, re.M).group(1))
        self.assertEqual(word_count & 8, 8, info)
        properties = checked(["msiinfo", "export", str(self.old), "Property"])
        self.assertNotRegex(properties, r"(?m)^ALLUSERS\t")

    def test_install_upgrade_in_place_refuse_downgrade_remove(self):
        self.assertEqual(self.msiexec("/i", self.old.name), 0)
        self.assert_installed(self.old, "1.0.0", self.old_exe)

        self.assertEqual(self.msiexec("/i", self.new.name), 0)
        self.assert_installed(self.new, "1.0.1", self.new_exe)

        # An older package does not run over a newer one.
        self.assertNotEqual(self.msiexec("/i", self.old.name), 0)
        self.assert_installed(self.new, "1.0.1", self.new_exe)

        self.assertEqual(self.msiexec("/x", self.new.name), 0)
        self.assertFalse(self.install_dir.exists())
        self.assertFalse(self.shortcut.exists())
        self.assertEqual(self.uninstall_entries(), {})
        self.assertFalse(self.registered(product_code(self.new), r"HKCU\Software\Microsoft\Installer\Products"))
        self.assertNotEqual(self.wine("reg", "query", OWN_KEY).returncode, 0)
        # The Programs folder too, which the package made in this fresh prefix.
        self.assertFalse(self.install_dir.parent.exists())

    def test_uninstall_leaves_what_others_keep_in_the_programs_folder(self):
        other = self.install_dir.parent / "Another Program"
        other.mkdir(parents=True)
        try:
            (other / "keep.txt").write_text("not ours")
            self.assertEqual(self.msiexec("/i", self.new.name), 0)
            self.assertEqual(self.msiexec("/x", self.new.name), 0)
            self.assertFalse(self.install_dir.exists())
            self.assertEqual((other / "keep.txt").read_text(), "not ours")
        finally:
            shutil.rmtree(self.install_dir.parent)

    def test_every_folder_made_in_the_profile_is_removed(self):
        # ICE64: each folder of the Directory table below a profile folder, other than those
        # standard folders themselves, has a RemoveFile row with no file name for it.
        parents = {row[0]: row[1] for row in table(self.old, "Directory")}

        def in_profile(folder):
            while folder:
                if folder in PROFILE_FOLDERS:
                    return True
                folder = parents.get(folder)
            return False

        made = {folder for folder in parents if folder not in PROFILE_FOLDERS and in_profile(folder)}
        removed = {row[3] for row in table(self.old, "RemoveFile") if row[2] == ""}
        self.assertEqual(made, {"ProgramsFolder", "INSTALLDIR", "LICENCESDIR"})
        self.assertEqual(made - removed, set())

    def test_entry_names_its_folder_once_costing_has_resolved_it(self):
        actions = {row[0]: (row[2], row[3]) for row in table(self.old, "CustomAction")}
        self.assertEqual(actions["SetInstallLocation"], ("ARPINSTALLLOCATION", "[INSTALLDIR]"))
        order = {row[0]: int(row[2]) for row in table(self.old, "InstallExecuteSequence")}
        self.assertLess(order["CostFinalize"], order["SetInstallLocation"])
        self.assertLess(order["SetInstallLocation"], order["RegisterProduct"])


def make_certificate(folder, name, organisation=None):
    cert, key = folder / f"{name}.pem", folder / f"{name}.key"
    subject = (f"/O={organisation}" if organisation else "") + f"/CN={name}"
    checked(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", subject,
             "-addext", "extendedKeyUsage=codeSigning", "-addext", "keyUsage=critical,digitalSignature",
             "-keyout", str(key), "-out", str(cert)])
    return cert, key


def no_network():
    """A prefix that runs a command without network, where the system allows one."""
    for argv in (["unshare", "-n"], ["unshare", "-rn"]):
        if run(argv + ["true"]).returncode == 0:
            return argv
    return []


class Signing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(ARGS.work + "-signing")
        if cls.work.exists():
            shutil.rmtree(cls.work)
        cls.work.mkdir(parents=True)
        cls.cert, key = make_certificate(cls.work, "Quorvale Test Signing", PUBLISHER)
        cls.other_ca, _ = make_certificate(cls.work, "Someone Else")
        programs = stage_programs(cls.work / "programs")
        shutil.copy(ARGS.invoke, programs / "quorvale-invoke.exe")
        cls.unsigned = cls.work / "unsigned.exe"
        shutil.copy(programs / "quorvale.exe", cls.unsigned)
        cls.exe, cls.invoke = programs / "quorvale.exe", programs / "quorvale-invoke.exe"
        cls.msi = cls.work / "Quorvale-1.0.0.msi"
        # Without --timestamp signing needs no network: it runs where there is none.
        cls.isolated = no_network()
        command = [*cls.isolated, ARGS.script, "--programs", str(programs), "--package", str(cls.msi),
                   "--version", "1.0.0", "--licences", ARGS.licences, "--sign", str(cls.cert), str(key)]
        checked(command)
        # A second run over the signed programs, as a rebuild without a relink makes.
        checked(command)

        cls.packaged = cls.work / "extracted"
        checked(["msiextract", "-C", str(cls.packaged), str(cls.msi)])
        cls.tampered_exe = cls.work / "tampered.exe"
        data = bytearray(cls.exe.read_bytes())
        # Inside the sections, well before the signature at the end.
        data[len(data) // 2] ^= 0xFF
        cls.tampered_exe.write_bytes(data)
        cls.tampered_msi = cls.work / "tampered.msi"
        shutil.copy(cls.msi, cls.tampered_msi)
        checked(["msibuild", str(cls.tampered_msi), "-s", "Not what was signed"])

    def verify(self, path, ca):
        done = run(["osslsigncode", "verify", "-CAfile", str(ca), "-in", str(path)])
        return done.returncode == 0, done.stdout + done.stderr

    def test_signatures_verify_only_for_what_was_signed_by_that_certificate(self):
        cases = [
            ("launcher", self.exe, self.cert, True),
            ("command harness", self.invoke, self.cert, True),
            ("package", self.msi, self.cert, True),
            ("launcher inside the package", self.packaged / "Programs/Quorvale/quorvale.exe", self.cert, True),
            ("launcher, another CA", self.exe, self.other_ca, False),
            ("package, another CA", self.msi, self.other_ca, False),
            ("unsigned launcher", self.unsigned, self.cert, False),
            ("launcher with a changed byte", self.tampered_exe, self.cert, False),
            ("package with a changed summary", self.tampered_msi, self.cert, False),
        ]
        for name, path, ca, good in cases:
            with self.subTest(name):
                ok, output = self.verify(path, ca)
                self.assertEqual(ok, good, output)
                if good:
                    self.assertIn("Number of verified signatures: 1", output)

    def test_one_publisher_name_everywhere(self):
        company = company_name(self.exe)
        self.assertEqual(company, PUBLISHER)
        properties = dict(row[:2] for row in table(self.msi, "Property"))
        self.assertEqual(properties["Manufacturer"], company)
        author = re.search(r"^Author: (.*)$", checked(["msiinfo", "suminfo", str(self.msi)]), re.M)
        self.assertEqual(author and author.group(1), company)
        registry_keys = {row[2] for row in table(self.msi, "Registry")}
        self.assertEqual(registry_keys, {rf"Software\{company}\Quorvale"})
        for path in (self.exe, self.msi):
            with self.subTest(path.name):
                ok, output = self.verify(path, self.cert)
                self.assertTrue(ok, output)
                subject = re.search(r"Signer's certificate:\s*\n\s*-*\s*\n\s*Signer #0:\s*\n\s*Subject: (.*)", output)
                self.assertIsNotNone(subject, output)
                self.assertIn(f"/O={company}/", subject.group(1) + "/")

    def test_programs_are_stripped_and_still_run(self):
        headers = checked(["x86_64-w64-mingw32-objdump", "-h", str(self.exe)])
        self.assertNotIn(".debug_", headers)
        self.assertIn(".debug_", checked(["x86_64-w64-mingw32-objdump", "-h", str(self.unsigned)]),
                      "the test build has debug information to strip")
        done = run([ARGS.wine_run, str(self.invoke)], env=dict(os.environ, QV_WINEPREFIX=ARGS.prefix), timeout=300)
        self.assertIn("usage: quorvale-invoke", done.stdout + done.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--launcher", "--invoke", "--licences", "--script", "--wine-run", "--work", "--prefix"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
