#!/usr/bin/env python3
"""The elevated task's action (tools/elevated-update/install-update.ps1) run by a real
PowerShell: a package that the user rewrites after the launcher checked it is never
installed, and what msiexec gets is the studio-signed copy of an administrators' folder.

Stand-ins, since Linux has neither Windows' signature check nor its installer:
- Get-AuthenticodeSignature is a PowerShell function defined before the script runs
  (a function wins over a cmdlet of the same name). It checks the real Authenticode
  signature with osslsigncode against two trusted roots, the studio's and another
  publisher's, and reports the signer's real SHA-1 thumbprint.
- msiexec.exe and icacls.exe are shell scripts in the folder given as the system folder;
  msiexec keeps its arguments and the bytes of the package it was given.
The packages are real: wixl builds one, osslsigncode signs it.

Usage: elevated_update_test.py --pwsh FOLDER --script PS1 --fixtures FOLDER --work FOLDER
Exits 77 (skipped) when the PowerShell fixture could not reach NuGet.
"""

import argparse
import os
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

ARGS = None

STANDIN_SIGNATURE = r"""
function Get-AuthenticodeSignature {
    param([string] $LiteralPath)
    if ($env:QV_TEST_REWRITE_WITH) {
        # The user rewrites the package while the elevated side checks its copy.
        Copy-Item -LiteralPath $env:QV_TEST_REWRITE_WITH -Destination $env:QV_TEST_PACKAGE -Force
    }
    & osslsigncode verify -in $LiteralPath -CAfile $env:QV_TEST_ROOTS *> $null
    if ($LASTEXITCODE -ne 0) {
        return [pscustomobject]@{ Status = 'HashMismatch'; SignerCertificate = $null }
    }
    $der = Join-Path $env:QV_TEST_WORK 'signature.der'
    & osslsigncode extract-signature -in $LiteralPath -out $der *> $null
    $fingerprint = (& openssl pkcs7 -inform DER -in $der -print_certs | & openssl x509 -noout -fingerprint -sha1)
    Remove-Item -LiteralPath $der
    $thumbprint = ($fingerprint -replace '^.*=', '') -replace ':', ''
    [pscustomobject]@{ Status = 'Valid'; SignerCertificate = [pscustomobject]@{ Thumbprint = $thumbprint } }
}
& $env:QV_TEST_SCRIPT -Package $env:QV_TEST_PACKAGE -Publisher $env:QV_TEST_PUBLISHER `
    -StagingRoot $env:QV_TEST_STAGING -SystemFolder $env:QV_TEST_SYSTEM
exit $LASTEXITCODE
"""

MSIEXEC = """#!/bin/sh
printf '%s\\0' "$@" > "$QV_TEST_RECORD/msiexec-args"
cp "$2" "$QV_TEST_RECORD/installed.msi"
"""

ICACLS = """#!/bin/sh
printf '%s\\0' "$@" > "$QV_TEST_RECORD/icacls-args"
"""


def run(*command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, **kwargs)


def thumbprint(pem):
    out = run("openssl", "x509", "-in", str(pem), "-noout", "-fingerprint", "-sha1", text=True).stdout
    return out.strip().split("=", 1)[1].replace(":", "")


