#!/usr/bin/env python3
"""Every program of the build's bin directory that a user runs: `--help` prints its usage and exits 0
(and starts nothing), and each file it reads, given a missing file, a directory, an empty file or
random bytes, is refused with a clear message and a non-zero exit, never a crash, a sanitizer
report, a hang or a process left running.

  cli_table.py BIN_DIR [--pending] [NAME...]   (NAME: only those programs; --pending runs the
                                                pending rows too, as after their merge)

Every executable in BIN_DIR is either a row of PROGRAMS or named in NOT_USER_PROGRAMS (tests,
test peers, build generators), so a new program cannot go unchecked. A row's `pending` names the
helper whose branch makes that row pass; pending rows are not run until it is merged.
"""
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import time

# Bad inputs, each made fresh in the case's own directory.
INPUTS = ('missing', 'directory', 'empty', 'random')

# A usage text, or Google Benchmark's option list.
HELP_TEXT = re.compile(r'(?i)usage|--benchmark_filter')
# Words of a message that says what is wrong with an input.
REASON = re.compile(r'(?i)no such file|not a|is a directory|directory|empty|cannot|can\'t|unable|invalid|'
                    r'bad|unknown|error|fail|no .*found|missing|refused')
CRASH = re.compile(r'ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|Segmentation fault|core dumped|'
                   r'terminate called|Exception in thread|FATAL ERROR in native method|Aborted')

# Each row: the program, its bad-input commands ({} the bad path, {dir} the case's directory, {out}
# a path to write to), and what may be pending. A command is a list of arguments; `env` adds
# settings ({} and {dir} as in the arguments); `stdin` feeds the bad file as standard input;
# `inputs` narrows the bad inputs that apply (a directory is the input of a program that takes
# one); `place` puts the bad input at {dir}/NAME instead of {}.
PROGRAMS = [
    # Broadcast engine, generator and dumper.
    {'name': 'tsgen', 'bad': [
        {'args': ['--lift', '{}', '--pid', '0x76a', '-o', '{out}']},
        {'args': ['--caption-pid', '0x130', '--caption', '{}', '-o', '{out}']},
        {'args': ['--carousel', 'jp', '{}', '-o', '{out}']},
        {'args': ['--carousel', 'br', '{}', '-o', '{out}'], 'inputs': ('missing', 'empty', 'random')},
    ]},
    {'name': 'tsdump', 'bad': [{'args': ['{}']}]},
    {'name': 'tansy_engine_tap', 'bad': [
        {'args': ['--file', '--khz', '479143', '--seconds', '1'], 'env': {'TANSY_SDCARD_DIR': '{dir}/'},
         'place': 'stream1.ts'},
    ]},
    # 50: --help exits 2; an empty file, a directory and random bytes are taken silently.
    {'name': 'caption_dump', 'bad': [{'args': ['{}']}, {'args': ['--ts', '{}', '--pid', '0x130']}],
     'pending': '50'},
    # 48: --help exits 2; record takes a directory, an empty file and random bytes with status 0.
    {'name': 'sdvideo', 'bad': [{'args': ['record', '{}'], 'env': {'TANSY_SDCARD_DIR': '{dir}/card/'}}],
     'pending': '48'},
    # Tuner service and driver.
    {'name': 'tuner_tsgen'},
    {'name': 'kvt_tool', 'bad': [{'args': ['--device', '{}', 'up', 'down']}]},
    # 47a: tansy_host serves on --help and on a bad TANSY_TUNER_DEVICE; tansy_cli waits for the
    # service on --help; platform_child prints nothing (status 2).
    {'name': 'tansy_host', 'bad': [{'args': [], 'env': {'TANSY_TUNER_DEVICE': '{}'}}], 'pending': '47a'},
    {'name': 'tansy_cli', 'pending': '47a'},
    {'name': 'servicemanager'},
    {'name': 'platform_child', 'pending': '47a'},
    {'name': 'tuner_ts_loss'},
    # Media framework.
    {'name': 'media-harness', 'bad': [{'args': ['{}', '{}', '1']}]},
    {'name': 'pvr_mp4_write', 'bad': [{'args': ['--h264', '{}', '--adts', '{}', '--out', '{out}']}]},
    {'name': 'pavix_proto_trace', 'bad': [{'args': ['--adts', '{}', '--h264', '{}']}]},
    {'name': 'pavix_av_soak', 'bad': [{'args': ['--fixtures', '{}', '--seconds', '1', '--cycles', '1']}]},
    {'name': 'pavix_recorder_host'},
    # The TV application's chain.
    {'name': 'tv-harness'},
    {'name': 'tv_zap_bench'},
    # Interactive-TV player. 49: --help exits 2 (ncl-dump, ncl-run) or opens "--help" as a document
    # (ginga-harness); directories, empty files and random bytes get no message.
    {'name': 'ncl-dump', 'bad': [{'args': ['{}']}], 'pending': '49'},
    {'name': 'ncl-run', 'bad': [{'args': ['--fake', '{}']}], 'pending': '49'},
    {'name': 'ginga-harness', 'bad': [{'args': ['{}']}], 'pending': '49'},
    # Factory test daemon and its simulators and stations. 51b: rukd, rukd-sim, rukd-batch-sim
    # serve on --help; rukd-signer says "bad arguments"; the others exit 2 or 1; rukd-sim takes a
    # directory or an empty --devices file silently; rukd-fbshot's messages name no reason.
    {'name': 'rukd', 'pending': '51b'},
    {'name': 'rukd-launch', 'pending': '51b'},
    {'name': 'rukd-sim', 'bad': [{'args': ['--root', '{dir}/root', '--devices', '{}']}], 'pending': '51b'},
    {'name': 'rukd-station', 'bad': [
        {'args': ['--unix', '{dir}/no-socket', '--op', '0x0fff', '--prefix', '00', '--file', '{}']}], 'pending': '51b'},
    {'name': 'rukd-signer', 'bad': [{'args': ['cid', '--chain', 'production', '--out', '{out}'], 'stdin': True}],
     'pending': '51b'},
    {'name': 'rukd-fbshot', 'bad': [{'args': ['{}', '-o', '{out}']}], 'pending': '51b'},
    {'name': 'rukd-batch-sim', 'pending': '51b'},
    {'name': 'rukd-hub-tool', 'pending': '51b'},
    {'name': 'crypto_diff', 'pending': '51b'},
]

