# The two trees the archive and kept-files benchmarks time: "large", 16 files
# of 64 MiB (1 GiB), and "small", 100 folders of 1000 files of 1 to 4 KiB,
# made in the current folder.
import os

block = os.urandom(1 << 20)
os.mkdir("large")
for i in range(16):
    with open(f"large/file{i}", "wb") as f:
        for _ in range(64):
            f.write(block)
os.mkdir("small")
for d in range(100):
    os.mkdir(f"small/d{d}")
    for n in range(1000):
        with open(f"small/d{d}/f{n}", "wb") as f:
            f.write(block[(n * 37) % 4096 : (n * 37) % 4096 + 1024 + (n % 4) * 1024])
