"""The PyTorch peer's set-up, shared by the comparisons against it
(encoder_torch_compare.py, cosine_scan_torch_compare.py).

Some machines set OPENBLAS_CORETYPE or OPENBLAS_L2_SIZE, which hold
OpenBLAS to a slower kernel or blocking than it would pick for the
processor: both are removed from the environment of both sides. The peer
process reports what it ran on: torch's version and threads, the OpenBLAS
file it mapped (Debian's pthread or OpenMP build), that build's kernel
(openblas_get_corename) and configuration, and OMP_WAIT_POLICY.

--openblas DIR (for example /usr/lib/x86_64-linux-gnu/openblas-openmp)
puts DIR first on the peer's library path only, so the peer runs that
OpenBLAS build without changing the machine's alternatives for everyone;
our side keeps the library it was built against.
"""
import ctypes
import os

DROPPED = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")


def clean_env(base=None):
    """The environment without the OpenBLAS overrides."""
    env = dict(os.environ if base is None else base)
    for name in DROPPED:
        env.pop(name, None)
    return env


def peer_env(openblas_dir=None, **extra):
    """The peer's environment: clean, with DIR first on its library path."""
    env = clean_env()
    if openblas_dir:
        env["LD_LIBRARY_PATH"] = ":".join(p for p in (openblas_dir, env.get("LD_LIBRARY_PATH")) if p)
    env.update({k: str(v) for k, v in extra.items()})
    return env


def describe():
    """One line naming what this (peer) process computes with; call it after torch is imported."""
    import torch

    path = None
    with open("/proc/self/maps") as maps:
        for line in maps:
            if "libopenblas" in line and "/" in line:
                path = line[line.index("/"):].strip()
                break
    core = config = "?"
    if path:
        lib = ctypes.CDLL(path)
        for name in ("openblas_get_corename", "openblas_get_config"):
            getattr(lib, name).restype = ctypes.c_char_p
        core = lib.openblas_get_corename().decode()
        config = lib.openblas_get_config().decode().strip()
    overrides = ", ".join(f"{n}={os.environ[n]}" for n in DROPPED if n in os.environ) or "none"
    return (f"torch {torch.__version__}, {torch.get_num_threads()} threads, OpenBLAS {path} "
            f"(kernel {core}; {config}), OMP_WAIT_POLICY={os.environ.get('OMP_WAIT_POLICY', 'unset')}, "
            f"OpenBLAS overrides: {overrides}")
