"""Container encryption and decryption against the bare cost of their primitives.

For content of 1 KiB, 1 MiB and 64 MiB (with a small JSON header) this times Container.encrypt(),
Container(data=...) and Container.decrypt(keys), each against one AES-256-CTR pass plus one
HMAC-SHA384 pass over the same bytes through the cryptography library, and measures the peak memory
of encrypting 64 MiB above the baseline. It prints tables and never fails.

    PYTHONPATH=build/<dir>/python python bench/containers.py [--repeat N]
"""
import argparse
import gc
import os
import resource
import subprocess
import sys
import time

KIB = 1024
MIB = 1024 * KIB
SIZES = [("1 KiB", KIB), ("1 MiB", MIB), ("64 MiB", 64 * MIB)]
HEADER = {"name": "report.pdf", "kind": "document", "tags": ["a", "b"]}
# Ratio targets per content size: a 1 MiB container pays for three fresh content-sized buffers
# (section, record, parsed copy); at 64 MiB the cipher work dominates.
RATIO_TARGETS = {1024 * 1024: 1.4, 64 * 1024 * 1024: 1.10}
MEMORY_TARGET = 3.2


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def best_of(repeat, prepare, run):
    """Best wall time of `run(prepare())`, and the minor page faults of that run; prepare runs
    outside the timed region."""
    best, faults = float("inf"), 0
    for _ in range(repeat):
        arg = prepare()
        gc.collect()
        gc.disable()
        try:
            faults_before = minor_faults()
            start = time.perf_counter()
            run(arg)
            elapsed = time.perf_counter() - start
            faults_during = minor_faults() - faults_before
        finally:
            gc.enable()
        del arg
        if elapsed < best:
            best, faults = elapsed, faults_during
    return best, faults


def bare_cost(repeat, data):
    """One AES-256-CTR pass and one HMAC-SHA384 pass over `data` with cryptography."""
    from cryptography.hazmat.primitives import hashes, hmac
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    key, mac_key, iv = os.urandom(32), os.urandom(128), os.urandom(16)

    def run(_):
        encryptor = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
        out = encryptor.update(data) + encryptor.finalize()
        mac = hmac.HMAC(mac_key, hashes.SHA384())
        mac.update(out)
        mac.finalize()

    return best_of(repeat, lambda: None, run)


def container_costs(repeat, content):
    """(time, faults) of encrypt, of parsing the record and of decrypt."""
    from zelto.crypto.container import Container

    def fresh():
        return Container(header=HEADER, content=content)

    encrypt = best_of(repeat, fresh, lambda c: c.encrypt())

    sample = fresh()
    keys = sample.encrypt()
    record = sample.data
    del sample
    parse = best_of(repeat, lambda: None, lambda _: Container(data=record))
    decrypt = best_of(repeat, lambda: Container(data=record), lambda c: c.decrypt(keys))
    return encrypt, parse, decrypt


def peak_memory_child(size):
    """Runs in a child process: prints the peak traced bytes of one encrypt above the baseline."""
    import tracemalloc

    from zelto.crypto.container import Container

    content = os.urandom(size)
    container = Container(header=HEADER, content=content)
    gc.collect()
    tracemalloc.start()
    baseline, _ = tracemalloc.get_traced_memory()
    tracemalloc.reset_peak()
    container.encrypt()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    print(peak - baseline)


def peak_memory(size):
    try:
        out = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--memory-child", str(size)],
            check=True,
            capture_output=True,
            text=True,
            env=os.environ.copy(),
        ).stdout
        return int(out.strip().splitlines()[-1])
    except (subprocess.CalledProcessError, ValueError, IndexError) as error:
        print("memory measurement failed: {}".format(error))
        return None


def ms(seconds):
    return "{:10.3f}".format(seconds * 1000)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7, help="runs per measurement (best is kept)")
    parser.add_argument("--memory-child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child:
        peak_memory_child(args.memory_child)
        return

    print("Container encrypt/decrypt against one AES-256-CTR + one HMAC-SHA384 pass (best of {})".format(
        args.repeat))
    print()
    header = "{:>8} | {:>10} {:>10} {:>7} | {:>10} {:>7} | {:>10}".format(
        "content", "bare ms", "encrypt", "ratio", "decrypt", "ratio", "parse ms"
    )
    print(header)
    print("-" * len(header))
    misses = []
    fault_rows = []
    for label, size in SIZES:
        content = os.urandom(size)
        repeat = args.repeat if size <= MIB else max(3, args.repeat // 2)
        try:
            bare, bare_faults = bare_cost(repeat, content)
            (encrypt, enc_faults), (parse, parse_faults), (decrypt, dec_faults) = container_costs(repeat, content)
        except Exception as error:  # a benchmark reports, it does not fail
            print("{:>8} | failed: {!r}".format(label, error))
            continue
        fault_rows.append((label, bare_faults, enc_faults, dec_faults, parse_faults))
        enc_ratio, dec_ratio = encrypt / bare, decrypt / bare
        print(
            "{:>8} | {} {} {:>7.3f} | {} {:>7.3f} | {}".format(
                label, ms(bare), ms(encrypt), enc_ratio, ms(decrypt), dec_ratio, ms(parse)
            )
        )
        if size in RATIO_TARGETS:
            for name, ratio in (("encrypt", enc_ratio), ("decrypt", dec_ratio)):
                if ratio > RATIO_TARGETS[size]:
                    misses.append("{} {} ratio {:.3f} > {:.2f}".format(label, name, ratio, RATIO_TARGETS[size]))
    print()
    print("Minor page faults during the best run (first touches of fresh memory)")
    print("{:>8} | {:>8} {:>8} {:>8} {:>8}".format("content", "bare", "encrypt", "decrypt", "parse"))
    for row in fault_rows:
        print("{:>8} | {:>8} {:>8} {:>8} {:>8}".format(*row))
    print()

    size = 64 * MIB
    peak = peak_memory(size)
    if peak is not None:
        factor = peak / size
        print("Peak memory of encrypting 64 MiB above the baseline: {:.1f} MiB = {:.2f} x content".format(
            peak / MIB, factor))
        if factor > MEMORY_TARGET:
            misses.append("peak memory {:.2f} x > {:.1f} x".format(factor, MEMORY_TARGET))
    print()
    print("targets: ratio <= {:.2f} at 1 MiB and <= {:.2f} at 64 MiB; peak memory <= {:.1f} x content".format(
        RATIO_TARGETS[MIB], RATIO_TARGETS[64 * MIB], MEMORY_TARGET))
    print("all targets met" if not misses else "targets missed: " + "; ".join(misses))


if __name__ == "__main__":
    main()