class ElevatedUpdate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = Path(ARGS.work)
        if work.exists():
            shutil.rmtree(work)
        work.mkdir(parents=True)
        cls.work = work
        packages = work / "packages"
        packages.mkdir()
        for name in ("msi-installer.wxs", "installed-by-msi.txt"):
            shutil.copy(Path(ARGS.fixtures) / name, packages / name)
        run("wixl", "-a", "x64", "-o", "unsigned.msi", "msi-installer.wxs", cwd=packages)
        for who in ("studio", "other"):
            run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
                "-keyout", str(packages / f"{who}.key"), "-out", str(packages / f"{who}.pem"),
                "-subj", f"/CN=Quorvale test {who}", "-addext", "extendedKeyUsage=codeSigning")
            run("osslsigncode", "sign", "-certs", str(packages / f"{who}.pem"), "-key", str(packages / f"{who}.key"),
                "-in", str(packages / "unsigned.msi"), "-out", str(packages / f"{who}.msi"))
        tampered = bytearray((packages / "studio.msi").read_bytes())
        tampered[len(tampered) // 2] ^= 0xFF
        (packages / "tampered.msi").write_bytes(tampered)
        roots = packages / "roots.pem"
        roots.write_text((packages / "studio.pem").read_text() + (packages / "other.pem").read_text())
        cls.packages = packages
        cls.roots = roots
        cls.publisher = thumbprint(packages / "studio.pem")
        cls.other_publisher = thumbprint(packages / "other.pem")
        cls.signed = (packages / "studio.msi").read_bytes()

        system = work / "system"
        system.mkdir()
        for name, body in (("msiexec.exe", MSIEXEC), ("icacls.exe", ICACLS)):
            (system / name).write_text(body)
            (system / name).chmod(0o755)
        cls.system = system
        cls.wrapper = work / "run-task.ps1"
        cls.wrapper.write_text(STANDIN_SIGNATURE)

    def setUp(self):
        self.case = self.work / "case"
        if self.case.exists():
            shutil.rmtree(self.case)
        for sub in ("temp", "staging", "record"):
            (self.case / sub).mkdir(parents=True)
        self.package = self.case / "temp" / "Quorvale.msi"

    def run_task(self, publisher=None, rewrite_with=None):
        env = dict(os.environ, QV_TEST_SCRIPT=ARGS.script, QV_TEST_PACKAGE=str(self.package),
                   QV_TEST_PUBLISHER=publisher or self.publisher, QV_TEST_STAGING=str(self.case / "staging"),
                   QV_TEST_SYSTEM=str(self.system), QV_TEST_RECORD=str(self.case / "record"),
                   QV_TEST_ROOTS=str(self.roots), QV_TEST_WORK=str(self.case),
                   QV_TEST_REWRITE_WITH=str(rewrite_with) if rewrite_with else "",
                   POWERSHELL_TELEMETRY_OPTOUT="1", POWERSHELL_UPDATECHECK="Off", DOTNET_NOLOGO="1")
        return subprocess.run([str(Path(ARGS.pwsh) / "pwsh"), "-NoProfile", "-NonInteractive", "-File",
                               str(self.wrapper)], env=env, capture_output=True, text=True, timeout=120)

    def msiexec_args(self):
        path = self.case / "record" / "msiexec-args"
        return path.read_bytes().decode().split("\0")[:-1] if path.exists() else None

    def test_the_studio_package_is_installed_from_a_copy_of_administrators(self):
        shutil.copy(self.packages / "studio.msi", self.package)
        result = self.run_task()
        self.assertEqual(result.returncode, 0, result.stderr)
        args = self.msiexec_args()
        self.assertIsNotNone(args, result.stderr)
        self.assertEqual(args[0], "/i")
        self.assertEqual(args[2:], ["/passive", "/promptrestart"])
        staged = Path(args[1])
        self.assertEqual(staged.parent.parent, self.case / "staging")
        self.assertEqual((self.case / "record" / "installed.msi").read_bytes(), self.signed)
        icacls = (self.case / "record" / "icacls-args").read_bytes().decode().split("\0")[:-1]
        self.assertEqual(icacls, [str(staged.parent), "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
                                  "*S-1-5-32-544:(OI)(CI)F"])
        # The staging folder goes once msiexec has ended.
        self.assertEqual(list((self.case / "staging").iterdir()), [])

    def test_a_package_rewritten_after_the_launcher_checked_it_is_never_installed(self):
        cases = {
            "unsigned": (self.packages / "unsigned.msi", None),
            "signed by another publisher": (self.packages / "other.msi", None),
            "studio-signed but altered": (self.packages / "tampered.msi", None),
            "another publisher named": (self.packages / "studio.msi", self.other_publisher),
            "missing": (None, None),
        }
        for name, (replacement, publisher) in cases.items():
            with self.subTest(name):
                self.setUp()
                if replacement:
                    shutil.copy(replacement, self.package)
                result = self.run_task(publisher=publisher)
                self.assertNotEqual(result.returncode, 0)
                self.assertIsNone(self.msiexec_args(), result.stdout + result.stderr)
                self.assertEqual(list((self.case / "staging").iterdir()), [])

    def test_a_rewrite_during_the_check_does_not_reach_msiexec(self):
        shutil.copy(self.packages / "studio.msi", self.package)
        result = self.run_task(rewrite_with=self.packages / "unsigned.msi")
        self.assertEqual(result.returncode, 0, result.stderr)
        # The user's file did change, and what msiexec got is still the checked copy.
        self.assertEqual(self.package.read_bytes(), (self.packages / "unsigned.msi").read_bytes())
        self.assertEqual((self.case / "record" / "installed.msi").read_bytes(), self.signed)

    def test_a_publisher_that_is_no_thumbprint_is_refused(self):
        shutil.copy(self.packages / "studio.msi", self.package)
        result = self.run_task(publisher="Quorvale Studio")
        self.assertEqual(result.returncode, 2)
        self.assertIsNone(self.msiexec_args())


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--pwsh", "--script", "--fixtures", "--work"):
        parser.add_argument(name, required=True)
    ARGS, rest = parser.parse_known_args()
    unreachable = Path(ARGS.pwsh) / "unreachable"
    if unreachable.exists():
        print("skipped: " + unreachable.read_text().strip())
        return 77
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
