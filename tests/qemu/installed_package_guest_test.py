#!/usr/bin/env python3
"""The installed package end to end, as a Debian user meets it: a Debian 12 guest under qemu with
systemd as process 1 (its root built by build-system-image.sh from Debian's packages) installs the
package with dpkg, systemd starts the bus driver and the service in their sandboxes, vhci-hcd and
snd-usb-audio are the guest's own. The phone simulator runs on the host, on a tap link to the
guest inside a network namespace this test makes (nothing else is on that network).

Rows:
  member      a user in the group corvala starts Norvex (headless, as a transient systemd unit of
              that user); the phone pairs, the speakerphone appears in the guest, the guest's
              aplay reaches the phone's recording and the phone's tone reaches the guest's arecord.
  not-member  a user outside the group: Norvex says why it cannot reach the bus, the bus node's
              folder and the service's socket refuse that user, and no device appears.

Usage: installed_package_guest_test.py --deb DEB|FOLDER --agent AGENT --cache DIR [--keep DIR]
  FOLDER: the newest norvex_*_<architecture>.deb in it.
Exit 77 (skipped) where qemu, mmdebstrap, the package, root or a tap device are missing, unless
ZELTO_GUEST_REQUIRED=1 (CI, once it has built the package), where that is a failure.
"""
import argparse
import base64
import json
import math
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
PHONE_SIM = os.path.join(SOURCE, "tools", "phone-sim", "phone_sim.py")
TONE_CHECK = os.path.join(SOURCE, "tools", "phone-sim", "tone_check.py")
SKIP = 77

# The link between the host's phone and the guest: a documentation network (RFC 5737), on a tap
# device that exists only in this test's network namespace.
HOST_ADDRESS = "192.0.2.1"
GUEST_ADDRESS = "192.0.2.2"
PREFIX = "24"
TAP = "zgtap0"
DISCOVERY_PORT = 2081
MEDIA_PORT = 5004

MEMORY = "2G"
QEMU_NICE = "-10"
# The rig's stand-ins for hardware run in the real-time policy where the run may raise them, below
# the audio threads of Norvex (as tests/support/rig_realtime.h does for the other kernel tests).
RIG_REALTIME = ["chrt", "-f", "10"]
CPUS = "2"
KERNEL_LINE = "console=ttyS0 panic=-1 loglevel=4 systemd.show_status=0"
CONTROL_PORT_NAME = "zelto.0"

# Bounds on what an emulated guest does; generous for a machine with every core busy. Each only
# bounds a failure: the test goes on as soon as what it waits for is there.
BOOT_LIMIT = 300
COMMAND_LIMIT = 120
INSTALL_LIMIT = 300
DEVICE_LIMIT = 180
STREAM_LIMIT = 60
PHONE_LIMIT = 60
POLL_STEP = 0.2

MEMBER = "mira"      # in the group corvala
STRANGER = "tomas"   # not in it
GROUP = "corvala"
BUS_FOLDER = "/run/corvala/devices"
SERVICE_SOCKET = "/run/corvala/zelto-service.sock"
UNITS = ("zelto-vbusd.service", "corvzeltosrv.service")
CA_FILE = "/etc/corvala/caCerts/corvZeltoCaCerts.pem"

SPEAKER_HZ = 440
MICROPHONE_HZ = 1000
TONE_DBFS = -12
TONE_RATE = 16000
TONE_SECONDS = 2
RECORD_SECONDS = "4"
PCM = "-D hw:0,0 -f S16_LE -r 16000 -c 1"
# An emulated guest on a busy host may miss a stream deadline now and then; a fault of the device
# or the bus shows in every attempt.
STREAM_ATTEMPTS = 2


class Failure(Exception):
    pass


def say(text):
    print(text, flush=True)


