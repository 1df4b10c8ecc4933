"""The files a script writes, each complete or not at all, as blobule-headless writes its own.

A regular file, or a name for none yet, is replaced: the content goes to a hidden file beside
it, made as a shell redirect would make it (the umask, the folder's default ACL), given the old
file's mode, owner and extended attributes (its ACL among them) where it had them, synced and
renamed over it. A device or a pipe, and a name of a descriptor (/dev/fd/N, /dev/stdout,
/proc/...), is written through. A directory, a socket, a link that leads nowhere and a folder
that cannot take the file are refused with an OutputError whose text is the whole message.
"""

import dataclasses
import errno
import os
import re
import secrets
import stat

# What stat(1) calls each kind of file, as the messages name them.
KIND_NAMES = {
    stat.S_IFREG: "regular file",
    stat.S_IFDIR: "directory",
    stat.S_IFCHR: "character special file",
    stat.S_IFBLK: "block special file",
    stat.S_IFIFO: "fifo",
    stat.S_IFSOCK: "socket",
    stat.S_IFLNK: "symbolic link",
}


class OutputError(Exception):
    """An output that cannot be written, with the message to print."""


@dataclasses.dataclass
class Output:
    name: str  # as the user gave it
    target: str = ""  # the file replaced: the name with its links followed
    hidden: str = ""  # the hidden file beside it; empty for an output written through
    fd: int = -1  # the descriptor of this process that the name names, or -1


def reason(error: OSError) -> str:
    return error.strerror or str(error)


def descriptor_named(name: str) -> int:
    """The descriptor of this process that name names, or -1."""
    fixed = {"/dev/stdin": 0, "/dev/stdout": 1, "/dev/stderr": 2}
    if name in fixed:
        return fixed[name]
    folders = ("/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/", f"/proc/{os.getpid()}/fd/")
    for folder in folders:
        if name.startswith(folder):
            rest = name[len(folder) :]
            return int(rest) if re.fullmatch(r"[0-9]+", rest) else -1
    return -1


def path_of(name: str) -> str:
    """name, or for a descriptor of this process the same file by a name any process may use."""
    fd = descriptor_named(name)
    return f"/proc/{os.getpid()}/fd/{fd}" if fd >= 0 else name


def identity(name: str):
    """Device and inode of the file name leads to, or None when there is none."""
    try:
        st = os.stat(path_of(name))
    except OSError:
        return None
    return (st.st_dev, st.st_ino)


def name_max(folder: bytes) -> int:
    try:
        return os.pathconf(folder, "PC_NAME_MAX")
    except (OSError, ValueError):
        return 255


def hidden_make(folder: str, base: str, directory: bool = False) -> str:
    """A new hidden file (or, with directory, a folder of this user's alone) in folder, named
    ".<base>.XXXXXX<extension>" and cut to fit the folder's longest name. Raises OSError."""
    dir_b, base_b = os.fsencode(folder), os.fsencode(base)
    extension = b""
    if not directory and b"." in base_b[1:]:
        extension = b"." + base_b.rsplit(b".", 1)[1]
        if len(extension) > 16:
            extension = b""
    kept = name_max(dir_b) - 8 - len(extension)
    for _ in range(8):
        suffix = secrets.token_hex(3).encode()
        path = dir_b + b"/." + base_b[:kept] + b"." + suffix + extension
        try:
            if directory:
                os.mkdir(path, 0o700)
            else:
                os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666))
            return os.fsdecode(path)
        except FileExistsError:
            continue
    raise OSError(errno.EEXIST, os.strerror(errno.EEXIST))


def output_add(name: str) -> Output:
    """An output named name, checked at once: a hidden file beside a regular target is made."""
    if name.endswith("/"):
        raise OutputError(f"cannot write {name}: it names a directory")
    fd = descriptor_named(name)
    if fd >= 0:
        try:
            st = os.stat(path_of(name))
        except OSError:
            raise OutputError(f"cannot write {name}: no descriptor {fd} is open") from None
        if stat.S_ISDIR(st.st_mode):
            raise OutputError(f"cannot write {name}: it is a directory")
        return Output(name, fd=fd)
    try:
        st = os.stat(name)
    except FileNotFoundError:
        st = None
    except OSError as e:
        raise OutputError(f"cannot write {name}: {reason(e)}") from None
    target = os.path.realpath(name)
    folder = os.path.dirname(target)
    if st is None and not os.path.isdir(folder):
        if os.path.islink(name):
            raise OutputError(f"cannot write {name}: No such file or directory")
        raise OutputError(f"cannot write {name}: no directory {os.path.dirname(name) or '.'}")
    if st is not None:
        if stat.S_ISDIR(st.st_mode):
            raise OutputError(f"cannot write {name}: it is a directory")
        if stat.S_ISSOCK(st.st_mode):
            raise OutputError(f"cannot write {name}: it is a socket")
        if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode) or stat.S_ISFIFO(st.st_mode):
            return Output(name, target=target)
    base = os.path.basename(target)
    if len(os.fsencode(base)) > name_max(os.fsencode(folder)):
        raise OutputError(f"cannot write {name}: File name too long")
    try:
        hidden = hidden_make(folder, base)
    except OSError as e:
        raise OutputError(f"cannot write {name}: {reason(e)}") from None
    return Output(name, target=target, hidden=hidden)


