#!/usr/bin/python3
"""Starts many copies of one program at the same moment, as sshd does when
many logins arrive together.

    korvid_launch.py COUNT OUTDIR PROGRAM [ARGS...]

forks COUNT children, each with standard input /dev/null and its standard
output and error in OUTDIR/<i>.out and OUTDIR/<i>.err; they all wait on one
pipe and exec PROGRAM once the parent closes it. Prints the children's exit
statuses as a JSON list, in order.
"""

import json
import os
import sys


def main(count, outdir, argv):
    gate_r, gate_w = os.pipe()
    pids = []
    for i in range(count):
        pid = os.fork()
        if pid == 0:
            try:
                os.close(gate_w)
                flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC
                os.dup2(os.open(os.devnull, os.O_RDONLY), 0)
                os.dup2(os.open(os.path.join(outdir, f"{i}.out"), flags, 0o600), 1)
                os.dup2(os.open(os.path.join(outdir, f"{i}.err"), flags, 0o600), 2)
                os.read(gate_r, 1)  # end of file once the parent closes the gate
                os.execv(argv[0], argv)
            finally:
                os._exit(127)
        pids.append(pid)
    os.close(gate_r)
    os.close(gate_w)
    statuses = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in pids]
    print(json.dumps(statuses))


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    main(int(sys.argv[1]), sys.argv[2], sys.argv[3:])
