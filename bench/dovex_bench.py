#!/usr/bin/env python3
"""dovex beside iperf3 and nuttcp: one stream, client to server, the same
duration and sizes, over loopback and (as root) a veth pair between two
network namespaces. Prints throughput, CPU seconds per GB (client and server
together, from wait4) and, for UDP, datagrams per second with loss, each
with its ratio to iperf3. Figures only: it never fails on time.

  dovex_bench.py DOVEX [seconds]
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DGRAM = 1472
TCP_SIZE = 131072  # iperf3's default write size, given to every tool
PORT = 27000


def spawn(argv, ns=None, env=None):
    if ns:
        argv = ['ip', 'netns', 'exec', ns] + argv
    return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)


def finish(p, timeout, sig=None):
    """Waits (after sig, if given) and returns (stdout, stderr, cpu seconds)."""
    if sig:
        try:
            p.send_signal(sig)
        except ProcessLookupError:
            pass
    deadline = time.time() + timeout
    while True:
        pid, status, ru = os.wait4(p.pid, os.WNOHANG)
        if pid == p.pid:
            break
        if time.time() > deadline:
            p.kill()
            pid, status, ru = os.wait4(p.pid, 0)
            break
        time.sleep(0.02)
    p.returncode = 0
    out, err = p.stdout.read(), p.stderr.read()
    return out, err, ru.ru_utime + ru.ru_stime


def wait_listening(port, ns, proto='tcp', timeout=5.0):
    flag = '-ltn' if proto == 'tcp' else '-lun'
    end = time.time() + timeout
    while time.time() < end:
        cmd = ['ss', '-H', flag, 'sport = :%d' % port]
        if ns:
            cmd = ['ip', 'netns', 'exec', ns] + cmd
        if subprocess.run(cmd, capture_output=True, text=True).stdout.strip():
            return
        time.sleep(0.05)


def run_dovex(dovex, env, udp, host, cns, sns, secs, port):
    srv = spawn([dovex, '-p', str(port), '-q', '-W', str(DGRAM), '-Z', '65536', '-w', str(TCP_SIZE), '-z',
                 str(TCP_SIZE)], sns, env)
    wait_listening(port, sns, 'udp' if udp else 'tcp')
    args = [dovex, '-c', host, '-p', str(port), '-s', '-a', str(secs), '-i', str(secs), '-q']
    if udp:
        args += ['-u', '-W', str(DGRAM), '-Z', '65536']
    else:
        args += ['-w', str(TCP_SIZE), '-z', str(TCP_SIZE)]
    cli = spawn(args, cns, env)
    cout, cerr, ccpu = finish(cli, secs + 20)
    time.sleep(0.2)
    sout, serr, scpu = finish(srv, 10, signal.SIGTERM)
    # The server's final line of the stream: what it received.
    pat = r'^\s*\d+\s+\d+\s+\d+\s+avg(?:\(broken\))?\s+-?\d+\s+(\S+)\s+\S+\s+(\S+)\s+\S+\s+(\S+)' if udp else \
          r'^\s*\d+ avg(?:\(broken\))?\s+-?\d+\s+(\S+)'
    m = re.search(pat, sout, re.M)
    if not m:
        return None
    kbps = float(m.group(1))
    r = {'mbps': kbps / 1000.0, 'cpu': ccpu + scpu, 'secs': secs}
    if udp:
        pps = float(m.group(2))
        loss = float(m.group(3))
        r['pps'] = pps
        r['loss'] = loss * 100.0
    return r


def run_iperf3(udp, host, cns, sns, secs, port):
    srv = spawn(['iperf3', '-s', '-1', '-p', str(port)], sns)
    wait_listening(port, sns)
    args = ['iperf3', '-c', host, '-p', str(port), '-t', str(secs), '-J']
    if udp:
        args += ['-u', '-b', '0', '-l', str(DGRAM)]
    else:
        args += ['-l', str(TCP_SIZE)]
    cli = spawn(args, cns)
    cout, cerr, ccpu = finish(cli, secs + 20)
    sout, serr, scpu = finish(srv, 10)
    try:
        end = json.loads(cout)['end']
    except (ValueError, KeyError):
        return None
    if udp:
        s = end['sum']
        got = s['packets'] - s['lost_packets']
        return {'mbps': s['bits_per_second'] * (1 - s['lost_percent'] / 100.0) / 1e6, 'cpu': ccpu + scpu,
                'secs': s['seconds'], 'pps': got / s['seconds'], 'loss': s['lost_percent']}
    return {'mbps': end['sum_received']['bits_per_second'] / 1e6, 'cpu': ccpu + scpu, 'secs': secs}


def run_nuttcp(udp, host, cns, sns, secs, port):
    srv = spawn(['nuttcp', '-1', '-p', str(port + 1), '-P', str(port)], sns)
    wait_listening(port, sns)
    args = ['nuttcp', '-t', '-T', str(secs), '-fparse', '-p', str(port + 1), '-P', str(port)]
    if udp:
        args += ['-u', '-l', str(DGRAM), '-R', '100g']
    else:
        args += ['-l', str(TCP_SIZE)]
    cli = spawn(args + [host], cns)
    cout, cerr, ccpu = finish(cli, secs + 20)
    sout, serr, scpu = finish(srv, 10)
    kv = dict(re.findall(r'(\w+)=(\S+)', cout))
    if 'rate_Mbps' not in kv:
        return None
    r = {'mbps': float(kv['rate_Mbps']), 'cpu': ccpu + scpu, 'secs': float(kv.get('real_seconds', secs))}
    if udp:
        pkt, drop = int(kv['pkt']), int(kv['drop'])
        r['pps'] = (pkt - drop) / r['secs']
        r['loss'] = float(kv.get('data_loss', 0.0))
    return r


def cpu_per_gb(r):
    gb = r['mbps'] * 1e6 / 8 * r['secs'] / 1e9
    return r['cpu'] / gb if gb > 0 else float('inf')


def report(link, proto, results):
    base = results.get('iperf3')
    size = '%d-byte datagrams' % DGRAM if proto == 'UDP' else '%d-byte writes' % TCP_SIZE
    print('\n== %s %s (one stream, client to server, %s)' % (link, proto, size))
    head = '%-8s %12s %7s %12s %7s' % ('tool', 'Mbit/s', 'x', 'CPU s/GB', 'x')
    if proto == 'UDP':
        head += ' %12s %7s %8s' % ('dgrams/s', 'x', 'loss %')
    print(head)
    for tool in ('dovex', 'iperf3', 'nuttcp'):
        r = results.get(tool)
        if r is None:
            print('%-8s %12s' % (tool, 'n/a'))
            continue
        ratio = lambda a, b: (a / b) if b else float('nan')
        line = '%-8s %12.1f %7.2f %12.3f %7.2f' % (tool, r['mbps'], ratio(r['mbps'], base['mbps']) if base else 0,
                                                  cpu_per_gb(r), ratio(cpu_per_gb(r), cpu_per_gb(base)) if base else 0)
        if proto == 'UDP':
            line += ' %12.0f %7.2f %8.3f' % (r['pps'], ratio(r['pps'], base['pps']) if base else 0, r['loss'])
        print(line, flush=True)


def main():
    dovex = os.path.abspath(sys.argv[1])
    secs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    root = tempfile.mkdtemp(prefix='dxbench')
    os.makedirs(root + '/dev')
    with open(root + '/dev/urandom', 'wb') as f:
        f.write(os.urandom(4096))
    env = dict(os.environ, DEVICE_ROOT=root)
    links = [('loopback', '127.0.0.1', None, None)]
    made = []
    if os.geteuid() == 0 and shutil.which('ip'):
        c, s = 'dxbc%d' % os.getpid(), 'dxbs%d' % os.getpid()
        try:
            for ns in (c, s):
                subprocess.run(['ip', 'netns', 'add', ns], check=True)
                made.append(ns)
                subprocess.run(['ip', '-n', ns, 'link', 'set', 'lo', 'up'], check=True)
            subprocess.run(['ip', '-n', c, 'link', 'add', 'bx0', 'type', 'veth', 'peer', 'name', 'bx1', 'netns', s],
                           check=True)
            subprocess.run(['ip', '-n', c, 'address', 'add', '10.78.0.1/24', 'dev', 'bx0'], check=True)
            subprocess.run(['ip', '-n', s, 'address', 'add', '10.78.0.2/24', 'dev', 'bx1'], check=True)
            subprocess.run(['ip', '-n', c, 'link', 'set', 'bx0', 'up'], check=True)
            subprocess.run(['ip', '-n', s, 'link', 'set', 'bx1', 'up'], check=True)
            links.append(('veth', '10.78.0.2', c, s))
        except subprocess.CalledProcessError:
            print('veth pair not available: loopback only')
    else:
        print('not root: loopback only')
    port = PORT + (os.getpid() % 1000) * 4
    try:
        for link, host, cns, sns in links:
            for udp in (False, True):
                results = {}
                results['dovex'] = run_dovex(dovex, env, udp, host, cns, sns, secs, port)
                port += 4
                if shutil.which('iperf3'):
                    results['iperf3'] = run_iperf3(udp, host, cns, sns, secs, port)
                    port += 4
                if shutil.which('nuttcp'):
                    results['nuttcp'] = run_nuttcp(udp, host, cns, sns, secs, port)
                    port += 4
                report(link, 'UDP' if udp else 'TCP', results)
    finally:
        for ns in made:
            subprocess.run(['ip', 'netns', 'delete', ns])
        shutil.rmtree(root, ignore_errors=True)


if __name__ == '__main__':
    main()