def is_null(name: str) -> bool:
    try:
        st = os.stat(path_of(name))
    except OSError:
        return False
    return stat.S_ISCHR(st.st_mode) and os.major(st.st_rdev) == 1 and os.minor(st.st_rdev) == 3


def same_file(a: str, b: str) -> bool:
    """Whether two names lead to one file: the same inode, or for files not made yet the same
    path. /dev/null takes any number of outputs."""
    ia, ib = identity(a), identity(b)
    if ia is not None and ib is not None:
        return ia == ib and not is_null(a)
    return ia is None and ib is None and os.path.realpath(a) == os.path.realpath(b)


def outputs_check(outputs, inputs) -> None:
    """No output is an input or another output, by device and inode."""
    for k, output in enumerate(outputs):
        for name in inputs:
            if identity(name) is not None and same_file(output.name, name):
                raise OutputError(
                    f"{output.name} is {name} itself, which is read: name another file"
                )
        for earlier in outputs[:k]:
            if same_file(output.name, earlier.name):
                raise OutputError(f"{earlier.name} and {output.name} are one file: name two files")


def all_written(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view) :]


def attributes_copy(source: str, copy: str) -> None:
    """Gives copy the mode, owner and extended attributes (an ACL among them) of source."""
    st = os.stat(source)
    try:
        os.chown(copy, st.st_uid, st.st_gid)
    except PermissionError:
        pass
    os.chmod(copy, stat.S_IMODE(st.st_mode))
    try:
        names = os.listxattr(source)
    except OSError:
        names = []
    for attribute in names:
        try:
            os.setxattr(copy, attribute, os.getxattr(source, attribute))
        except OSError:
            pass


def same_content(fd: int, data: bytes) -> bool:
    at = 0
    while True:
        block = os.pread(fd, 1 << 20, at)
        if not block:
            return at == len(data)
        if data[at : at + len(block)] != block:
            return False
        at += len(block)


def output_write(output: Output, data: bytes) -> None:
    """The content data for output: written through, or into its hidden file, synced."""
    try:
        if output.fd >= 0:
            # A descriptor is written through itself, as its holder opened it (3>>log appends).
            all_written(output.fd, data)
            return
        if not output.hidden:
            fd = os.open(output.name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
            try:
                all_written(fd, data)
            finally:
                os.close(fd)
            return
        fd = os.open(output.hidden, os.O_RDWR | os.O_TRUNC | os.O_CLOEXEC)
        try:
            all_written(fd, data)
            # Read back, so that a write that the disk did not keep whole is seen.
            if not same_content(fd, data):
                raise OutputError("a short write (is the disk full?)")
            if os.path.lexists(output.target):
                try:
                    attributes_copy(output.target, output.hidden)
                except OSError:
                    raise OutputError(
                        f"cannot give it the permissions of {output.target}"
                    ) from None
            os.fsync(fd)
        finally:
            os.close(fd)
    except OSError as e:
        raise OutputError(reason(e)) from None


def folder_sync(path: str) -> None:
    try:
        fd = os.open(os.path.dirname(path) or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def outputs_commit(outputs) -> None:
    """Every output written in place of its target, one rename each."""
    # Each target again, just before the renames: one turned into a directory or a device in
    # the meantime is not replaced.
    for output in outputs:
        if not output.hidden:
            continue
        try:
            mode = os.lstat(output.target).st_mode
        except OSError:
            continue
        if not stat.S_ISREG(mode):
            kind = KIND_NAMES.get(stat.S_IFMT(mode), "file of no known kind")
            raise OutputError(f"cannot write {output.name}: it is now a {kind}")
    for output in outputs:
        if not output.hidden:
            continue
        try:
            os.rename(output.hidden, output.target)
        except OSError:
            raise OutputError(
                f"cannot write {output.name}: the rename over it failed"
            ) from None
        output.hidden = ""
        folder_sync(output.target)


def outputs_abandon(outputs) -> None:
    """Removes what is left of uncommitted outputs."""
    for output in outputs:
        if output.hidden:
            try:
                os.unlink(output.hidden)
            except OSError:
                pass
            output.hidden = ""


def output_replace(name: str, data: bytes, inputs=()) -> None:
    """data written to name as the sweep writes its outputs, for a script with only one."""
    output = output_add(name)
    try:
        outputs_check([output], inputs)
        try:
            output_write(output, data)
        except OutputError as e:
            raise OutputError(f"cannot write {name}: {e}") from None
        outputs_commit([output])
    finally:
        outputs_abandon([output])