class Agent:
    """The guest agent's control port: RUN and PUT requests, answered DONE <code> <length>."""

    def __init__(self, path, limit):
        deadline = time.monotonic() + limit
        self.sock = None
        while time.monotonic() < deadline:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                self.sock = s
                break
            except OSError:
                time.sleep(POLL_STEP)
        if self.sock is None:
            raise Failure("qemu did not open " + path)
        self.pending = b""
        hello = self._line(deadline)
        if not hello.startswith(b"HELLO "):
            raise Failure("no hello from the agent: %r" % hello)

    def _more(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise Failure("the guest did not answer in time")
        self.sock.settimeout(left)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            raise Failure("the guest did not answer in time")
        if not chunk:
            raise Failure("the guest closed its control port")
        self.pending += chunk

    def _line(self, deadline):
        while b"\n" not in self.pending:
            self._more(deadline)
        line, self.pending = self.pending.split(b"\n", 1)
        return line

    def _answer(self, limit):
        deadline = time.monotonic() + limit + 30
        head = self._line(deadline).decode()
        _, code, length = head.split()
        while len(self.pending) < int(length):
            self._more(deadline)
        body, self.pending = self.pending[:int(length)], self.pending[int(length):]
        return int(code), body

    def run(self, command, limit=COMMAND_LIMIT):
        self.sock.sendall(("RUN %d %s\n" % (limit * 1000, command)).encode())
        code, body = self._answer(limit)
        return code, body.decode(errors="replace")

    def must(self, command, limit=COMMAND_LIMIT):
        code, out = self.run(command, limit)
        if code != 0:
            raise Failure("guest: `%s` exited %d:\n%s" % (command, code, out))
        return out

    def put(self, path, data):
        self.sock.sendall(("PUT %d %s\n" % (len(data), path)).encode() + data)
        code, body = self._answer(COMMAND_LIMIT)
        if code != 0:
            raise Failure("PUT %s: %s" % (path, body.decode(errors="replace")))

    def power_off(self):
        # The agent answers, syncs and powers the guest off; qemu ends by itself.
        try:
            self.sock.sendall(b"POWEROFF\n")
            self._answer(COMMAND_LIMIT)
        except (Failure, OSError):
            pass

    def wait_until(self, condition, limit):
        code, out = self.run("t=0; until %s; do t=$((t+1)); [ $t -gt %d ] && exit 1; sleep %s; done"
                             % (condition, int(limit / POLL_STEP), POLL_STEP), limit + 10)
        return code == 0


def rig_realtime():
    """The words that start a stand-in in the real-time policy; none where the run may not."""
    probe = subprocess.run(RIG_REALTIME + ["true"], capture_output=True)
    return RIG_REALTIME if probe.returncode == 0 else []


def tone_wav(path, hz):
    amplitude = 32767 * 10 ** (TONE_DBFS / 20)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(TONE_RATE)
        w.writeframes(b"".join(struct.pack("<h", int(amplitude * math.sin(2 * math.pi * hz * i / TONE_RATE)))
                               for i in range(TONE_RATE * TONE_SECONDS)))


def tone_arrived(wav, hz):
    check = subprocess.run([sys.executable, TONE_CHECK, wav, "--expect-freq", str(hz), "--freq-tol", "5",
                            "--expect-dbfs", str(TONE_DBFS), "--dbfs-tol", "3", "--min-seconds", "1"],
                           capture_output=True, text=True)
    say(check.stdout.strip())
    return check.returncode == 0, check.stdout + check.stderr


def make_pki(folder):
    """A CA Norvex trusts and the phone's certificate signed by it."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)
    ca_key, ca, key, csr, cert = (os.path.join(folder, n) for n in ("ca.key", "ca.pem", "phone.key", "phone.csr", "phone.pem"))
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
            "-subj", "/CN=guest test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + HOST_ADDRESS)
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2")
    return ca, cert, key


def wait_for(predicate, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(POLL_STEP)
    return predicate()


def phone_events(record, name):
    try:
        with open(record) as f:
            return [json.loads(line) for line in f if ('"%s"' % name) in line]
    except FileNotFoundError:
        return []


def last_speaker_recording(record, stopped_before):
    def done():
        stopped = phone_events(record, "media_rx_stopped")
        return len(stopped) > stopped_before and len(stopped) == len(phone_events(record, "media_rx_started"))
    if not wait_for(done, PHONE_LIMIT):
        return None
    return phone_events(record, "media_rx_stopped")[-1].get("file")


def within_attempts(attempt):
    failures = []
    for i in range(1, STREAM_ATTEMPTS + 1):
        ok, why = attempt(i)
        if ok:
            return
        say("attempt %d failed: %s" % (i, why))
        failures.append("attempt %d: %s" % (i, why))
    raise Failure("\n".join(failures))


def start_norvex(agent, user, log):
    # A transient unit of the user's: systemd gives it the user's groups as a login would.
    agent.must("systemd-run --quiet --unit=norvex-%s --uid=%s --gid=%s "
               "-p StandardOutput=file:%s -p StandardError=file:%s -E ZELTO_UI=headless "
               "-E HOME=/home/%s /usr/bin/norvex" % (user, user, user, log, log, user))


def row_not_member(agent):
    say("--- row not-member: %s is not in %s" % (STRANGER, GROUP))
    code, out = agent.run("runuser -u %s -- ls %s" % (STRANGER, BUS_FOLDER))
    if code == 0:
        raise Failure("the bus folder let %s in: %s" % (STRANGER, out))
    code, out = agent.run("runuser -u %s -- corvaudioctl list" % STRANGER)
    say("corvaudioctl as %s: exit %d: %s" % (STRANGER, code, out.strip()))
    if code == 0:
        raise Failure("the service answered %s: %s" % (STRANGER, out))
    log = "/tmp/norvex-%s.log" % STRANGER
    agent.must("runuser -u %s -- install -D -m 0600 /usr/share/doc/norvex/examples/user.reg "
               "/home/%s/.config/corvala/user.reg" % (STRANGER, STRANGER))
    start_norvex(agent, STRANGER, log)
    stopped = agent.wait_until("! systemctl -q is-active norvex-%s" % STRANGER, DEVICE_LIMIT)
    out = agent.run("cat %s; grep -rhF -e %s -e Restart /home/%s/.local/state; "
                    "systemctl status norvex-%s --no-pager | head -n 5" % (log, BUS_FOLDER, STRANGER, STRANGER))[1]
    say("norvex as %s:\n%s" % (STRANGER, out))
    if not stopped:
        agent.run("systemctl stop norvex-%s" % STRANGER)
        raise Failure("norvex kept running as %s, who cannot reach the bus" % STRANGER)
    # One line of its own says which folder keeps the user out and which group lets users in.
    if not any(GROUP in line and BUS_FOLDER in line for line in out.splitlines()):
        raise Failure("norvex as %s ended without a line naming the bus folder and the group" % STRANGER)
    if agent.run("grep -qs 1209 /sys/bus/usb/devices/*/idVendor")[0] == 0:
        raise Failure("a device appeared for %s" % STRANGER)
    agent.run("systemctl reset-failed norvex-%s" % STRANGER)


def row_member(agent, work, record):
    say("--- row member: %s is in %s" % (MEMBER, GROUP))
    agent.must("runuser -u %s -- install -D -m 0600 /usr/share/doc/norvex/examples/user.reg "
               "/home/%s/.config/corvala/user.reg" % (MEMBER, MEMBER))
    log = "/tmp/norvex-%s.log" % MEMBER
    start_norvex(agent, MEMBER, log)
    if not agent.wait_until("grep -qs 1209 /sys/bus/usb/devices/*/idVendor", DEVICE_LIMIT):
        raise Failure("no speakerphone in the guest:\n" +
                      agent.run("cat %s; journalctl -b --no-pager -u zelto-vbusd | tail -n 20; "
                                "dmesg | tail -n 20" % log)[1])
    if not agent.wait_until("grep -qs Capture /proc/asound/card0/stream0", DEVICE_LIMIT):
        raise Failure("snd-usb-audio made no card:\n" + agent.run("cat /proc/asound/cards; dmesg | tail -n 20")[1])
    say(agent.run("cat /proc/asound/card0/stream0")[1])

    tone = os.path.join(work, "tone.wav")
    tone_wav(tone, SPEAKER_HZ)
    with open(tone, "rb") as f:
        agent.put("/tmp/tone.wav", f.read())

    def speaker(_):
        before = len(phone_events(record, "media_rx_stopped"))
        code, out = agent.run("aplay -q %s /tmp/tone.wav" % PCM, STREAM_LIMIT)
        if code != 0:
            return False, "aplay: %d %s" % (code, out)
        wav = last_speaker_recording(record, before)
        if not wav:
            return False, "no recording at the phone"
        return tone_arrived(wav, SPEAKER_HZ)

    def microphone(i):
        code, out = agent.run("arecord -q %s -d %s /tmp/mic.wav" % (PCM, RECORD_SECONDS), STREAM_LIMIT)
        if code != 0:
            return False, "arecord: %d %s" % (code, out)
        code, data = agent.run("base64 /tmp/mic.wav")
        wav = os.path.join(work, "microphone-%d.wav" % i)
        with open(wav, "wb") as f:
            f.write(base64.b64decode(data))
        return tone_arrived(wav, MICROPHONE_HZ)

    # Both directions are tried, whichever fails first.
    failures = []
    for direction in (speaker, microphone):
        try:
            within_attempts(direction)
        except Failure as e:
            failures.append(str(e))
    if failures:
        raise Failure("\n".join(failures))
    agent.must("systemctl stop norvex-%s" % MEMBER)
    if not agent.wait_until("! grep -qs 1209 /sys/bus/usb/devices/*/idVendor", DEVICE_LIMIT):
        raise Failure("the device stayed in the guest after Norvex stopped")


def install_package(agent, deb):
    with open(deb, "rb") as f:
        agent.put("/tmp/norvex.deb", f.read())
    started = time.monotonic()
    agent.must("dpkg -i /tmp/norvex.deb", INSTALL_LIMIT)
    say("dpkg -i took %.1f s" % (time.monotonic() - started))
    for unit in UNITS:
        if not agent.wait_until("systemctl -q is-active %s" % unit, DEVICE_LIMIT):
            raise Failure("%s is not running:\n%s" % (unit, agent.run("systemctl status %s --no-pager; "
                                                                      "journalctl -b --no-pager -u %s | tail -n 30" % (unit, unit))[1]))
    # systemd applies the units' sandboxes: what it says of each.
    for unit in UNITS:
        say(agent.must("systemd-analyze security %s --no-pager | tail -n 1" % unit).strip())
    say(agent.must("ls -l %s; ls -l %s" % (BUS_FOLDER, SERVICE_SOCKET)).strip())


def guest_network(agent):
    link = agent.must("ip -o link show | awk -F': ' '$2 != \"lo\" { print $2; exit }'").strip()
    agent.must("ip addr add %s/%s dev %s && ip link set %s up" % (GUEST_ADDRESS, PREFIX, link, link))


def run(args, work):
    qemu = shutil.which("qemu-system-x86_64")
    built = subprocess.run([os.path.join(HERE, "build-system-image.sh"), "--cache", args.cache,
                            "--agent", args.agent, "--deb", args.deb], stdout=subprocess.PIPE, text=True)
    if built.returncode != 0:
        raise Failure("build-system-image.sh failed")
    image = built.stdout.strip().splitlines()[-1]

    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "tuntap", "add", "dev", TAP, "mode", "tap"], check=True)
    subprocess.run(["ip", "addr", "add", HOST_ADDRESS + "/" + PREFIX, "dev", TAP], check=True)
    subprocess.run(["ip", "link", "set", TAP, "up"], check=True)

    ca, cert, key = make_pki(work)
    record = os.path.join(work, "phone.jsonl")
    sim_out = open(os.path.join(work, "sim.out"), "w")
    raised = rig_realtime()
    sim = subprocess.Popen(raised + [sys.executable, PHONE_SIM, "--transport", "tls", "--cert", cert, "--key", key,
                            "--listen", HOST_ADDRESS, "--announce", "--announce-from", HOST_ADDRESS,
                            "--announce-to", "%s:%d" % (GUEST_ADDRESS, DISCOVERY_PORT), "--announce-interval", "0.5",
                            "--passcode-check", "none", "--keepalive-interval", "1", "--status", "Paired",
                            "--media-port", str(MEDIA_PORT), "--media-record", os.path.join(work, "speaker.wav"),
                            "--media-send", "tone:%d:%d" % (MICROPHONE_HZ, TONE_DBFS), "--record", record],
                           stdout=sim_out, stderr=subprocess.STDOUT, cwd=work)
    vm = None
    try:
        control = os.path.join(work, "control.sock")
        started = time.monotonic()
        # The guest is the PC: on real hardware its programs would not share their CPU with
        # whatever else keeps this machine busy, so its emulation goes before that, in the
        # real-time policy where the run may raise it (at nice -10 a machine with every core busy
        # still starved its sound card: tens of gaps in each tone), else at a raised nice.
        vm = subprocess.Popen((raised or ["nice", "-n", QEMU_NICE]) + [qemu, "-accel", "tcg", "-machine", "q35", "-smp", CPUS, "-m", MEMORY,
                               "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
                               "-kernel", os.path.join(image, "vmlinuz"),
                               "-initrd", os.path.join(image, "initramfs.cpio"), "-append", KERNEL_LINE,
                               "-serial", "file:" + os.path.join(work, "console.log"),
                               "-device", "virtio-serial-pci",
                               "-chardev", "socket,path=%s,server=on,wait=off,id=c0" % control,
                               "-device", "virtserialport,chardev=c0,name=" + CONTROL_PORT_NAME,
                               "-netdev", "tap,id=n0,ifname=%s,script=no,downscript=no" % TAP,
                               "-device", "virtio-net-pci,netdev=n0"],
                              stdout=open(os.path.join(work, "qemu.log"), "w"), stderr=subprocess.STDOUT)
        agent = Agent(control, BOOT_LIMIT)
        if not agent.wait_until("systemctl is-system-running -q --wait 2>/dev/null || "
                                "[ \"$(systemctl is-system-running)\" = degraded ]", BOOT_LIMIT):
            say(agent.run("systemctl --failed --no-pager")[1])
        say("boot: agent and systemd ready %.1f s after qemu started" % (time.monotonic() - started))
        say(agent.run("systemctl --failed --no-pager --plain | head -n 5")[1].strip())

        guest_network(agent)
        install_package(agent, args.deb)
        with open(ca, "rb") as f:
            agent.put(CA_FILE, f.read())
        agent.must("useradd -m -G %s %s && useradd -m %s" % (GROUP, MEMBER, STRANGER))

        # Both rows run, whichever fails: the stranger's Norvex leaves its lock file behind for
        # the member's, as on a machine two people share.
        failures = []
        for row in (lambda: row_not_member(agent), lambda: row_member(agent, work, record)):
            try:
                row()
            except Failure as e:
                say("FAIL: %s" % e)
                failures.append(str(e))
        say("guest run: %.1f s from qemu's start" % (time.monotonic() - started))
        if failures:
            raise Failure("%d of 2 rows failed" % len(failures))
        agent.power_off()
    finally:
        if vm is not None:
            try:
                vm.wait(30)
            except subprocess.TimeoutExpired:
                vm.kill()
                vm.wait()
        sim.terminate()
        try:
            sim.wait(30)
        except subprocess.TimeoutExpired:
            sim.kill()
            sim.wait()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--deb", required=True)
    p.add_argument("--agent", required=True)
    p.add_argument("--cache", required=True)
    p.add_argument("--keep", help="copy the test's folder (logs, recordings) here")
    args = p.parse_args()
    if os.path.isdir(args.deb):
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
        found = sorted((os.path.join(args.deb, n) for n in os.listdir(args.deb)
                        if n.startswith("norvex_") and n.endswith("_%s.deb" % arch)), key=os.path.getmtime)
        args.deb = found[-1] if found else os.path.join(args.deb, "norvex_*_%s.deb" % arch)

    if os.environ.get("ZELTO_GUEST_NETNS") != "1":
        missing = [what for what, present in (
            ("qemu-system-x86_64", shutil.which("qemu-system-x86_64")),
            ("mmdebstrap", shutil.which("mmdebstrap")),
            ("the package " + args.deb, os.path.isfile(args.deb)),
            ("root", os.geteuid() == 0),
            ("/dev/net/tun", os.path.exists("/dev/net/tun")),
            ("ffmpeg", shutil.which("ffmpeg")),
        ) if not present]
        if missing:
            if os.environ.get("ZELTO_GUEST_REQUIRED") == "1":
                say("FAIL: needs " + ", ".join(missing))
                return 1
            say("SKIP: needs " + ", ".join(missing))
            return SKIP
        # The image is built (and downloaded) outside the namespace, which has no route out.
        built = subprocess.run([os.path.join(HERE, "build-system-image.sh"), "--cache", args.cache,
                                "--agent", args.agent, "--deb", args.deb], stdout=subprocess.DEVNULL)
        if built.returncode != 0:
            say("FAIL: build-system-image.sh failed")
            return 1
        env = dict(os.environ, ZELTO_GUEST_NETNS="1")
        return subprocess.run(["unshare", "--net", "--", sys.executable, os.path.abspath(__file__), *sys.argv[1:]],
                              env=env).returncode

    work = tempfile.mkdtemp(prefix="guestpkg.")
    try:
        run(args, work)
        say("PASS: the installed package carries a call for a member of %s and refuses a stranger" % GROUP)
        return 0
    except Failure as e:
        say("FAIL: %s" % e)
        for name in ("console.log", "qemu.log", "sim.out"):
            path = os.path.join(work, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    say("--- %s (end)\n%s" % (name, "".join(f.readlines()[-30:])))
        return 1
    finally:
        if args.keep:
            shutil.copytree(work, args.keep, dirs_exist_ok=True,
                            ignore=lambda folder, names: [n for n in names if n.endswith(".sock")])
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
