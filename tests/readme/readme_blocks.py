#!/usr/bin/env python3
"""Runs the code blocks of README.md that carry a test marker, as a user would paste them.

A marked block is a fenced code block whose opening fence follows, on the next line, a comment

    <!-- readme-test NAME [timeout=SECONDS] [needs=PATH]... [expect=REGEX]... [label=LABEL]... [lock=NAME]... -->

(values with spaces in double quotes, shell style). NAME ([a-z0-9-]+) names the block: CTest runs
it as readme_NAME. Each block runs on its own, in a fresh clone: a directory of links to the
source tree's top-level entries, with build/release and build/dev both linking to the build under
test and ../shared to the shared test data, so the block's relative paths (testdata/..., build/
release/lib/..., ../shared/testdata/...) resolve as in a checkout. The block's text is run by
bash with `set -e`, in that clone, with:
  PATH          the build's bin directory first, as "the programs are in build/release/bin" says
  TMPDIR, HOME  directories of this run, so `mktemp -d` and ~ stay inside it
  TANSY_PROPERTY_FILE  a fresh store of this run
  TANSY_BINDER_DIR  this run's own, for blocks that leave it at the default (ANDROID_SOCKET_DIR is
                left unset: rukd-launch puts the daemon's sockets under its --root only then)
  RUKD_TCP_PORT a free port; "127.0.0.1:11000" in the block's text is replaced by that port
Every process the block leaves running (`cmd &`) is ended when its text is done: the block runs
in a session of its own, whose process group gets SIGTERM, then SIGKILL after 10 s.

The block passes when bash exits 0 within its time-out (default 300 s), every expect= pattern is
found in its output (stdout and stderr together) and no sanitizer report or crash shows there.
label= and lock= are CTest's (a label, a resource lock shared with tests that must not run beside
the block). needs=PATH (relative to the clone, e.g. ../shared/testdata/x, build/release/media_fixtures/y)
skips the block with a message when PATH is absent; the skip is reported as "SKIPPED:", which
CTest takes as a skip through SKIP_REGULAR_EXPRESSION.

  readme_blocks.py --readme README.md --source SRC --bin BIN [--shared DIR] [--keep] [--list] [NAME...]
"""
import argparse
import os
import re
import shlex
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'lib'))
from proc_group import end_group  # noqa: E402

MARKER = re.compile(r'^<!--\s*readme-test\s+(.*?)\s*-->\s*$')
FAILURE = re.compile(r'ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|Segmentation fault|'
                     r'core dumped|terminate called|FATAL ERROR in native method')


def blocks(readme):
    """The marked blocks: (name, options, text, line of the fence) in README order."""
    lines = open(readme, encoding='utf-8').read().split('\n')
    found = []
    for i, line in enumerate(lines):
        m = MARKER.match(line)
        if not m:
            continue
        words = shlex.split(m.group(1))
        if not words or not re.fullmatch(r'[a-z0-9-]+', words[0]):
            sys.exit('%s:%d: a readme-test marker needs a name of [a-z0-9-]+' % (readme, i + 1))
        if i + 1 >= len(lines) or not lines[i + 1].startswith('```'):
            sys.exit('%s:%d: a readme-test marker must stand right before a code fence' % (readme, i + 1))
        options = {'timeout': ['300'], 'needs': [], 'expect': [], 'label': [], 'lock': []}
        for w in words[1:]:
            key, sep, value = w.partition('=')
            if not sep or key not in options:
                sys.exit('%s:%d: unknown marker option %r' % (readme, i + 1, w))
            options[key].append(value)
        end = i + 2
        while end < len(lines) and not lines[end].startswith('```'):
            end += 1
        if end == len(lines):
            sys.exit('%s:%d: the code block of %s is not closed' % (readme, i + 2, words[0]))
        found.append((words[0], options, '\n'.join(lines[i + 2:end]) + '\n', i + 2))
    names = [b[0] for b in found]
    twice = sorted({n for n in names if names.count(n) > 1})
    if twice:
        sys.exit('%s: readme-test names used twice: %s' % (readme, ' '.join(twice)))
    return found


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def make_clone(top, source, build, shared):
    clone = os.path.join(top, 'clone')
    os.makedirs(os.path.join(clone, 'build'))
    for entry in os.listdir(source):
        if entry not in ('build', '.git'):
            os.symlink(os.path.join(source, entry), os.path.join(clone, entry))
    for preset in ('release', 'dev'):
        os.symlink(build, os.path.join(clone, 'build', preset))
    if shared and os.path.isdir(shared):
        os.symlink(shared, os.path.join(top, 'shared'))
    return clone


