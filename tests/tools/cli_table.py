#!/usr/bin/env python3
"""Every program of the build's bin directory that a user runs: `--help` prints its usage and exits 0
(and starts nothing), and each file it reads, given a missing file, a directory, an empty file or
random bytes, is refused with a clear message and a non-zero exit, never a crash, a sanitizer
report, a hang or a process left running.

  cli_table.py BIN_DIR [NAME...]   (NAME: only those programs)

Every executable in BIN_DIR is either a row of PROGRAMS or named in NOT_USER_PROGRAMS (tests,
test peers, build generators), so a new program cannot go unchecked.
"""
import os
import random
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'lib'))
from proc_group import end_group  # noqa: E402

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
# a path to write to). A command is a list of arguments; `env` adds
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
    {'name': 'caption_dump', 'bad': [{'args': ['{}']}, {'args': ['--ts', '{}', '--pid', '0x130']}]},
    {'name': 'sdvideo', 'bad': [{'args': ['record', '{}'], 'env': {'TANSY_SDCARD_DIR': '{dir}/card/'}}]},
    # Tuner service and driver.
    {'name': 'tuner_tsgen'},
    {'name': 'kvt_tool', 'bad': [{'args': ['--device', '{}', 'up', 'down']}]},
    {'name': 'tansy_host', 'bad': [{'args': [], 'env': {'TANSY_TUNER_DEVICE': '{}'}}]},
    {'name': 'tansy_cli'},
    {'name': 'servicemanager'},
    {'name': 'platform_child'},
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
    # Interactive-TV player.
    {'name': 'ncl-dump', 'bad': [{'args': ['{}']}]},
    {'name': 'ncl-run', 'bad': [{'args': ['--fake', '{}']}]},
    {'name': 'ginga-harness', 'bad': [{'args': ['{}']}]},
    # Factory test daemon, its simulators and stations: --help here; every file option of each is
    # checked against the four bad inputs by rukd_tools_cli_test (tests/rukd/tools_cli_e2e.sh).
    {'name': 'rukd'},
    {'name': 'rukd-launch'},
    {'name': 'rukd-sim'},
    {'name': 'rukd-station'},
    {'name': 'rukd-signer'},
    {'name': 'rukd-fbshot'},
    {'name': 'rukd-batch-sim'},
    {'name': 'rukd-hub-tool'},
    {'name': 'crypto_diff'},
]

# Benchmarks (Google Benchmark, run by hand) answer --help too; their names are matched below.
BENCH = re.compile(r'(_bench|^bench_.*)$')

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
        left, _ = end_group(p.pid, grace=5.0)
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
    only = set(sys.argv[2:])
    rows = {r['name']: r for r in PROGRAMS}
    programs = sorted(f for f in os.listdir(bin_dir)
                      if os.path.isfile(os.path.join(bin_dir, f)) and os.access(os.path.join(bin_dir, f), os.X_OK))
    failures = []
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
                row = {'name': name}
            else:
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
    for f in failures:
        print('FAILED: ' + f)
    print('%d cases, %d failed' % (checked, len(failures)))
    print('CLI TABLE FAILED' if failures else 'CLI TABLE OK')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
