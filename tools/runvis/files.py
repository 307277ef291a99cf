"""Moving a finished output into its place (the one rename of every output run-vis makes), and
holding that place while the output is made, against another run that would make it at once."""
import errno
import fcntl
import os


def place(partial, out, overwrite):
    """Moves the complete file partial to out. Without overwrite a file that stands at out (one
    that appeared meanwhile, too) is kept and FileExistsError raised; any other failure is an
    OSError. partial is gone once out holds it."""
    if overwrite:
        os.replace(partial, out)
        return
    try:
        # A link fails where a file stands, where a rename would replace it.
        os.link(partial, out)
    except FileExistsError:
        raise
    except OSError:
        # A file system without links: the check and the rename, a moment apart.
        if os.path.lexists(out):
            raise FileExistsError(out) from None
        os.replace(partial, out)
        return
    os.unlink(partial)


def claim(path):
    """A descriptor of the lock file at path (made where missing), locked for this process alone,
    or None where another process holds it (a lock goes with its holder's end, however it ends).
    The file locked is checked to be the one at path: a holder that lets go removes its name
    first, so that one who opened it meanwhile tries again."""
    while True:
        fd = os.open(path, os.O_RDONLY | os.O_CREAT, 0o644)  # a lock needs no write
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            return None
        except OSError as e:
            if e.errno in (errno.ENOLCK, errno.EOPNOTSUPP, errno.EINVAL):
                return fd  # a file system that takes no locks: the place is not held
            os.close(fd)
            raise
        try:
            if os.path.samestat(os.fstat(fd), os.stat(path)):
                return fd
        except FileNotFoundError:
            pass
        os.close(fd)


def let_go(path, fd):
    """The claim fd on path given up, its file removed."""
    try:
        os.unlink(path)
    except OSError:
        pass  # one left behind is claimed again as it is
    os.close(fd)