# Benchmarks (Google Benchmark, run by hand) answer --help too; their names are matched below.
BENCH = re.compile(r'(_bench|^bench_.*)$')
# Benchmarks whose --help does more than print: pending on the helper named (binder_bench starts
# its servers before it reads its arguments and leaves them running).
BENCH_PENDING = {'binder_bench': '47a'}

NOT_USER_PROGRAMS = {
    # Test helpers and peers the tests start.
    'binder_test_peer', 'pavix_client_peer', 'pavix_player_peer', 'pavix_player_tool', 'engine_fake_tuner_service',
    # Generates caption tables at build time.
    'gen_caption_tables',
    # Stands in for external programs under their names; its arguments are those programs'.
    'rukd-fake-tool',
}
TEST_NAME = re.compile(r'(_test|_e2e|_fuzzer|_fuzz)$')


def bad_input(kind, path):
    if kind == 'directory':
        os.makedirs(path)
    elif kind == 'empty':
        open(path, 'wb').close()
    elif kind == 'random':
        with open(path, 'wb') as f:
            f.write(random.Random(51).randbytes(4096))


def run(argv, env, cwd, stdin_path=None, timeout=60):
    """(exit status or None on a time-out, output, whether processes were left running)."""
    log = os.path.join(cwd, 'output.log')
    with open(log, 'wb') as out, open(stdin_path or os.devnull, 'rb') as stdin:
        p = subprocess.Popen(argv, env=env, cwd=cwd, stdin=stdin, stdout=out, stderr=subprocess.STDOUT,
                             start_new_session=True)
        try:
            rc = p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            rc = None
        left = False
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(p.pid, sig)
                left = True
            except ProcessLookupError:
                break
            end = time.monotonic() + 5
            while time.monotonic() < end:
                try:
                    os.killpg(p.pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.05)
        p.wait()
    return rc, open(log, 'rb').read().decode('utf-8', 'replace'), left and rc is not None


def environment(top):
    env = dict(os.environ)
    for d in ('tmp', 'home', 'binder', 'socket', 'root', 'run'):
        os.makedirs(os.path.join(top, d), exist_ok=True)
    env.update({
        'TMPDIR': os.path.join(top, 'tmp'), 'HOME': os.path.join(top, 'home'),
        'TANSY_BINDER_DIR': os.path.join(top, 'binder'), 'ANDROID_SOCKET_DIR': os.path.join(top, 'socket'),
        'TANSY_DEVIO_ROOT': os.path.join(top, 'root'), 'RUKD_RUN_DIR': os.path.join(top, 'run'),
        'RUKD_TCP_PORT': '0', 'TANSY_LOG_LEVEL': 'W',
    })
    return env


