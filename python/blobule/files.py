"""Reading inputs that must be regular files, and copying them.

    python3 -m blobule.files copy SOURCE COPY

copies SOURCE to COPY when it is a regular file. Exit status 0 when copied, 3 with the reason
on stdout when SOURCE is no regular file or cannot be read, 2 with the reason on stdout when
COPY cannot be written.
"""

import os
import stat
import sys

# What a file that is not regular is, as messages name it.
KINDS = {
    stat.S_IFCHR: "a character device",
    stat.S_IFBLK: "a block device",
    stat.S_IFIFO: "a FIFO",
    stat.S_IFDIR: "a directory",
    stat.S_IFSOCK: "a socket",
}


class SourceError(Exception):
    """The source cannot be read, or is no regular file."""


class TargetError(Exception):
    """The target cannot be written."""


def reason(error: OSError) -> str:
    return error.strerror or str(error)


def regular_open(path: str) -> int:
    """A descriptor of path, refused unless it is a regular file.

    Opened without blocking, so that a FIFO with no writer cannot hold the caller, and judged
    by fstat of that descriptor, so that what is checked is what is read.
    """
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
    except OSError as e:
        raise SourceError(reason(e)) from None
    mode = os.fstat(fd).st_mode
    if not stat.S_ISREG(mode):
        os.close(fd)
        raise SourceError("it is " + KINDS.get(stat.S_IFMT(mode), "no regular file"))
    os.set_blocking(fd, True)
    return fd


def regular_copy(source: str, copy: str) -> None:
    """Copies the regular file source to copy, a new file."""
    fd = regular_open(source)
    try:
        try:
            out = os.open(copy, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
        except OSError as e:
            raise TargetError(reason(e)) from None
        try:
            while True:
                try:
                    block = os.read(fd, 1 << 20)
                except OSError as e:
                    raise SourceError(reason(e)) from None
                if not block:
                    break
                try:
                    while block:
                        block = block[os.write(out, block) :]
                except OSError as e:
                    raise TargetError(reason(e)) from None
        finally:
            os.close(out)
    except (SourceError, TargetError):
        os.unlink(copy)
        raise
    finally:
        os.close(fd)


def identity(path: str):
    """Device and inode of the file path leads to, or None when there is none."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino)


def main(argv) -> int:
    if len(argv) != 3 or argv[0] != "copy":
        print("usage: python3 -m blobule.files copy SOURCE COPY", file=sys.stderr)
        return 2
    try:
        regular_copy(argv[1], argv[2])
    except SourceError as e:
        print(e)
        return 3
    except TargetError as e:
        print(e)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