def run_block(name, options, text, line, args):
    # A short prefix: socket paths under the block's `mktemp -d` roots must fit sun_path.
    top = tempfile.mkdtemp(prefix='rb-')
    clone = make_clone(top, args.source, os.path.dirname(args.bin), args.shared)
    for need in options['needs']:
        if not os.path.exists(os.path.join(clone, need)):
            print('SKIPPED: readme block %s (line %d): %s is absent' % (name, line, need))
            subprocess.run(['rm', '-rf', top])
            return None
    env = {k: v for k, v in os.environ.items()}
    env.pop('ANDROID_SOCKET_DIR', None)
    for d in ('tmp', 'home', 'binder'):
        os.makedirs(os.path.join(top, d))
    port = free_port()
    env.update({
        'PATH': args.bin + os.pathsep + env.get('PATH', '/usr/bin:/bin'),
        'TMPDIR': os.path.join(top, 'tmp'),
        'HOME': os.path.join(top, 'home'),
        'TANSY_BINDER_DIR': os.path.join(top, 'binder'),
        # A store of this run: "ro." properties a block sets would refuse a second run.
        'TANSY_PROPERTY_FILE': os.path.join(top, 'properties'),
        'RUKD_TCP_PORT': str(port),
    })
    text = text.replace('127.0.0.1:11000', '127.0.0.1:%d' % port)
    script = 'set -e\n' + text
    print('== readme block %s (README.md line %d), in %s' % (name, line, clone))
    sys.stdout.flush()
    start = time.monotonic()
    # Output to a file: processes the block leaves running keep a pipe open, a file they may
    # write to as long as they like.
    log_path = os.path.join(top, 'output.log')
    with open(log_path, 'wb') as log:
        p = subprocess.Popen(['bash', '--noprofile', '--norc', '-c', script], cwd=clone, env=env,
                             stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                             start_new_session=True)
        timeout = float(options['timeout'][-1])
        try:
            rc = p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            rc = None
        _, ended = end_group(p.pid)
        p.wait()
    out = open(log_path, 'rb').read().decode('utf-8', 'replace')
    sys.stdout.write(out)
    problems = []
    if rc is None:
        problems.append('did not end within %g s' % timeout)
    elif rc != 0:
        problems.append('exit status %d' % rc)
    for pattern in options['expect']:
        if not re.search(pattern, out, re.M):
            problems.append('no output matching %r' % pattern)
    m = FAILURE.search(out)
    if m:
        problems.append('the output shows %r' % m.group(0))
    if not ended:
        problems.append('processes it started did not end')
    took = time.monotonic() - start
    if problems:
        print('FAILED: readme block %s (line %d, %.1f s): %s; its files are kept in %s' %
              (name, line, took, '; '.join(problems), top))
        return False
    print('passed: readme block %s (%.1f s)' % (name, took))
    if not args.keep:
        subprocess.run(['rm', '-rf', top])
    return True


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--readme', required=True)
    ap.add_argument('--source', required=True, help='the source tree the clone links to')
    ap.add_argument('--bin', required=True, help='the bin directory of the build under test')
    ap.add_argument('--shared', help='the shared test data folder ../shared of the clone links to')
    ap.add_argument('--keep', action='store_true', help='keep the run directories of passing blocks')
    ap.add_argument('--list', action='store_true', help='print the names of the marked blocks and their labels')
    ap.add_argument('names', nargs='*', help='blocks to run (default: all, in README order)')
    args = ap.parse_args()
    args.source = os.path.abspath(args.source)
    args.bin = os.path.abspath(args.bin)
    if args.shared:
        args.shared = os.path.abspath(args.shared)
    found = blocks(args.readme)
    if args.list:
        for name, options, _, _ in found:
            print(name, ';'.join(options['label']))
        return 0
    known = {b[0] for b in found}
    unknown = [n for n in args.names if n not in known]
    if unknown:
        print('FAILED: no marked README block named %s' % ' '.join(unknown))
        return 1
    results = [run_block(*b, args) for b in found if not args.names or b[0] in args.names]
    if any(r is False for r in results):
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