def check_help(bin_dir, name, top):
    case = tempfile.mkdtemp(dir=top)
    rc, out, left = run([os.path.join(bin_dir, name), '--help'], environment(case), case, timeout=30)
    problems = []
    if rc is None:
        problems.append('did not end within 30 s')
    elif rc != 0:
        problems.append('exit status %d' % rc)
    if not HELP_TEXT.search(out):
        problems.append('no usage text')
    if left:
        problems.append('left processes running')
    m = CRASH.search(out)
    if m:
        problems.append('output shows %r' % m.group(0))
    return problems, out


def check_bad(bin_dir, name, command, kind, top):
    case = tempfile.mkdtemp(dir=top)
    bad = os.path.join(case, command.get('place', 'input'))
    bad_input(kind, bad)
    subst = lambda a: a.replace('{}', bad).replace('{dir}', case).replace('{out}', os.path.join(case, 'out', 'o'))
    argv = [os.path.join(bin_dir, name)] + [subst(a) for a in command['args']]
    env = environment(case)
    for k, v in command.get('env', {}).items():
        env[k] = subst(v)
    if command.get('stdin') and kind in ('empty', 'random'):
        rc, out, left = run(argv, env, case, stdin_path=bad)
    elif command.get('stdin'):
        return [], ''  # a missing file or a directory is the shell's to refuse as standard input
    else:
        rc, out, left = run(argv, env, case)
    problems = []
    if rc is None:
        problems.append('did not end within 60 s')
    elif rc == 0:
        problems.append('exit status 0')
    elif rc < 0 or rc >= 128:
        problems.append('ended by a signal (status %d)' % rc)
    if rc is not None and not REASON.search(out):
        problems.append('no message saying what is wrong')
    if left:
        problems.append('left processes running')
    m = CRASH.search(out)
    if m:
        problems.append('output shows %r' % m.group(0))
    return problems, out


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    run_pending = '--pending' in sys.argv[2:]
    only = set(a for a in sys.argv[2:] if a != '--pending')
    rows = {r['name']: r for r in PROGRAMS}
    programs = sorted(f for f in os.listdir(bin_dir)
                      if os.path.isfile(os.path.join(bin_dir, f)) and os.access(os.path.join(bin_dir, f), os.X_OK))
    failures, pending = [], []
    unknown = [p for p in programs if p not in rows and p not in NOT_USER_PROGRAMS and not BENCH.search(p)
               and not TEST_NAME.search(p)]
    for p in unknown:
        failures.append('%s: not in the table (a row in PROGRAMS, or NOT_USER_PROGRAMS with the reason)' % p)
    missing = [n for n in rows if n not in programs]
    for n in missing:
        print('note: %s is not built here' % n)
    checked = 0
    with tempfile.TemporaryDirectory(prefix='cli-table-') as top:
        for name in programs:
            if only and name not in only:
                continue
            if name in rows:
                row = rows[name]
            elif BENCH.search(name):
                row = {'name': name, 'pending': BENCH_PENDING.get(name)}
            else:
                continue
            if row.get('pending') and not run_pending:
                pending.append('%s (helper %s)' % (name, row['pending']))
                continue
            cases = [('--help', lambda: check_help(bin_dir, name, top))]
            for command in row.get('bad', []):
                for kind in command.get('inputs', INPUTS):
                    cases.append(('%s %s' % (kind, ' '.join(command['args'])),
                                  lambda c=command, k=kind: check_bad(bin_dir, name, c, k, top)))
            for label, check in cases:
                problems, out = check()
                checked += 1
                if problems:
                    tail = '\n'.join('    | ' + l for l in out.strip().split('\n')[-6:])
                    failures.append('%s, %s: %s\n%s' % (name, label, '; '.join(problems), tail))
                else:
                    print('ok: %s, %s' % (name, label))
                sys.stdout.flush()
    for p in pending:
        print('pending: %s' % p)
    for f in failures:
        print('FAILED: ' + f)
    print('%d cases, %d failed, %d programs pending' % (checked, len(failures), len(pending)))
    print('CLI TABLE FAILED' if failures else 'CLI TABLE OK')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
